// SPDX-License-Identifier: MIT
// Linked into the engine by the coverage build alone. The engine never runs
// its exit handlers (it ends by _exit, or killed by the library), and its
// sandbox refuses the calls that write gcov's counts: so it writes them each
// time it is about to wait for the library's next message, with those calls
// let through, and its counts up to any wait survive its end.

#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

#include "protocol.h"
#include "sandbox_rules.h"

extern "C" {

void __gcov_dump();
void __gcov_reset();
ssize_t __real_read(int fd, void *into, size_t size);

// The counts so far are added to the files, then counted afresh.
ssize_t __wrap_read(int fd, void *into, size_t size)
{
	if (fd == engine_protocol::socket_descriptor) {
		__gcov_dump();
		__gcov_reset();
	}
	return __real_read(fd, into, size);
}

// enter_sandbox: the sandbox's rules, built by libseccomp at run time with
// gcov's calls added, in place of the build's filter.
bool __wrap__Z13enter_sandboxv()
{
	const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
	bool set = filter != nullptr && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
		   seccomp_attr_set(filter, SCMP_FLTATR_CTL_TSYNC, 1) == 0 &&
		   add_sandbox_rules(filter, std::uint32_t(getpid()));
	for (const int call :
	     {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(close), SCMP_SYS(fcntl), SCMP_SYS(lseek),
	      SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(mkdir),
	      SCMP_SYS(ftruncate), SCMP_SYS(pread64), SCMP_SYS(pwrite64)}) {
		set = set && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0;
	}
	set = set && seccomp_load(filter) == 0;
	seccomp_release(filter);
	return set;
}

} // extern "C"
