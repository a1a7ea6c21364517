// SPDX-License-Identifier: MIT
// What the engine may still do once it has loaded its data.
#ifndef ENGINE_SANDBOX_H
#define ENGINE_SANDBOX_H

#include <linux/filter.h>

#include <thread>
#include <vector>

// Sets no_new_privs and a seccomp filter that leaves the calling process
// reading and writing the descriptors it has, managing its memory (but never
// making any of it executable: everything is loaded by then), reading the
// time and ending itself. Every other system call fails with EPERM: opening
// files, sockets, starting programs or threads, signalling other processes.
// A call through another of the kernel's system call tables (the 32-bit
// ones) ends the process with SIGSYS. Returns false when the filter cannot
// be set (the process is then not to go on).
bool enter_sandbox();

// The same, its filter built by libseccomp ahead, on a thread of its own,
// while the engine loads what it needs: building it takes about as long as
// its two system calls take from there (0.3 to 0.6 ms).
class Sandbox {
public:
	// Starts building the filter.
	Sandbox();
	~Sandbox();
	Sandbox(const Sandbox &) = delete;
	Sandbox &operator=(const Sandbox &) = delete;

	// enter_sandbox(), with the filter once it is built (built here where
	// no thread could be started).
	bool enter();

private:
	std::thread builder_;
	std::vector<sock_filter> filter_;
};

#endif
