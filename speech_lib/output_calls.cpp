// SPDX-License-Identifier: MIT
#include "output_calls.h"

#include "bounded_call.h"
#include "protocol.h"
#include "resources.h"
#include "velmarith_espeak.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>

namespace {

// How long a call waits for a WAV file's close on its thread: a close that
// takes longer (a file system that does not answer, a large file's blocks
// freed) is left to the thread, so that the call's own bound holds.
const std::chrono::milliseconds close_wait(20);
// How many closes may still be under way on their threads, in file systems
// that do not answer, before no output is opened: each holds a thread and a
// descriptor.
const int most_closes_under_way = 8;

std::atomic<int> closes_under_way{0};

// Opens the WAV file at `path` by `deadline`. A file system may stop
// answering (a network one, or one that is paused): the open then goes on in
// a thread of its own, which closes what it opens once it gets it.
int open_wav_output_by(std::unique_ptr<Output> &output, const std::string &path, Deadline deadline)
{
	struct Opened {
		std::unique_ptr<Output> output;
		int error = 0;
	};
	const auto opened = std::make_shared<Opened>();
	const CallOutcome outcome = call_within_while_runnable(time_left(deadline), [opened, path] {
		try {
			opened->output =
				open_wav_output(path.c_str(), engine_protocol::sample_rate);
			opened->error = errno;
		} catch (const std::bad_alloc &) {
			opened->error = ENOMEM;
		}
	});
	if (outcome == CallOutcome::out_of_memory) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	if (outcome == CallOutcome::not_started) {
		// Refused for want of resources, or by a policy that refuses new
		// threads (a container's seccomp profile refusing clone3).
		return out_of_resources(errno) ? VELMARITH_ERROR_NO_MEMORY
					       : VELMARITH_ERROR_SYNTHESIS;
	}
	if (outcome == CallOutcome::timed_out) {
		return VELMARITH_ERROR_OUTPUT_FILE;
	}
	if (!opened->output) {
		return out_of_resources(opened->error) ? VELMARITH_ERROR_NO_MEMORY
						       : VELMARITH_ERROR_OUTPUT_FILE;
	}
	output = std::move(opened->output);
	return VELMARITH_OK;
}

} // namespace

// The library's variables are not taken from the caller of a setuid or
// setgid host: they would have it write files, or load data, with the
// host's privileges.
int open_output(std::unique_ptr<Output> &output, bool &alsa_device, Deadline deadline)
{
	const char *wav_path = secure_getenv("VELMARITH_OUTPUT");
	if (wav_path != nullptr && *wav_path != '\0') {
		return open_wav_output_by(output, wav_path, deadline);
	}
	const char *name = secure_getenv("VELMARITH_ALSA_DEVICE");
	alsa_device = true;
	output = open_alsa_output(name != nullptr && *name != '\0' ? name : "default",
				  engine_protocol::sample_rate);
	return output                    ? VELMARITH_OK
	       : out_of_resources(errno) ? VELMARITH_ERROR_NO_MEMORY
					 : VELMARITH_ERROR_AUDIO_DEVICE;
}

int prepare_by(const std::shared_ptr<Output> &output, const Cancellation &cancellation,
	       Deadline deadline, std::function<void()> ended_late)
{
	if (!output->begin_may_wait()) {
		return output->begin(cancellation) ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_FILE;
	}
	struct Preparing {
		std::mutex mutex; // guards the rest
		bool done = false;
		int status = VELMARITH_OK;
		bool given_up = false; // the caller has returned
		std::function<void()> ended_late;
	};
	std::shared_ptr<Preparing> preparing;
	try {
		preparing = std::make_shared<Preparing>();
		preparing->ended_late = std::move(ended_late);
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const CallOutcome outcome =
		call_within_while_runnable(time_left(deadline), [preparing, output, &cancellation] {
			int status = VELMARITH_OK;
			try {
				status = output->begin(cancellation) ? VELMARITH_OK
								     : VELMARITH_ERROR_OUTPUT_FILE;
			} catch (const std::bad_alloc &) {
				status = VELMARITH_ERROR_NO_MEMORY;
			}
			std::unique_lock<std::mutex> lock(preparing->mutex);
			preparing->done = true;
			preparing->status = status;
			if (preparing->given_up) {
				lock.unlock();
				preparing->ended_late();
			}
		});
	if (outcome == CallOutcome::not_started || outcome == CallOutcome::out_of_memory) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const std::lock_guard<std::mutex> lock(preparing->mutex);
	preparing->given_up = !preparing->done;
	if (preparing->given_up) {
		return VELMARITH_ERROR_TIMED_OUT;
	}
	return preparing->status;
}

namespace {

// Closing a file may wait for its file system (a FUSE one's flush, one that
// does not answer), and the last close of a file that lost its name frees
// its blocks, which takes a large one hundreds of milliseconds. `close`
// runs on a thread that holds nothing but what it closes, counted while it
// is under way.
template <typename Close> void close_on_a_thread(Close close, Deadline deadline)
{
	++closes_under_way;
	const auto closed = [close] {
		close();
		--closes_under_way;
	};
	const std::chrono::milliseconds wait = std::min(time_left(deadline), close_wait);
	if (call_within(wait, closed) == CallOutcome::not_started) {
		// No thread to be had: closed here, as the caller's own work.
		closed();
	}
}

} // namespace

void close_by(std::unique_ptr<Output> output, Deadline deadline)
{
	if (output) {
		Output *const closing = output.release();
		close_on_a_thread([closing] { delete closing; }, deadline);
	}
}

void close_by(int fd)
{
	if (fd >= 0) {
		close_on_a_thread([fd] { close(fd); },
				  std::chrono::steady_clock::now() + close_wait);
	}
}

void close_output_by(std::unique_ptr<Output> output, bool alsa_device, Deadline deadline)
{
	if (alsa_device) {
		output.reset();
	} else {
		close_by(std::move(output), deadline);
	}
}

bool too_many_closes_under_way()
{
	return closes_under_way >= most_closes_under_way;
}

void forget_closes_in_child()
{
	closes_under_way = 0;
}
