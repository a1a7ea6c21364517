// SPDX-License-Identifier: MIT
#include "child_steps.h"

#include "harness.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

void Steps::operator()(bool passed)
{
	if (!passed) {
		if (on_failure) {
			on_failure();
		}
		_exit(step_);
	}
	++step_;
}

int in_child(const std::function<void(Steps &)> &steps, std::chrono::milliseconds bound)
{
	const pid_t child = fork();
	if (child == 0) {
		Steps check;
		steps(check);
		// _exit keeps the child from returning into the caller's code or running exit handlers
		// inherited through fork.
		_exit(0);
	}
	return child < 0 ? -1 : exit_status_within(child, bound);
}

bool PausableFileSystem::set_up(const std::string &source, const std::string &view)
{
	view_ = view;
	// Private propagation keeps the mount made below out of the parent's namespace.
	if (unshare(CLONE_NEWNS) != 0 ||
	    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
		return false;
	}
	// Once mounted, the view shows another device number; the loop below waits about 5 seconds for
	// that.
	struct stat before = {};
	stat(view.c_str(), &before);
	daemon_ = fork();
	if (daemon_ == 0) {
		// With -f, bindfs stays the process forked here, so signals sent to `daemon_` reach it.
		execl("/usr/bin/bindfs", "bindfs", "-f", source.c_str(), view.c_str(),
		      static_cast<char *>(nullptr));
		_exit(127);
	}
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	struct stat now = before;
	while (daemon_ > 0 && std::chrono::steady_clock::now() < deadline &&
	       (stat(view.c_str(), &now) != 0 || now.st_dev == before.st_dev)) {
		std::this_thread::sleep_for(10ms);
	}
	return daemon_ > 0 && now.st_dev != before.st_dev;
}

PausableFileSystem::~PausableFileSystem()
{
	// Without this guard, kill() on -1 would signal every process it may.
	if (daemon_ > 0) {
		// A stopped process leaves SIGTERM pending, so waitpid() would hang without SIGCONT first.
		pause(false);
		umount2(view_.c_str(), MNT_DETACH);
		kill(daemon_, SIGTERM);
		waitpid(daemon_, nullptr, 0);
	}
}

void PausableFileSystem::pause(bool paused) const
{
	kill(daemon_, paused ? SIGSTOP : SIGCONT);
}

std::string fuse_refusal()
{
	if (geteuid() != 0 || access("/usr/bin/bindfs", X_OK) != 0 ||
	    access("/dev/fuse", R_OK | W_OK) != 0) {
		return "needs root, /dev/fuse and bindfs";
	}
	// Empty is no promise: set_up() can still fail.
	return "";
}
