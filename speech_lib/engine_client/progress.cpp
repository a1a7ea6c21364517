// SPDX-License-Identifier: MIT
#include "progress.h"

#include "ending.h"
#include "looking.h"

#include <algorithm>

Progress::Progress(pid_t engine, int pidfd, int socket, std::chrono::nanoseconds cap, bool from_now)
    : pidfd_(pidfd), socket_(socket), unread_(unread_on(socket))
{
	has_clock_ = clock_getcpuclockid(engine, &clock_) == 0;
	const std::int64_t now = cpu_time();
	last_cpu_ = now;
	// With 3 s already used and a cap of 10 s, counting from now allows 13 s in total; an
	// unreadable clock (-1) counts as 0.
	cap_at_ = (from_now && now > 0 ? now : 0) + cap.count();
}

void Progress::received(std::size_t bytes)
{
	engine_moved_ += bytes;
	last_move_ = std::chrono::steady_clock::now();
}

void Progress::sent(std::size_t bytes)
{
	sent_ += bytes;
	last_move_ = std::chrono::steady_clock::now();
}

// Takes one look and adds glances until `judge` settles; it does so by the fifth, so the waits
// between them come to about 80 ms at most.
bool Progress::working(bool host_sending, std::size_t awaited)
{
	Look look;
	look.awaited = awaited;
	look.engine_sent = engine_moved_;
	look.host_sent = sent_;
	look.unread_before = unread_;
	look.unread = unread_on(socket_);
	look.last_move = last_move_;
	look.host_sending = host_sending;
	look.cpu_before = last_cpu_;
	look.cap = cap_at_;
	const pid_t number = number_in_proc(pidfd_);
	if (number > 0) {
		look_at_freezers(number, look);
	}
	look.glances.push_back(glance(number));
	// The next look covers only what moves from here on, measured against this unread count.
	unread_ = look.unread;
	sent_ = 0;
	engine_moved_ = 0;
	// A failed reading is -1; the maximum keeps it from lowering what earlier looks saw.
	last_cpu_ = std::max(last_cpu_, look.glances.front().cpu);
	history_.push_back(std::move(look));
	std::optional<Verdict> verdict;
	while (!(verdict = judge(history_))) {
		Glance next;
		// This wait is also the pause between glances, cut short if the engine ends. What it had
		// sent is still counted, since a whole message waiting on the socket is judged as working.
		if (ended_within(pidfd_, glance_interval)) {
			next.ended = true;
			next.arrived = arrived_on(socket_);
		} else {
			next = glance(number);
		}
		history_.back().glances.push_back(std::move(next));
	}
	// Only the first look that saw it wait for storage since it last worked
	// says anything of the verdicts to come.
	if (*verdict == Verdict::working) {
		history_.clear();
	} else if (*verdict != Verdict::storage || history_.size() > 1) {
		// A lone storage look stays, as its glance dates the 30 s allowed for storage; later ones
		// would add nothing.
		history_.pop_back();
	}
	// A frozen engine gets no further bound, just like a stuck one.
	return *verdict == Verdict::working || *verdict == Verdict::storage;
}

std::int64_t Progress::cpu_time() const
{
	timespec time{};
	if (!has_clock_ || clock_gettime(clock_, &time) != 0) {
		return -1;
	}
	return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

Glance Progress::glance(pid_t number) const
{
	Glance glance;
	glance.cpu = cpu_time();
	glance.at = std::chrono::steady_clock::now();
	look_at_threads(number, glance);
	glance.arrived = arrived_on(socket_);
	// The number may have gone to another process meanwhile: what was read
	// is the engine's only while it has not ended.
	glance.ended = ended_within(pidfd_, std::chrono::milliseconds(0));
	return glance;
}
