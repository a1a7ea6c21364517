// SPDX-License-Identifier: MIT
#include "progress.h"

#include "thread_state.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// The number of the process behind `pidfd` in the PID namespace of the /proc
// mounted here (the Pid: line of the pidfd's fdinfo, which that /proc's
// namespace gives): 0 where that /proc does not show it, -1 once it has
// ended or where this /proc cannot tell (one that does not show this process
// either, or a kernel whose pidfds tell no number).
pid_t number_in_proc(int pidfd)
{
	std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
	for (std::string line; std::getline(info, line);) {
		if (line.rfind("Pid:", 0) == 0) {
			return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
		}
	}
	return -1;
}

// One thread, from its folder in /proc ("/proc/PID/task/TID").
ThreadSeen thread_seen(const std::string &task)
{
	ThreadSeen thread;
	thread.state = thread_state(task);
	std::ifstream syscall(task + "/syscall");
	std::string word;
	if (!(syscall >> word)) {
		return thread;
	}
	if (word == "running") {
		thread.call = ThreadSeen::Call::running;
		return thread;
	}
	thread.call = ThreadSeen::Call::in_call;
	thread.number = std::strtol(word.c_str(), nullptr, 10);
	if (thread.number != -1 && syscall >> word) {
		thread.has_argument = true;
		thread.first_argument = std::strtoul(word.c_str(), nullptr, 16);
	}
	return thread;
}

// The cgroup freezers of the process /proc knows as `number`, in either
// hierarchy.
void read_freezers(pid_t number, Look &look)
{
	std::ifstream groups("/proc/" + std::to_string(number) + "/cgroup");
	for (std::string line; std::getline(groups, line);) {
		const std::string::size_type first = line.find(':');
		const std::string::size_type second = line.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos) {
			continue;
		}
		const std::string controllers = line.substr(first + 1, second - first - 1);
		const std::string path = line.substr(second + 1);
		if (controllers == "freezer") {
			std::ifstream("/sys/fs/cgroup/freezer" + path + "/freezer.state") >>
				look.v1_freezer;
		} else if (controllers.empty()) {
			for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
				std::ifstream events(root + path + "/cgroup.events");
				std::string state;
				for (std::string field; events >> field;) {
					if (field == "frozen" && events >> state && state == "1") {
						look.v2_frozen = true;
					}
				}
			}
		}
	}
}

} // namespace

// Whether the process behind `pidfd` has ended (or gone), waiting for that at
// most `wait`.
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

Progress::Progress(pid_t engine, int pidfd, int socket, std::chrono::nanoseconds cap, bool from_now)
    : pidfd_(pidfd), socket_(socket), unread_(unread())
{
	has_clock_ = clock_getcpuclockid(engine, &clock_) == 0;
	const std::int64_t now = cpu_time();
	last_cpu_ = now;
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

bool Progress::working(bool host_sending)
{
	Look look;
	look.engine_sent = engine_moved_;
	look.host_sent = sent_;
	look.unread_before = unread_;
	look.unread = unread();
	look.last_move = last_move_;
	look.host_sending = host_sending;
	look.cpu_before = last_cpu_;
	look.cap = cap_at_;
	const pid_t number = number_in_proc(pidfd_);
	if (number > 0) {
		read_freezers(number, look);
	}
	look.glances.push_back(glance(number));
	unread_ = look.unread;
	sent_ = 0;
	engine_moved_ = 0;
	last_cpu_ = std::max(last_cpu_, look.glances.front().cpu);
	history_.push_back(std::move(look));
	std::optional<Verdict> verdict;
	while (!(verdict = judge(history_))) {
		Glance next;
		if (ended_within(pidfd_, glance_interval)) {
			next.ended = true;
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
		history_.pop_back();
	}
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
	const std::string tasks = "/proc/" + std::to_string(number) + "/task";
	const std::unique_ptr<DIR, int (*)(DIR *)> folder(
		number > 0 ? opendir(tasks.c_str()) : nullptr, closedir);
	if (folder != nullptr) {
		glance.visible = true;
		while (const dirent *task = readdir(folder.get())) {
			if (task->d_name[0] != '.') {
				glance.threads.push_back(thread_seen(tasks + "/" + task->d_name));
			}
		}
	}
	// The number may have gone to another process meanwhile: what was read
	// is the engine's only while it has not ended.
	glance.ended = ended_within(pidfd_, std::chrono::milliseconds(0));
	return glance;
}

std::size_t Progress::unread() const
{
	int bytes = 0;
	return ioctl(socket_, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}
