// SPDX-License-Identifier: MIT
// The steps of a test run in a child process of its own (one that may take a
// mount namespace, pause a file system or be left with a thread stuck in
// one), each checked in turn.
#ifndef TESTS_CHILD_STEPS_H
#define TESTS_CHILD_STEPS_H

#include <chrono>
#include <functional>
#include <string>

// The first step that fails ends the process with its number as exit status.
// `on_failure` runs first: a thread of the library's that a test holds up (in
// a file system it paused) must be let go for the process to end.
class Steps {
public:
	void operator()(bool passed);

	std::function<void()> on_failure;

private:
	int step_ = 1;
};

// Runs `steps` in a child process and returns its exit status: 0 when every
// step passed, otherwise the number of the first that failed.
int in_child(const std::function<void(Steps &)> &steps, std::chrono::milliseconds bound);

// A FUSE file system of the test's own over `source` at `view`, run by bindfs
// in the foreground so that the test can pause it (SIGSTOP) as a file system
// that stops answering does. Only in a child process with a mount namespace
// of its own: set_up() returns false where it cannot be had.
class PausableFileSystem {
public:
	PausableFileSystem() = default;
	PausableFileSystem(const PausableFileSystem &) = delete;
	PausableFileSystem &operator=(const PausableFileSystem &) = delete;
	~PausableFileSystem();

	bool set_up(const std::string &source, const std::string &view);
	void pause(bool paused) const;

private:
	std::string view_;
	int daemon_ = -1;
};

// Why no such file system can be had here, or nothing.
std::string fuse_refusal();

#endif
