// SPDX-License-Identifier: MIT
// The engine's session: its messages, read and written within bounds that
// are moved on while it is working.
#include "../engine_client.h"

#include "progress.h"
#include "protocol.h"
#include "velmarith_espeak.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <vector>

namespace {

using engine_protocol::Failure;
using engine_protocol::Header;
using engine_protocol::Kind;

// What the library makes of each reason the engine gives for a failure. As
// it loads, InitSpeech takes the engine's word only for what an engine can
// know; any other reason, or one the protocol does not have, is a failed
// synthesis.
int load_failure_status(std::uint32_t reason)
{
	switch (static_cast<Failure>(reason)) {
	case Failure::voice_unusable:
		return VELMARITH_ERROR_VOICE;
	case Failure::no_memory:
		return VELMARITH_ERROR_NO_MEMORY;
	case Failure::none:
	case Failure::data_damaged:
	case Failure::setup_failed:
	case Failure::other_sample_rate:
	case Failure::sandbox_refused:
	case Failure::synthesis_failed:
		break;
	}
	return VELMARITH_ERROR_SYNTHESIS;
}

// Mid-speech, any reason fails the speech as a broken engine does.
EngineSpeech speech_outcome(std::uint32_t reason)
{
	return static_cast<Failure>(reason) == Failure::none ? EngineSpeech::complete
							     : EngineSpeech::engine_failed;
}

// The CPU time an engine may take to load, and to speak a text: far beyond
// what eSpeak NG needs (12 ms to load; at most 1.3 ms a byte of text, for
// long numbers spoken at the slowest speed a text can set), so that only an
// engine that spins ends by them.
const std::chrono::nanoseconds load_cpu_cap = std::chrono::seconds(10);
const std::chrono::nanoseconds speech_cpu_base = std::chrono::seconds(10);
const std::chrono::nanoseconds speech_cpu_per_byte = std::chrono::milliseconds(20);
// The samples an engine may send for a text: at most 26,000 a byte are
// spoken (1.2 s, for long numbers at the slowest speed), and 16,000 for a
// text of one byte. More than this is an engine reading on past its text.
const std::uint64_t speech_samples_base = std::uint64_t(10) * engine_protocol::sample_rate;
const std::uint64_t speech_samples_per_byte = std::uint64_t(5) * engine_protocol::sample_rate;

// Waits until `fd` is ready for `events`, `cancellation` cancels the speech
// or `deadline` passes. Returns 1 when `fd` is ready, 0 on cancellation and
// -1 when the deadline passed.
int wait_for(int fd, short events, const Cancellation &cancellation, Deadline deadline)
{
	pollfd watched[2] = {{fd, events, 0}, {cancellation.descriptor(), POLLIN, 0}};
	for (;;) {
		const int timeout = static_cast<int>(time_left(deadline).count());
		if (timeout == 0) {
			return -1;
		}
		const int ready = poll(watched, 2, timeout);
		if (ready < 0 && errno != EINTR) {
			return -1;
		}
		if (ready > 0 && watched[1].revents != 0) {
			return 0;
		}
		if (ready > 0 && watched[0].revents != 0) {
			return 1;
		}
	}
}

// stuck: the bound passed while the engine was not working.
enum class Transfer { done, cancelled, failed, stuck };

// Reads or writes exactly `size` bytes on `socket` by `deadline`, which is
// moved on by another bound each time it passes while the engine is still
// working.
Transfer transfer(int socket, bool reading, void *data, std::size_t size,
		  const Cancellation &cancellation, Deadline &deadline, Progress &progress)
{
	auto *at = static_cast<char *>(data);
	const short direction = reading ? POLLIN : POLLOUT;
	while (size > 0) {
		const ssize_t moved = reading ? recv(socket, at, size, MSG_DONTWAIT)
					      : send(socket, at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (moved > 0) {
			at += moved;
			size -= static_cast<std::size_t>(moved);
			if (reading) {
				progress.received(static_cast<std::size_t>(moved));
			} else {
				progress.sent(static_cast<std::size_t>(moved));
			}
			continue;
		}
		if (moved == 0 || (errno != EAGAIN && errno != EINTR)) {
			return Transfer::failed;
		}
		const int ready = wait_for(socket, direction, cancellation, deadline);
		if (ready == 0) {
			return Transfer::cancelled;
		}
		if (ready < 0) {
			// The socket may have become ready as the bound passed.
			pollfd socket_ready = {socket, direction, 0};
			if (poll(&socket_ready, 1, 0) > 0) {
				continue;
			}
			if (!progress.working(!reading, reading ? size : 0)) {
				return Transfer::stuck;
			}
			deadline = std::chrono::steady_clock::now() + silence_bound;
		}
	}
	return Transfer::done;
}

} // namespace

int Engine::await_ready(Deadline deadline, const Cancellation &cancellation)
{
	if (ready_) {
		return VELMARITH_OK;
	}
	Header header{};
	// Read even once the deadline has passed: the engine may have been
	// ready for a while.
	Progress progress(pid_, pidfd_, socket_, load_cpu_cap, false);
	const Transfer read =
		transfer(socket_, true, &header, sizeof header, cancellation, deadline, progress);
	if (read == Transfer::done && header.kind == Kind::ready) {
		ready_ = true;
		return VELMARITH_OK;
	}
	int status = VELMARITH_ERROR_SYNTHESIS;
	if (read == Transfer::done && header.kind == Kind::failed) {
		status = load_failure_status(header.value);
	} else if (read == Transfer::stuck) {
		status = VELMARITH_ERROR_TIMED_OUT;
	}
	return status;
}

EngineSpeech Engine::speak(const std::string &text, Output &output,
			   const Cancellation &cancellation)
{
	if (text.size() > UINT32_MAX) {
		return EngineSpeech::engine_failed;
	}
	Progress progress(pid_, pidfd_, socket_,
			  speech_cpu_base + speech_cpu_per_byte * text.size(), true);
	const std::uint64_t most_samples =
		speech_samples_base + speech_samples_per_byte * text.size();
	std::uint64_t samples_so_far = 0;
	Header request{output.takes_samples_as_they_come() ? Kind::speak : Kind::speak_to_file,
		       static_cast<std::uint32_t>(text.size())};
	// The text goes as it is, uncopied: it may be as large as the host
	// likes. The header goes with it in one call where the socket takes
	// both, so that the engine wakes once for them.
	iovec parts[2] = {{&request, sizeof request},
			  {const_cast<char *>(text.data()), text.size()}};
	msghdr message{};
	message.msg_iov = parts;
	message.msg_iovlen = 2;
	const ssize_t sent = sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
	// Counted as the rest is: what the engine reads of it is its progress.
	if (sent > 0) {
		progress.sent(std::size_t(sent));
	}
	const std::size_t header_sent = std::min(sent > 0 ? std::size_t(sent) : 0, sizeof request);
	const std::size_t text_sent = sent > 0 ? std::size_t(sent) - header_sent : 0;
	Deadline deadline = std::chrono::steady_clock::now() + silence_bound;
	Transfer moved = transfer(socket_, false, reinterpret_cast<char *>(&request) + header_sent,
				  sizeof request - header_sent, cancellation, deadline, progress);
	if (moved == Transfer::done) {
		moved = transfer(socket_, false, const_cast<char *>(text.data()) + text_sent,
				 text.size() - text_sent, cancellation, deadline, progress);
	}
	// Not cleared first: only what a message brings is read from it. As
	// large as the speech's messages have been, which start small.
	std::unique_ptr<short[]> samples;
	std::uint32_t room = 0;
	while (moved == Transfer::done) {
		// Each message, its header and its samples, within the bound.
		deadline = std::chrono::steady_clock::now() + silence_bound;
		Header header{};
		moved = transfer(socket_, true, &header, sizeof header, cancellation, deadline,
				 progress);
		if (moved == Transfer::done && header.kind == Kind::done) {
			return speech_outcome(header.value);
		}
		// A message of no samples is no progress; more samples than the
		// text can make is an engine that reads on past it.
		if (moved == Transfer::done && (header.kind != Kind::samples || header.value == 0 ||
						header.value > engine_protocol::max_samples ||
						(samples_so_far += header.value) > most_samples)) {
			moved = Transfer::failed;
		}
		if (moved == Transfer::done && header.value > room) {
			samples.reset(new short[header.value]);
			room = header.value;
		}
		if (moved == Transfer::done) {
			moved = transfer(socket_, true, samples.get(), header.value * sizeof(short),
					 cancellation, deadline, progress);
		}
		if (moved == Transfer::done && progress.over_cap()) {
			moved = Transfer::stuck;
		}
		if (moved == Transfer::done && !output.write(samples.get(), header.value)) {
			return EngineSpeech::output_failed;
		}
	}
	return moved == Transfer::cancelled ? EngineSpeech::cancelled : EngineSpeech::engine_failed;
}
