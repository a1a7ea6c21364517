// SPDX-License-Identifier: MIT
// Starting the engine: its process, named by a pidfd from the moment it is
// made, and what it starts with.
#include "../engine_client.h"

#include "protocol.h"
#include "resources.h"
#include "velmarith_espeak.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

namespace {

// What the engine's process does between its start and the engine program:
// everything it needs is made before, as it runs in the host's own memory,
// on a stack of its own, while the host's thread waits, and another thread
// of the host may have held any lock. It only makes system calls, straight
// to the kernel, so that no library (a sanitizer's interceptors included)
// runs in it, and it changes no memory: the errno a failed call sets is the
// waiting thread's, which reads it only when the process was not made.
struct EngineStart {
	const char *program;
	char *const *arguments;
	char *const *environment;
	int engine_end;
	rlimit64 stack;
};

// The stack synthesis is given at the least: the deepest text tried took
// under 64 KiB (a host run with `ulimit -s` below that had its engine crash
// on every speech), and this is sixteen times as much.
constexpr rlim64_t engine_stack = rlim64_t(1) << 20;

// The kernel's own sigaction, which `rt_sigaction` takes.
struct KernelSigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	std::uint64_t mask;
};

// The engine's descriptors: its socket at 3, /dev/null for the standard
// streams (whatever the host did with its own 0-2), and nothing else. Every
// signal at its default and none blocked, whatever the host set (the
// handlers are the new process's own: it shares the host's memory, not its
// signal handlers); a session of its own, so that a terminal's signals for
// the host (^C) leave the engine alone.
__attribute__((no_sanitize("address", "thread", "undefined"))) int become_engine(void *argument)
{
	const EngineStart &start = *static_cast<const EngineStart *>(argument);
	const KernelSigaction default_action = {};
	for (long signal_number = 1; signal_number < NSIG; ++signal_number) {
		(void)syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr,
			      sizeof default_action.mask);
	}
	const long null_in = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
	const long null_out = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
	const std::uint64_t none = 0;
	if (null_in < 0 || null_out < 0 || syscall(SYS_setsid) < 0 ||
	    syscall(SYS_dup3, start.engine_end, engine_protocol::socket_descriptor, 0) < 0 ||
	    (null_in != 0 && syscall(SYS_dup3, null_in, 0, 0) < 0) ||
	    (null_out != 1 && syscall(SYS_dup3, null_out, 1, 0) < 0) ||
	    syscall(SYS_dup3, 1, 2, 0) < 0 ||
	    syscall(SYS_prlimit64, 0, RLIMIT_STACK, &start.stack, nullptr) < 0 ||
	    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) < 0) {
		syscall(SYS_exit_group, 127);
	}
	// The host's other descriptors are marked close-on-exec, not closed
	// here: a file system's close may wait (a FUSE one flushes each file),
	// and the host's thread waits for this process until its exec, which
	// closes them once the host's thread is on its way. Where the flag is
	// missing (before Linux 5.11) or close_range refused (a tool such as
	// valgrind keeps descriptors of its own), one at a time, up to the most
	// this process may have open.
	const long first = engine_protocol::socket_descriptor + 1;
	if (syscall(SYS_close_range, first, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
		rlimit open_files = {};
		const long most =
			syscall(SYS_prlimit64, 0, RLIMIT_NOFILE, nullptr, &open_files) == 0
				? long(std::min<rlim_t>(open_files.rlim_cur, INT_MAX))
				: 1024;
		for (long fd = first; fd < most; ++fd) {
			(void)syscall(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
		}
	}
	syscall(SYS_execve, start.program, start.arguments, start.environment);
	syscall(SYS_exit_group, 127);
	return 127;
}

// ThreadSanitizer still runs its hooks at a function's entry and exit in
// the new process, which would change the waiting thread's own record of
// what it holds: under it, the process is made as a copy.
#if defined(__SANITIZE_THREAD__)
constexpr int in_the_hosts_memory = 0;
#else
constexpr int in_the_hosts_memory = CLONE_VM | CLONE_VFORK;
#endif

// Starts the engine's process and returns its pidfd, taken by the kernel as
// the process is made, so that no reaper of the host can come between, and
// its number in `pid` (-1 and errno when it cannot be started).
int spawn_engine(const EngineStart &start, pid_t &pid)
{
	// As much stack as the few calls above take, and more. Not cleared:
	// nothing reads it before writing it, and clearing it took a seventh of
	// the host's instructions.
	const std::size_t stack_size = std::size_t(64) << 10;
	const std::unique_ptr<char[]> stack(new (std::nothrow) char[stack_size]);
	if (!stack) {
		errno = ENOMEM;
		return -1;
	}
	// No handler of the host's may run in the new process before it has
	// set every signal to its default.
	sigset_t all;
	sigset_t callers;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &callers);
	int pidfd = -1;
	// In the host's memory, which is not copied, and with the host's thread
	// held until the engine's exec (or its end): the few calls above are all
	// it waits for. Closing descriptors is left to the exec, past that
	// point, as it may wait for storage; such an engine is seen waiting for
	// it.
	pid = clone(become_engine, stack.get() + stack_size,
		    in_the_hosts_memory | CLONE_PIDFD | SIGCHLD, const_cast<EngineStart *>(&start),
		    &pidfd);
	const int error = errno;
	pthread_sigmask(SIG_SETMASK, &callers, nullptr);
	errno = error;
	// A kernel that does not know CLONE_PIDFD (before Linux 5.2) starts the
	// process all the same, without a pidfd: it ends as it finds its socket
	// closed, and the library, which cannot name it safely, leaves it to the
	// host to reap.
	return pid < 0 ? -1 : pidfd;
}

