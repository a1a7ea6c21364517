// SPDX-License-Identifier: MIT
// The calls the engine's sandbox leaves, as libseccomp rules. The build makes
// the engine's filter from them (sandbox_generator.cpp); the engine itself
// loads that filter without libseccomp (sandbox_load.cpp).
#include "sandbox_rules.h"

#include <sys/mman.h>

#include <initializer_list>

namespace {

// Everything synthesis needs once its data is loaded, and nothing else. The
// names are the same calls on every architecture: a 32-bit one has the
// 64-bit time calls beside its own, which its C library tries first, and
// the non-real-time signal return; a name an architecture lacks adds no
// rule there. A call added here, or below, goes with its reason into
// `let_through` in tests/sandbox_test.cpp, whose SandboxTable fails until it
// is there; a call taken out goes from there too.
// clang-format off
const std::initializer_list<int> allowed = {
	// Its own descriptors: the socket to the library, /dev/null.
	SCMP_SYS(read), SCMP_SYS(write), SCMP_SYS(readv), SCMP_SYS(writev),
	// Memory (mapped or protected only without PROT_EXEC: see below).
	SCMP_SYS(brk), SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(madvise), SCMP_SYS(futex),
	SCMP_SYS(futex_time64),
	// Time.
	SCMP_SYS(clock_gettime), SCMP_SYS(clock_gettime64), SCMP_SYS(gettimeofday),
	SCMP_SYS(nanosleep), SCMP_SYS(clock_nanosleep), SCMP_SYS(clock_nanosleep_time64),
	// Its own signal state, and ending itself.
	SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigreturn), SCMP_SYS(sigreturn), SCMP_SYS(sigaltstack),
	SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit), SCMP_SYS(exit_group),
	SCMP_SYS(restart_syscall),
};
// clang-format on

} // namespace

bool add_sandbox_rules(scmp_filter_ctx filter, std::uint32_t engine_pid)
{
	for (const int call : allowed) {
		if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) != 0) {
			return false;
		}
	}
	// Every library is loaded by now: memory made executable from here on
	// could only run code that a text smuggled in. A 32-bit architecture's
	// C library maps with mmap2.
	for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mmap2), SCMP_SYS(mprotect)}) {
		if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 1,
				     SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) != 0) {
			return false;
		}
	}
	// abort() signals the process itself; no other process may be signalled.
	return seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
				SCMP_A0(SCMP_CMP_EQ, scmp_datum_t{engine_pid})) == 0;
}
