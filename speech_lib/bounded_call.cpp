// SPDX-License-Identifier: MIT
#include "bounded_call.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>

namespace {

struct Call {
	std::function<void()> work;
	std::mutex mutex;
	std::condition_variable ended_cv;
	bool ended = false;
};

void *run(void *argument)
{
	// The thread's own hold on the call, whoever lets go last.
	const std::unique_ptr<std::shared_ptr<Call>> held(
		static_cast<std::shared_ptr<Call> *>(argument));
	const std::shared_ptr<Call> call = *held;
	call->work();
	const std::lock_guard<std::mutex> lock(call->mutex);
	call->ended = true;
	call->ended_cv.notify_all();
	return nullptr;
}

} // namespace

int start_quiet_thread(pthread_t *thread, void *(*routine)(void *), void *argument)
{
	sigset_t all_signals;
	sigset_t callers_signals;
	sigfillset(&all_signals);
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
	const int created = start_quiet_thread(&thread, run, for_thread.get());
	if (created != 0) {
		errno = created;
		return CallOutcome::not_started;
	}
	(void)for_thread.release(); // the thread's now
	std::unique_lock<std::mutex> lock(call->mutex);
	bool in_time = call->ended_cv.wait_for(lock, bound, [&] { return call->ended; });
	while (!in_time && working()) {
		in_time = call->ended_cv.wait_for(lock, bound, [&] { return call->ended; });
	}
	lock.unlock();
	if (!in_time) {
		pthread_detach(thread);
		return CallOutcome::timed_out;
	}
	pthread_join(thread, nullptr);
	return CallOutcome::ended;
}