// The engine's environment: only where eSpeak NG's data is, when the host
// names it.
std::vector<std::string> engine_environment()
{
	std::vector<std::string> environment;
	// Not taken from a setuid or setgid host's caller, whose data would be
	// loaded with the host's privileges.
	const char *data_path = secure_getenv("ESPEAK_DATA_PATH");
	if (data_path != nullptr) {
		environment.push_back(std::string("ESPEAK_DATA_PATH=") + data_path);
	}
	return environment;
}

std::string find_engine_program()
{
	static const char anchor = 0;
	Dl_info library{};
	if (dladdr(&anchor, &library) == 0 || library.dli_fname == nullptr) {
		return {};
	}
	char *const real_path = realpath(library.dli_fname, nullptr);
	if (real_path == nullptr) {
		return {};
	}
	std::string program(real_path);
	std::free(real_path);
	return program.substr(0, program.rfind('/') + 1) + "velmarith/velmarith-engine";
}

// Found as the library is loaded: the path the loader took may be relative
// to a working folder that the host changes later.
const std::string engine_path = find_engine_program();

} // namespace

const std::string &engine_program()
{
	return engine_path;
}

Engine::Engine(Engine &&other) noexcept
    : ready_(std::exchange(other.ready_, false)), socket_(std::exchange(other.socket_, -1)),
      pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1))
{
}

int Engine::start(const std::string &program)
{
	// The host's stack limit, raised for the engine to what synthesis
	// needs where the hard limit allows it.
	rlimit64 stack = {};
	if (program.empty() || getrlimit64(RLIMIT_STACK, &stack) != 0 ||
	    stack.rlim_max < engine_stack) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	stack.rlim_cur = std::max(stack.rlim_cur, engine_stack);
	// Made before any descriptor is, so that memory that runs out here
	// leaves nothing open.
	std::vector<std::string> environment = engine_environment();
	std::vector<char *> environment_pointers;
	environment_pointers.reserve(environment.size() + 1);
	for (std::string &variable : environment) {
		environment_pointers.push_back(variable.data());
	}
	environment_pointers.push_back(nullptr);
	std::string name = "velmarith-engine";
	char *const arguments[] = {name.data(), nullptr};
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
		return out_of_resources(errno) ? VELMARITH_ERROR_NO_MEMORY
					       : VELMARITH_ERROR_SYNTHESIS;
	}
	// The engine's end above 3, so that moving it to 3 in the engine is a
	// real copy, which drops close-on-exec.
	const int engine_end =
		fcntl(ends[1], F_DUPFD_CLOEXEC, engine_protocol::socket_descriptor + 1);
	int error = errno;
	close(ends[1]);
	int pidfd = -1;
	pid_t pid = -1;
	if (engine_end >= 0) {
		const EngineStart start = {program.c_str(), arguments, environment_pointers.data(),
					   engine_end, stack};
		pidfd = spawn_engine(start, pid);
		error = errno;
		close(engine_end);
	}
	if (pidfd < 0) {
		close(ends[0]);
		return out_of_resources(error) ? VELMARITH_ERROR_NO_MEMORY
					       : VELMARITH_ERROR_SYNTHESIS;
	}
	pidfd_ = pidfd;
	pid_ = pid;
	socket_ = ends[0];
	return VELMARITH_OK;
}
