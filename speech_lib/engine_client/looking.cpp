// SPDX-License-Identifier: MIT
#include "looking.h"

#include "thread_state.h"

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <cstdlib>
#include <sstream>
#include <memory>
#include <string>

namespace {

// One thread, from its folder in /proc ("/proc/PID/task/TID").
ThreadSeen thread_seen(const std::string &task)
{
	ThreadSeen thread;
	thread.state = thread_state(task);
	// If the file yields no word, `call` stays unread, which the judgement takes as unknown for a
	// sleeping thread.
	std::istringstream syscall(small_file_text(task + "/syscall"));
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
	// The number is decimal, the arguments hexadecimal. After -1 come the stack pointer and
	// program counter, so reading on would take an address for a descriptor.
	if (thread.number != -1 && syscall >> word) {
		thread.has_argument = true;
		thread.first_argument = std::strtoul(word.c_str(), nullptr, 16);
	}
	return thread;
}

} // namespace

pid_t number_in_proc(int pidfd)
{
	std::istringstream info(small_file_text("/proc/self/fdinfo/" + std::to_string(pidfd)));
	for (std::string line; std::getline(info, line);) {
		// Matches only at the line's start, so an "NSpid:" line is passed over; strtol skips the
		// tab after the colon.
		if (line.rfind("Pid:", 0) == 0) {
			return static_cast<pid_t>(std::strtol(line.c_str() + 4, nullptr, 10));
		}
	}
	return -1;
}

void look_at_threads(pid_t number, Glance &glance)
{
	const std::string tasks = "/proc/" + std::to_string(number) + "/task";
	const std::unique_ptr<DIR, int (*)(DIR *)> folder(
		number > 0 ? opendir(tasks.c_str()) : nullptr, closedir);
	glance.visible = folder != nullptr;
	if (!glance.visible) {
		return;
	}
	while (const dirent *task = readdir(folder.get())) {
		if (task->d_name[0] != '.') {
			glance.threads.push_back(thread_seen(tasks + "/" + task->d_name));
		}
	}
}

void look_at_freezers(pid_t number, Look &look)
{
	std::istringstream groups(small_file_text("/proc/" + std::to_string(number) + "/cgroup"));
	for (std::string line; std::getline(groups, line);) {
		const std::string::size_type first = line.find(':');
		const std::string::size_type second = line.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos) {
			continue;
		}
		// "4:freezer:/a" gives "freezer" and "/a"; "0::/a", the v2 hierarchy's line, gives no
		// controllers and "/a".
		const std::string controllers = line.substr(first + 1, second - first - 1);
		const std::string path = line.substr(second + 1);
		if (controllers == "freezer") {
			// Extracting one word drops the trailing newline, which would break the judgement's
			// comparison with "FROZEN".
			std::istringstream(small_file_text("/sys/fs/cgroup/freezer" + path +
							   "/freezer.state")) >>
				look.v1_freezer;
		} else if (controllers.empty()) {
			// The v2 hierarchy is mounted at the first root, or at the second where v1 hierarchies
			// are mounted beside it.
			for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
				std::istringstream events(
					small_file_text(root + path + "/cgroup.events"));
				std::string state;
				for (std::string field; events >> field;) {
					// The file holds names and values in turn: "populated 1 frozen 1" sets the
					// flag, "populated 1 frozen 0" leaves it.
					if (field == "frozen" && events >> state && state == "1") {
						look.v2_frozen = true;
					}
				}
			}
		}
	}
}

std::size_t unread_on(int socket)
{
	int bytes = 0;
	// A failed ioctl counts as nothing unread, so all that the host sent then counts as read by
	// the engine.
	return ioctl(socket, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}

std::size_t arrived_on(int socket)
{
	int bytes = 0;
	return ioctl(socket, FIONREAD, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
}
