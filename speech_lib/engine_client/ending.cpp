// SPDX-License-Identifier: MIT
// Ending the engine: signalled through its pidfd, and reaped by waiting on
// it, here or by a thread of the library's own.
#include "../engine_client.h"

#include "bounded_call.h"
#include "ending.h"
#include "pidfd.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

namespace {

// How long ending an engine waits for it to go before a thread of the
// library's reaps it: a killed engine is gone in a few hundred microseconds;
// one that a host that changed its user may no longer signal goes once it
// sees its socket's end; a frozen one not until it is thawed.
const std::chrono::milliseconds reap_wait(20);

void *reap_when_ended(void *argument)
{
	const std::unique_ptr<int> held(static_cast<int *>(argument));
	const int pidfd = *held;
	siginfo_t ended{};
	while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &ended, WEXITED) != 0 && errno == EINTR) {
	}
	close(pidfd);
	return nullptr;
}

// Reaps the engine behind `pidfd`, which has been told to end, waiting for it
// at most `wait`; one that takes longer is left to a thread of its own,
// which takes over the descriptor. One the host has reaped already is let
// go.
void reap(int pidfd, std::chrono::milliseconds wait)
{
	if (ended_within(pidfd, wait)) {
		siginfo_t ended{};
		(void)waitid(P_PIDFD, static_cast<id_t>(pidfd), &ended, WEXITED | WNOHANG);
		close(pidfd);
		return;
	}
	std::unique_ptr<int> for_thread(new (std::nothrow) int(pidfd));
	pthread_t reaper;
	if (for_thread && start_quiet_thread(&reaper, reap_when_ended, for_thread.get()) == 0) {
		(void)for_thread.release(); // the thread's now
		pthread_detach(reaper);
		return;
	}
	// No thread to wait with: the host reaps it, or init once the host ends.
	close(pidfd);
}

} // namespace

bool ended_within(int pidfd, std::chrono::milliseconds wait)
{
	pollfd watched = {pidfd, POLLIN, 0};
	const Deadline deadline = std::chrono::steady_clock::now() + wait;
	for (;;) {
		const int ready = poll(&watched, 1, static_cast<int>(time_left(deadline).count()));
		if (ready >= 0 || errno != EINTR) {
			return ready > 0;
		}
	}
}

bool Engine::has_ended() const
{
	return pidfd_ >= 0 && ended_within(pidfd_, std::chrono::milliseconds(0));
}

bool Engine::out_of_reach() const
{
	return pidfd_ >= 0 && pidfd_send_signal(pidfd_, 0, nullptr, 0) != 0 && errno == EPERM;
}

bool Engine::kill() const
{
	return pidfd_ >= 0 && pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) == 0;
}

void Engine::end()
{
	end(std::chrono::steady_clock::now() + reap_wait);
}

void Engine::end(Deadline by)
{
	if (pidfd_ < 0) {
		return;
	}
	(void)kill();
	// A host that has changed its user since the engine started may no
	// longer signal it: the socket's end ends it too, as soon as it reads or
	// writes.
	close(socket_);
	reap(pidfd_, std::min(time_left(by), reap_wait));
	pid_ = -1;
	pidfd_ = -1;
	socket_ = -1;
	ready_ = false;
}

void Engine::forget_in_child()
{
	if (pidfd_ >= 0) {
		close(socket_);
		close(pidfd_);
	}
	pid_ = -1;
	pidfd_ = -1;
	socket_ = -1;
	ready_ = false;
}
