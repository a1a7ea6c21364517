// SPDX-License-Identifier: MIT
#include "bounded_call.h"

#include "thread_state.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// Runs work on a thread of its own and stops waiting for it when a bound runs out. The caller and
// the thread share one Call, which lives until both let go, so a late thread still has valid state
// to report into. run() does the work, then sets the results under the mutex and wakes
// call_within(). Work that outlasts its bound is not stopped, so it must own whatever it uses.
struct Call {
	std::function<void()> work;
	std::mutex mutex;
	std::condition_variable ended_cv;
	bool ended = false;
	bool out_of_memory = false;
};

void *run(void *argument)
{
	// The thread's own hold on the call, whoever lets go last.
	const std::unique_ptr<std::shared_ptr<Call>> held(
		static_cast<std::shared_ptr<Call> *>(argument));
	const std::shared_ptr<Call> call = *held;
	bool out_of_memory = false;
	try {
		// Done without the mutex, so the caller's timed wait can run out meanwhile.
		call->work();
	} catch (const std::bad_alloc &) {
		// What the work acquired is let go as it unwinds.
		out_of_memory = true;
	}
	const std::lock_guard<std::mutex> lock(call->mutex);
	call->ended = true;
	call->out_of_memory = out_of_memory;
	call->ended_cv.notify_all();
	return nullptr;
}

// Whether `working()` says so; a look that runs out of memory cannot tell.
bool still_working(const std::function<bool()> &working)
{
	try {
		return working();
	} catch (const std::bad_alloc &) {
		// Ends the waiting, so the call counts as timed out.
		return false;
	}
}

} // namespace

int start_quiet_thread(pthread_t *thread, void *(*routine)(void *), void *argument)
{
	sigset_t all_signals;
	sigset_t callers_signals;
	sigfillset(&all_signals);
	// A new thread inherits its creator's mask: blocking before the creation leaves no moment in
	// which a host's signal handler could run on it.
	pthread_sigmask(SIG_SETMASK, &all_signals, &callers_signals);
	const int created = pthread_create(thread, nullptr, routine, argument);
	pthread_sigmask(SIG_SETMASK, &callers_signals, nullptr);
	return created;
}

CallOutcome call_within(std::chrono::milliseconds bound, std::function<void()> work)
{
	return call_within(bound, std::move(work), [] { return false; });
}

CallOutcome call_within(std::chrono::milliseconds bound, std::function<void()> work,
			const std::function<bool()> &working)
{
	std::shared_ptr<Call> call;
	std::unique_ptr<std::shared_ptr<Call>> for_thread;
	try {
		call = std::make_shared<Call>();
		call->work = std::move(work);
		for_thread = std::make_unique<std::shared_ptr<Call>>(call);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return CallOutcome::not_started;
	}
	pthread_t thread;
	// The holder is released only after the creation succeeds; on failure it is still owned here
	// and freed on return.
	const int created = start_quiet_thread(&thread, run, for_thread.get());
	if (created != 0) {
		errno = created;
		return CallOutcome::not_started;
	}
	(void)for_thread.release(); // the thread's now
	std::unique_lock<std::mutex> lock(call->mutex);
	bool in_time = call->ended_cv.wait_for(lock, bound, [&] { return call->ended; });
	// Each yes buys one more whole bound: with 2000 ms, work found busy at 2000 but not at 4000
	// times out at 4000.
	while (!in_time && still_working(working)) {
		in_time = call->ended_cv.wait_for(lock, bound, [&] { return call->ended; });
	}
	const bool out_of_memory = call->out_of_memory;
	lock.unlock();
	if (!in_time) {
		pthread_detach(thread);
		return CallOutcome::timed_out;
	}
	pthread_join(thread, nullptr);
	return out_of_memory ? CallOutcome::out_of_memory : CallOutcome::ended;
}

CallOutcome call_within_while_runnable(std::chrono::milliseconds bound, std::function<void()> work)
{
	// Shared by both functions below, since the thread may outlive this call.
	std::shared_ptr<std::atomic<pid_t>> thread;
	try {
		thread = std::make_shared<std::atomic<pid_t>>(0);
	} catch (const std::bad_alloc &) {
		return CallOutcome::not_started;
	}
	return call_within(
		bound,
		[thread, work = std::move(work)] {
			*thread = gettid();
			work();
		},
		// 0: not running yet.
		[thread] {
			const pid_t id = *thread;
			// State R means running or queued for a processor, so a slow machine earns more time
			// while a thread asleep waiting for something does not.
			return id == 0 ||
			       thread_state("/proc/self/task/" + std::to_string(id)) == 'R';
		});
}
