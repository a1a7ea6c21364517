// SPDX-License-Identifier: MIT
#include "progress.h"

#include "protocol.h"
#include "thread_state.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// How long a bound's look at a silent engine accepts storage that does not
// answer: a paused or slow file system (a network one, say) gets that long,
// one that has gone is judged stuck.
const std::chrono::seconds storage_bound(30);
// The bytes an engine moves on its socket within a bound, the last of them in
// its second half, that say it is working: a healthy one, even at a throttled
// machine's pace, moves tens of kilobytes; one that trickles a byte at a time,
// or fell silent after its last bytes, is judged by what its threads do.
const std::size_t progress_bytes = 1024;

// The system calls that wait for storage (closing a file flushes it, and the
// engine's start closes the host's files), and those that read: a thread
// asleep in one of the latter waits for storage, unless it reads the socket.
bool waits_for_storage(long call)
{
	// The old calls, and the 64-bit ones (newfstatat) or 32-bit ones
	// (mmap2), where the architecture has them.
	switch (call) {
#ifdef SYS_open
	case SYS_open:
#endif
	case SYS_openat:
	case SYS_openat2:
#ifdef SYS_stat
	case SYS_stat:
#endif
#ifdef SYS_lstat
	case SYS_lstat:
#endif
#ifdef SYS_newfstatat
	case SYS_newfstatat:
#endif
	case SYS_statx:
#ifdef SYS_access
	case SYS_access:
#endif
	case SYS_faccessat:
	case SYS_faccessat2:
	case SYS_getdents64:
#ifdef SYS_readlink
	case SYS_readlink:
#endif
	case SYS_readlinkat:
	case SYS_close:
	case SYS_close_range:
	case SYS_execve:
	case SYS_fstat:
#ifdef SYS_mmap
	case SYS_mmap:
#endif
#ifdef SYS_mmap2
	case SYS_mmap2:
#endif
	case SYS_fsync:
	case SYS_fdatasync:
		return true;
	default:
		return false;
	}
}

bool reads(long call)
{
	return call == SYS_read || call == SYS_pread64 || call == SYS_readv || call == SYS_preadv ||
	       call == SYS_preadv2;
}

// What one of the engine's threads is doing, from /proc.
enum class Activity { running, storage, reading_socket, asleep, stopped, unknown };

Activity activity_of(const std::string &task)
{
	switch (thread_state(task)) {
	case '\0':
		return Activity::unknown;
	case 'R':
		return Activity::running;
	case 'D':
		return Activity::storage;
	case 'T':
	case 't':
		return Activity::stopped;
	case 'S':
		break;
	default:
		return Activity::asleep;
	}
	// Asleep: on what, the call it sleeps in tells ("-1": outside any call,
	// in a fault on a mapped file).
	std::ifstream syscall(task + "/syscall");
	long call = 0;
	long first_argument = 0;
	std::string word;
	if (!(syscall >> word)) {
		return Activity::unknown;
	}
	if (word == "running") {
		return Activity::running;
	}
	call = std::strtol(word.c_str(), nullptr, 10);
	if (call == -1) {
		return Activity::storage;
	}
	if (reads(call) && syscall >> word) {
		first_argument = std::strtol(word.c_str(), nullptr, 16);
		return first_argument == engine_protocol::socket_descriptor
			       ? Activity::reading_socket
			       : Activity::storage;
	}
	return waits_for_storage(call) ? Activity::storage : Activity::asleep;
}

