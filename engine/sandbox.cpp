// SPDX-License-Identifier: MIT
#include "sandbox.h"

#include <fcntl.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <system_error>

namespace {

// Everything synthesis needs once its data is loaded, and nothing else.
// clang-format off
const std::initializer_list<int> allowed = {
	// Its own descriptors: the socket to the library, /dev/null.
	SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev),
	// Memory (mapped or protected only without PROT_EXEC: see below).
	SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(futex),
	// Time.
	SCMP_SYS(clock_gettime), SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep),
	SCMP_SYS(clock_nanosleep),
	// Its own signal state, and ending itself.
	SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigaltstack),
	SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group),
	SCMP_SYS(restart_syscall),
};
// clang-format on

bool add_rules(scmp_filter_ctx filter)
{
	for (const int call : allowed) {
		if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) {
			return false;
		}
	}
	// Every library is loaded by now: memory made executable from here on
	// could only run code that a text smuggled in.
	for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)}) {
		if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
				     SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) != 0) {
			return false;
		}
	}
	// abort() signals the process itself; no other process may be signalled.
	return seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
				SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(getpid()))) == 0;
}

// The filter libseccomp makes of the rules, as the BPF program it loads;
// empty when it cannot be made. Pure computation but for a pipe, the only
// way libseccomp 2.5 hands its program over: it may run on any thread.
std::vector<sock_filter> build_filter()
{
	std::vector<sock_filter> program;
	scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	int ends[2];
	if (filter == nullptr || !add_rules(filter) || pipe2(ends, O_CLOEXEC) != 0) {
		seccomp_release(filter);
		return program;
	}
	// A few hundred bytes, far within what the pipe holds unread; past
	// BPF_MAXINSNS the kernel would not take it.
	const bool exported = seccomp_export_bpf(filter, ends[1]) == 0;
	seccomp_release(filter);
	close(ends[1]);
	// Read whole: the pipe holds it all by now. The rules make about 40
	// instructions.
	std::array<sock_filter, 1024> read_back;
	const ssize_t got = exported ? read(ends[0], read_back.data(), sizeof read_back) : -1;
	close(ends[0]);
	if (got > 0 && std::size_t(got) % sizeof read_back[0] == 0 &&
	    std::size_t(got) < sizeof read_back) {
		program.assign(read_back.begin(),
			       read_back.begin() + got / ssize_t(sizeof read_back[0]));
	}
	return program;
}

bool load(std::vector<sock_filter> &program)
{
	if (program.empty() || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return false;
	}
	const sock_fprog loaded{static_cast<unsigned short>(program.size()), program.data()};
	// For every thread: eSpeak NG has one of its own by now.
	return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &loaded) ==
	       0;
}

} // namespace

bool enter_sandbox()
{
	std::vector<sock_filter> program = build_filter();
	return load(program);
}

Sandbox::Sandbox()
{
	try {
		builder_ = std::thread([this] { filter_ = build_filter(); });
	} catch (const std::system_error &) {
		// Built in enter() instead.
	}
}

Sandbox::~Sandbox()
{
	if (builder_.joinable()) {
		builder_.join();
	}
}

bool Sandbox::enter()
{
	if (builder_.joinable()) {
		builder_.join();
	} else {
		filter_ = build_filter();
	}
	return load(filter_);
}
