// SPDX-License-Identifier: MIT
// Calls that may hang in another library (a sound server that does not
// answer, say), run so that the caller waits for them only so long.
#ifndef SPEECH_LIB_BOUNDED_CALL_H
#define SPEECH_LIB_BOUNDED_CALL_H

#include <pthread.h>

#include <chrono>
#include <functional>

// out_of_memory: `work` ended, having thrown std::bad_alloc.
enum class CallOutcome { ended, timed_out, not_started, out_of_memory };

// Runs `work` on a thread of its own, which takes no signals, and waits for it
// at most `bound`. When the bound runs out the thread runs on, detached, so
// `work` must own everything it touches: the caller has moved on. When no
// thread can be started, `work` does not run, and errno says why.
CallOutcome call_within(std::chrono::milliseconds bound, std::function<void()> work);
// The same, and as often as the bound runs out while `working()` says the
// work is slow rather than stuck, it has the bound again.
CallOutcome call_within(std::chrono::milliseconds bound, std::function<void()> work,
			const std::function<bool()> &working);
// The same, slow while its thread is running or waiting to run: a machine
// that gives it no CPU time (a spent CPU quota) makes it slow, not stuck.
// Asleep in the kernel (a file system that does not answer), it is stuck.
CallOutcome call_within_while_runnable(std::chrono::milliseconds bound, std::function<void()> work);

// Starts `routine(argument)` on a new thread that takes no signals: the
// host's handlers run on the host's threads, and a write to a pipe whose
// reader has gone fails instead of raising SIGPIPE in the host.
int start_quiet_thread(pthread_t *thread, void *(*routine)(void *), void *argument);

#endif