// Whether the cgroup freezer holds `engine`, in either hierarchy.
bool frozen(pid_t engine)
{
	std::ifstream groups("/proc/" + std::to_string(engine) + "/cgroup");
	for (std::string line; std::getline(groups, line);) {
		const std::string::size_type first = line.find(':');
		const std::string::size_type second = line.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos) {
			continue;
		}
		const std::string controllers = line.substr(first + 1, second - first - 1);
		const std::string path = line.substr(second + 1);
		std::string state;
		if (controllers == "freezer") {
			std::ifstream("/sys/fs/cgroup/freezer" + path + "/freezer.state") >> state;
			if (state == "FROZEN" || state == "FREEZING") {
				return true;
			}
		} else if (controllers.empty()) {
			for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
				std::ifstream events(root + path + "/cgroup.events");
				for (std::string field; events >> field;) {
					if (field == "frozen" && events >> state && state == "1") {
						return true;
					}
				}
			}
		}
	}
	return false;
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
    : engine_(engine), pidfd_(pidfd), socket_(socket), unread_(unread())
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
	const std::int64_t cpu = cpu_time();
	const bool cpu_went_on = cpu > last_cpu_;
	last_cpu_ = std::max(last_cpu_, cpu);
	// What the host sent counts as far as the engine has read it.
	const std::size_t now_unread = unread();
	engine_moved_ += sent_ - std::min(sent_, now_unread - std::min(now_unread, unread_));
	unread_ = now_unread;
	sent_ = 0;
	const bool bytes_moved = engine_moved_ >= progress_bytes &&
				 std::chrono::steady_clock::now() - last_move_ < silence_bound / 2;
	engine_moved_ = 0;
	if (cpu > cap_at_ || frozen(engine_)) {
		return false;
	}
	if (bytes_moved) {
		in_storage_ = false;
		return true;
	}
	// A thread may sleep a moment as it works, as it waits for
	// another: a few looks before it is judged. One that works in bursts,
	// asleep between them, uses at least 1% of a CPU while it is looked at.
	const auto looking_since = std::chrono::steady_clock::now();
	for (int look = 0; look < 5; ++look) {
		if (look > 0 && ended_within(pidfd_, std::chrono::milliseconds(20))) {
			return false;
		}
		if (look > 0 && (cpu_time() - cpu) * 100 >=
					std::chrono::duration_cast<std::chrono::nanoseconds>(
						std::chrono::steady_clock::now() - looking_since)
						.count()) {
			in_storage_ = false;
			return true;
		}
		const Seen seen = look_at_threads(host_sending);
		if (seen == Seen::stopped) {
			return false;
		}
		if (seen == Seen::storage) {
			const auto now = std::chrono::steady_clock::now();
			if (!in_storage_) {
				in_storage_ = true;
				storage_since_ = now;
			}
			return now - storage_since_ < storage_bound;
		}
		if (seen == Seen::working || (seen == Seen::unknown && cpu_went_on)) {
			in_storage_ = false;
			return true;
		}
	}
	return false;
}

std::int64_t Progress::cpu_time() const
{
	timespec time{};
	if (!has_clock_ || clock_gettime(clock_, &time) != 0) {
		return -1;
	}
	return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
}

Progress::Seen Progress::look_at_threads(bool host_sending) const
{
	const std::string tasks = "/proc/" + std::to_string(engine_) + "/task";
	DIR *const folder = opendir(tasks.c_str());
	if (folder == nullptr) {
		return Seen::unknown;
	}
	Seen seen = Seen::asleep;
	bool any = false;
	while (const dirent *task = readdir(folder)) {
		if (task->d_name[0] == '.') {
			continue;
		}
		any = true;
		const Activity activity = activity_of(tasks + "/" + task->d_name);
		if (activity == Activity::stopped) {
			seen = Seen::stopped;
			break;
		}
		if (activity == Activity::running ||
		    (activity == Activity::reading_socket && host_sending)) {
			seen = Seen::working;
		} else if (activity == Activity::storage && seen != Seen::working) {
			seen = Seen::storage;
		} else if (activity == Activity::unknown && seen == Seen::asleep) {
			seen = Seen::unknown;
		}
	}
	closedir(folder);
	// The number may have gone to another process meanwhile: what was
	// read is the engine's only while it has not ended.
	if (!any || ended_within(pidfd_, std::chrono::milliseconds(0))) {
		return Seen::asleep;
	}
	return seen;
}

std::size_t Progress::unread() const
{
	int bytes = 0;
	return ioctl(socket_, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}
