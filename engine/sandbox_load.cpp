// SPDX-License-Identifier: MIT
// Entering the sandbox: the filter the build made from the sandbox's rules
// (sandbox.cpp), given the engine's own process number, loaded straight
// through the kernel's call, for every thread.
#include "sandbox.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

SandboxProgram sandbox_program(pid_t engine_pid)
{
	SandboxProgram program = generated_sandbox::program;
	for (const unsigned at : generated_sandbox::pid_at) {
		program[at].k = static_cast<std::uint32_t>(engine_pid);
	}
	return program;
}

bool enter_sandbox()
{
	if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
		return false;
	}
	SandboxProgram program = sandbox_program(getpid());
	const sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
	// For every thread: eSpeak NG has one of its own by now. A thread that
	// cannot take it makes the call return its number.
	return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) ==
	       0;
}
