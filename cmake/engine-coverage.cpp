// SPDX-License-Identifier: MIT
// Linked into the engine by the coverage build alone. The engine never runs
// its exit handlers (it ends by _exit, or killed by the library), and its
// sandbox refuses the calls that write gcov's counts: so it writes them each
// time it is about to wait for the library's next message, with those calls
// let through, and its counts up to any wait survive its end.

#include <seccomp.h>
#include <unistd.h>

#include <initializer_list>

#include "protocol.h"

extern "C" {

void __gcov_dump();
void __gcov_reset();
ssize_t __real_read(int fd, void *into, size_t size);
int __real_seccomp_load(scmp_filter_ctx filter);

// The counts so far are added to the files, then counted afresh.
ssize_t __wrap_read(int fd, void *into, size_t size)
{
	if (fd == engine_protocol::socket_descriptor) {
		__gcov_dump();
		__gcov_reset();
	}
	return __real_read(fd, into, size);
}

int __wrap_seccomp_load(scmp_filter_ctx filter)
{
	for (const int call :
	     {SCMP_SYS(open), SCMP_SYS(openat), SCMP_SYS(close), SCMP_SYS(fcntl), SCMP_SYS(lseek),
	      SCMP_SYS(fstat), SCMP_SYS(newfstatat), SCMP_SYS(statx), SCMP_SYS(mkdir),
	      SCMP_SYS(ftruncate), SCMP_SYS(pread64), SCMP_SYS(pwrite64)}) {
		seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
	}
	return __real_seccomp_load(filter);
}

} // extern "C"
