// SPDX-License-Identifier: MIT
// velmarith-engine: eSpeak NG in a process of its own, started by the speech
// library. It loads its data, closes itself in its sandbox, then speaks each
// text the library sends, until its socket reaches its end. Whatever a text
// does to eSpeak NG, it can do no more than this process may: send samples.

#include "protocol.h"
#include "read_exactly.h"
#include "sandbox.h"
#include "synthesis.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

namespace {

using engine_protocol::Failure;
using engine_protocol::Header;
using engine_protocol::Kind;
const int library = engine_protocol::socket_descriptor;

// Writes all of the `count` blocks; false once the library has gone.
bool write_all(iovec *blocks, int count)
{
	while (count > 0) {
		const ssize_t written = writev(library, blocks, count);
		if (written < 0) {
			if (errno == EINTR) {
				continue;
			}
			return false;
		}
		auto left = static_cast<std::size_t>(written);
		while (count > 0 && left >= blocks->iov_len) {
			left -= blocks->iov_len;
			++blocks;
			--count;
		}
		if (count > 0) {
			blocks->iov_base = static_cast<char *>(blocks->iov_base) + left;
			blocks->iov_len -= left;
		}
	}
	return true;
}

bool send_message(Kind kind, std::uint32_t value, const void *payload = nullptr,
		  std::size_t size = 0)
{
	Header header{kind, value};
	iovec blocks[2] = {{&header, sizeof header}, {const_cast<void *>(payload), size}};
	return write_all(blocks, size > 0 ? 2 : 1);
}

bool send_samples(const short *samples, std::size_t count)
{
	while (count > 0) {
		const std::size_t part = std::min<std::size_t>(count, engine_protocol::max_samples);
		if (!send_message(Kind::samples, static_cast<std::uint32_t>(part), samples,
				  part * sizeof *samples)) {
			return false;
		}
		samples += part;
		count -= part;
	}
	return true;
}

// A speech's samples, gathered into messages of up to max_samples: for a long
// text, one message per block of eSpeak NG's would cost both processes several
// times the system calls. A speech's first samples go at once to an output
// that plays or streams them, so that it starts as soon as it can; a file's
// wait for full messages like the rest. Until max_samples have gone, a
// message is full at a quarter of that, so that a short speech reaches the
// library in parts, which it writes while the rest is made.
class SampleBatch {
public:
	void start_speech(bool prompt)
	{
		sent_at_once_ = prompt ? 0 : engine_protocol::first_samples;
		sent_ = 0;
		held_.clear();
		held_.reserve(engine_protocol::max_samples);
	}

	bool add(const short *samples, std::size_t count)
	{
		if (sent_at_once_ < engine_protocol::first_samples) {
			sent_at_once_ += count;
			sent_ += count;
			return send_samples(samples, count);
		}
		while (count > 0) {
			if (held_.empty()) {
				held_since_ = std::chrono::steady_clock::now();
			}
			const std::size_t full = sent_ < engine_protocol::max_samples
							 ? engine_protocol::max_samples / 4
							 : engine_protocol::max_samples;
			const std::size_t part = std::min(count, full - held_.size());
			held_.insert(held_.end(), samples, samples + part);
			samples += part;
			count -= part;
			if (held_.size() == full && !flush()) {
				return false;
			}
		}
		// Slow synthesis (a busy machine, a CPU quota) sends what it has
		// rather than go silent for long.
		return held_.empty() ||
		       std::chrono::steady_clock::now() - held_since_ <
			       engine_protocol::hold_bound ||
		       flush();
	}

	bool flush()
	{
		const bool sent = send_samples(held_.data(), held_.size());
		sent_ += held_.size();
		held_.clear();
		return sent;
	}

	// Sends what is held and the speech's done message together, so that
	// the library wakes once for both.
	bool finish(Failure failure)
	{
		Header samples{Kind::samples, static_cast<std::uint32_t>(held_.size())};
		Header done{Kind::done, static_cast<std::uint32_t>(failure)};
		iovec blocks[3] = {{&samples, sizeof samples},
				   {held_.data(), held_.size() * sizeof(short)},
				   {&done, sizeof done}};
		const bool sent = held_.empty() ? write_all(&blocks[2], 1) : write_all(blocks, 3);
		held_.clear();
		return sent;
	}

private:
	std::vector<short> held_;
	std::chrono::steady_clock::time_point held_since_;
	std::size_t sent_at_once_ = 0;
	std::size_t sent_ = 0; // of the speech, at once or in messages
};

SampleBatch batch;

bool add_to_batch(const short *samples, std::size_t count)
{
	return batch.add(samples, count);
}

bool read_from_library(void *into, std::size_t size)
{
	return read_exactly(library, into, size);
}

Failure load()
{
	const Failure failure = load_synthesis();
	if (failure != Failure::none) {
		return failure;
	}
	if (synthesis_sample_rate() != engine_protocol::sample_rate) {
		return Failure::other_sample_rate;
	}
	if (!enter_sandbox()) {
		return Failure::sandbox_refused;
	}
	return prepare_synthesis();
}

// Speaks each text the library sends; returns when the library has gone or
// sent what is not a text.
void serve()
{
	std::string text;
	Header header{};
	while (read_from_library(&header, sizeof header) &&
	       (header.kind == Kind::speak || header.kind == Kind::speak_to_file)) {
		Failure failure = Failure::none;
		try {
			text.assign(header.value + std::size_t(1), '\0');
		} catch (const std::bad_alloc &) {
			failure = Failure::no_memory;
		}
		if (failure != Failure::none) {
			// The text is read and dropped, so that the next one is found.
			char dropped[4096];
			for (std::size_t left = header.value; left > 0;) {
				const std::size_t part = std::min(left, sizeof dropped);
				if (!read_from_library(dropped, part)) {
					return;
				}
				left -= part;
			}
			if (!send_message(Kind::done, static_cast<std::uint32_t>(failure))) {
				return;
			}
			continue;
		}
		if (!read_from_library(text.data(), header.value)) {
			return;
		}
		batch.start_speech(header.kind == Kind::speak);
		const bool whole = synthesise(text.data(), text.size(), add_to_batch);
		if (!batch.finish(whole ? Failure::none : Failure::synthesis_failed)) {
			return;
		}
	}
}

} // namespace

int main()
{
	// A library that has gone makes writes fail, not end the process by a
	// signal: it ends on its own either way.
	std::signal(SIGPIPE, SIG_IGN);
	const Failure failure = load();
	if (failure != Failure::none) {
		send_message(Kind::failed, static_cast<std::uint32_t>(failure));
		_exit(1);
	}
	if (send_message(Kind::ready, 0)) {
		serve();
	}
	// Nothing is left to release that the kernel does not: exit handlers
	// would only run into the sandbox.
	_exit(0);
}
