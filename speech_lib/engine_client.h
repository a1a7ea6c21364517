// SPDX-License-Identifier: MIT
// The library's side of its engine process (engine/): starting it, speaking
// a text through it into an output, ending it. eSpeak NG runs there, in a
// sandbox, never in the host.
#ifndef SPEECH_LIB_ENGINE_CLIENT_H
#define SPEECH_LIB_ENGINE_CLIENT_H

#include "cancellation.h"
#include "output.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <utility>

using Deadline = std::chrono::steady_clock::time_point;

// What is left of `deadline`, rounded up to whole milliseconds (as poll takes
// a timeout): none once it has passed, and never more than an int holds.
inline std::chrono::milliseconds time_left(Deadline deadline)
{
	return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(
				  deadline - std::chrono::steady_clock::now()),
			  std::chrono::milliseconds(0), std::chrono::milliseconds(INT_MAX));
}

// How one speech through the engine ended.
enum class EngineSpeech {
	complete,      // every sample reached the output
	output_failed, // the output took no more
	cancelled,     // the speech was cancelled
	engine_failed, // the engine reported a failed synthesis, or ended, broke
		       // the message format or went silent past its bound
};

// One engine process, its pidfd and the library's end of its socket. Starting and
// ending it change its descriptors: the caller holds the lock that a fork
// handler takes too, so that a child of the host finds them consistent.
class Engine {
public:
	Engine() = default;
	~Engine() { end(); }
	Engine(const Engine &) = delete;
	Engine &operator=(const Engine &) = delete;
	Engine(Engine &&other) noexcept;
	Engine &operator=(Engine &&) = delete;

	bool running() const { return pidfd_ >= 0; }
	// Whether a running engine has ended on its own (or the host has reaped
	// it) since its last speech.
	bool has_ended() const;
	// Whether this process may no longer signal its running engine: the
	// host has changed its user since the engine started.
	bool out_of_reach() const;

	// Starts the engine found at `program`, without waiting for it. Returns
	// VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY when descriptors, processes or
	// memory ran out, or VELMARITH_ERROR_SYNTHESIS when it cannot be started
	// otherwise (also on a kernel that cannot name it by a pidfd).
	int start(const std::string &program);
	// Waits until the engine has loaded, until `deadline` or until
	// `cancellation` cancels the speech. Returns VELMARITH_OK or the status
	// that tells what failed; the engine is then of no more use.
	int await_ready(Deadline deadline, const Cancellation &cancellation);
	// Speaks `text` into `output`, which has begun the speech that
	// `cancellation` cancels. Ended any other way than `complete`, the
	// engine may be mid-speech or broken: it is of no more use.
	EngineSpeech speak(const std::string &text, Output &output,
			   const Cancellation &cancellation);
	// Ends the engine at once (SIGKILL, through its pidfd) without waiting
	// for it; end() still does that. Returns false when the signal could not
	// be sent (the engine has gone, or the host has changed its user since
	// it started).
	bool kill() const;
	// Ends the engine at once and releases it. It is reaped here if it is
	// gone within a few milliseconds (and by `by`), otherwise by a thread of
	// the library's own once it has gone.
	void end();
	void end(Deadline by);
	// Moves the engine out, leaving none here: taken under the lock, ended
	// outside it.
	Engine take() { return std::move(*this); }
	// In a child of the host: closes the child's copies of the descriptors,
	// so that the engine still sees its socket's end when the host ends. The
	// engine itself is the parent's and is left alone.
	void forget_in_child();

private:
	bool ready_ = false;
	int socket_ = -1;
	// The engine is signalled and waited for only through its pidfd, which
	// no other process can come to be named by; its number only says where
	// /proc tells what it does.
	pid_t pid_ = -1;
	int pidfd_ = -1;
};

// The engine program beside this library, as the library was found when it
// was loaded: `velmarith/velmarith-engine` in the library's folder. Empty
// when the library cannot tell where it is.
const std::string &engine_program();

#endif
