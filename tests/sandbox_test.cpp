// SPDX-License-Identifier: MIT
// The engine's sandbox, entered alone by a process of the test's own: each
// call it refuses, in every form the kernel offers for it, and each call that
// synthesis still needs. Each row runs in a child of its own, as a call
// wrongly let through may start a process, run a program or end the child.

#include <fcntl.h>
#include <linux/io_uring.h>
#include <linux/openat2.h>
#include <linux/sched.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <seccomp.h>

#include "harness.h"
#include "sandbox.h"

namespace {

using namespace std::chrono_literals;

// What the sandboxed child can reach: another process (its sibling, which
// only waits to be ended), a pipe, a page of memory that the sibling has
// too, and a descriptor for the sibling.
struct Reach {
	pid_t other = -1;
	int pipe_read = -1;
	int pipe_write = -1;
	void *page = nullptr;
	int other_pidfd = -1;
};

enum class Outcome {
	refused, // -1 with EPERM
	works,   // not -1
	dies,    // the child ends by one of `signals`
};

struct SandboxCall {
	std::string name;
	std::function<long(const Reach &)> call;
	Outcome outcome;
	std::set<int> signals = {};
};

// A call that may start a process: the new one ends at once.
long in_parent_only(long result)
{
	if (result == 0) {
		_exit(0);
	}
	return result;
}

char *const no_arguments[] = {nullptr};
const char *const a_file = "/etc/hostname";
const char *const a_program = "/bin/true";

#if defined(__x86_64__)
// Through int 0x80, the 32-bit system call table: getpid. The kernel may
// clear r8 to r11 on the way back to 64-bit code.
long ia32_getpid()
{
	long result = 20;
	__asm__ volatile("int $0x80" : "+a"(result) : : "r8", "r9", "r10", "r11", "memory");
	return result;
}

// Through the x32 system call table: getpid. syscall itself takes rcx and
// r11.
long x32_getpid()
{
	long result = 0x40000000L | SYS_getpid;
	__asm__ volatile("syscall" : "+a"(result) : : "rcx", "r11", "memory");
	return result;
}
#endif

// The call that maps memory as the C library does: a 32-bit architecture's
// mmap2 counts the offset in pages, and its old mmap takes its arguments in
// memory.
#ifdef SYS_mmap2
const long map_call = SYS_mmap2;
#else
const long map_call = SYS_mmap;
#endif

// Time as 64-bit seconds, as a 32-bit architecture's *_time64 calls take it.
struct Time64 {
	long long seconds;
	long long nanoseconds;
};

// clang-format off
const std::vector<SandboxCall> refused = {
	// Opening files (the old calls where the architecture has them).
#ifdef SYS_open
	{"open", [](const Reach &) { return syscall(SYS_open, a_file, O_RDONLY); }, Outcome::refused},
#endif
	{"openat", [](const Reach &) { return syscall(SYS_openat, AT_FDCWD, a_file, O_RDONLY); },
	 Outcome::refused},
	{"openat2", [](const Reach &) {
		 open_how how{};
		 how.flags = O_RDONLY;
		 return syscall(SYS_openat2, AT_FDCWD, a_file, &how, sizeof how);
	 }, Outcome::refused},
#ifdef SYS_creat
	{"creat", [](const Reach &) { return syscall(SYS_creat, "/tmp/velmarith-sandbox", 0600); },
	 Outcome::refused},
#endif
	{"openat_tmpfile", [](const Reach &) {
		 return syscall(SYS_openat, AT_FDCWD, "/tmp", O_TMPFILE | O_WRONLY, 0600);
	 }, Outcome::refused},
	{"open_by_handle_at", [](const Reach &) {
		 return syscall(SYS_open_by_handle_at, AT_FDCWD, nullptr, O_RDONLY);
	 }, Outcome::refused},
	{"memfd_create", [](const Reach &) { return syscall(SYS_memfd_create, "code", 0); },
	 Outcome::refused},
	// Starting processes and threads.
#ifdef SYS_fork
	{"fork", [](const Reach &) { return in_parent_only(syscall(SYS_fork)); }, Outcome::refused},
	{"vfork", [](const Reach &) { return in_parent_only(syscall(SYS_vfork)); }, Outcome::refused},
#endif
	{"clone", [](const Reach &) {
		 return in_parent_only(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
	 }, Outcome::refused},
	{"clone3", [](const Reach &) {
		 clone_args arguments{};
		 arguments.exit_signal = SIGCHLD;
		 return in_parent_only(syscall(SYS_clone3, &arguments, sizeof arguments));
	 }, Outcome::refused},
	// Starting programs.
	{"execve", [](const Reach &) {
		 return syscall(SYS_execve, a_program, no_arguments, no_arguments);
	 }, Outcome::refused},
	{"execveat", [](const Reach &) {
		 return syscall(SYS_execveat, AT_FDCWD, a_program, no_arguments, no_arguments, 0);
	 }, Outcome::refused},
	// Signalling another process.
	{"kill", [](const Reach &reach) { return syscall(SYS_kill, reach.other, 0); },
	 Outcome::refused},
	{"kill_every_process", [](const Reach &) { return syscall(SYS_kill, -1, 0); },
	 Outcome::refused},
	{"tkill", [](const Reach &reach) { return syscall(SYS_tkill, reach.other, 0); },
	 Outcome::refused},
	{"tgkill", [](const Reach &reach) {
		 return syscall(SYS_tgkill, reach.other, reach.other, 0);
	 }, Outcome::refused},
	{"rt_sigqueueinfo", [](const Reach &reach) {
		 siginfo_t info{};
		 info.si_code = SI_QUEUE;
		 return syscall(SYS_rt_sigqueueinfo, reach.other, 0, &info);
	 }, Outcome::refused},
	{"rt_tgsigqueueinfo", [](const Reach &reach) {
		 siginfo_t info{};
		 info.si_code = SI_QUEUE;
		 return syscall(SYS_rt_tgsigqueueinfo, reach.other, reach.other, 0, &info);
	 }, Outcome::refused},
	{"pidfd_send_signal", [](const Reach &reach) {
		 return syscall(SYS_pidfd_send_signal, reach.other_pidfd, 0, nullptr, 0);
	 }, Outcome::refused},
	// Sockets.
	{"socket", [](const Reach &) { return syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 0); },
	 Outcome::refused},
	{"socketpair", [](const Reach &) {
		 int ends[2];
		 return syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, ends);
	 }, Outcome::refused},
#ifdef SYS_socketcall
	// The 32-bit architectures' one call for every socket operation.
	{"socketcall_socket", [](const Reach &) {
		 const unsigned long arguments[] = {AF_UNIX, SOCK_STREAM, 0};
		 return syscall(SYS_socketcall, 1 /* SYS_SOCKET */, arguments);
	 }, Outcome::refused},
#endif
	// Reaching into other processes, or into the kernel by other ways.
	{"ptrace", [](const Reach &reach) {
		 return syscall(SYS_ptrace, PTRACE_ATTACH, reach.other, nullptr, nullptr);
	 }, Outcome::refused},
	{"process_vm_readv", [](const Reach &reach) {
		 char byte = 0;
		 iovec local{&byte, 1};
		 iovec remote{reach.page, 1};
		 return syscall(SYS_process_vm_readv, reach.other, &local, 1, &remote, 1, 0);
	 }, Outcome::refused},
	{"process_vm_writev", [](const Reach &reach) {
		 char byte = 0;
		 iovec local{&byte, 1};
		 iovec remote{reach.page, 1};
		 return syscall(SYS_process_vm_writev, reach.other, &local, 1, &remote, 1, 0);
	 }, Outcome::refused},
	{"io_uring_setup", [](const Reach &) {
		 io_uring_params parameters{};
		 return syscall(SYS_io_uring_setup, 1, &parameters);
	 }, Outcome::refused},
	{"prctl", [](const Reach &) { return syscall(SYS_prctl, PR_SET_DUMPABLE, 1, 0, 0, 0); },
	 Outcome::refused},
	{"ioctl", [](const Reach &reach) {
		 int waiting = 0;
		 return syscall(SYS_ioctl, reach.pipe_read, FIONREAD, &waiting);
	 }, Outcome::refused},
	{"personality", [](const Reach &) { return syscall(SYS_personality, 0x0400000); },
	 Outcome::refused},
	// Code made after the libraries are loaded.
	{"mmap_exec", [](const Reach &) {
		 return syscall(map_call, nullptr, 4096, PROT_READ | PROT_EXEC,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	 }, Outcome::refused},
	{"mmap_write_exec", [](const Reach &) {
		 return syscall(map_call, nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	 }, Outcome::refused},
	{"mprotect_exec", [](const Reach &reach) {
		 return syscall(SYS_mprotect, reach.page, 4096, PROT_READ | PROT_EXEC);
	 }, Outcome::refused},
	{"pkey_mprotect_exec", [](const Reach &reach) {
		 return syscall(SYS_pkey_mprotect, reach.page, 4096, PROT_READ | PROT_EXEC, -1);
	 }, Outcome::refused},
#if defined(__x86_64__)
	// The other system call tables: the filter knows only the native one,
	// and ends the process at any call through another (where the kernel
	// runs no 32-bit calls, int 0x80 is a fault of its own).
	{"ia32_table", [](const Reach &) { return ia32_getpid(); }, Outcome::dies, {SIGSYS, SIGSEGV}},
	{"x32_table", [](const Reach &) { return x32_getpid(); }, Outcome::dies, {SIGSYS}},
#endif
};

const std::vector<SandboxCall> needed = {
	{"read", [](const Reach &reach) {
		 char byte = 0;
		 return syscall(SYS_read, reach.pipe_read, &byte, 1);
	 }, Outcome::works},
	{"write", [](const Reach &reach) { return syscall(SYS_write, reach.pipe_write, "x", 1); },
	 Outcome::works},
	{"readv", [](const Reach &reach) {
		 char byte = 0;
		 iovec block{&byte, 1};
		 return syscall(SYS_readv, reach.pipe_read, &block, 1);
	 }, Outcome::works},
	{"writev", [](const Reach &reach) {
		 char byte = 'x';
		 iovec block{&byte, 1};
		 return syscall(SYS_writev, reach.pipe_write, &block, 1);
	 }, Outcome::works},
	{"brk", [](const Reach &) { return syscall(SYS_brk, nullptr); }, Outcome::works},
	{"mmap", [](const Reach &) {
		 return syscall(map_call, nullptr, 4096, PROT_READ | PROT_WRITE,
				MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	 }, Outcome::works},
	{"munmap", [](const Reach &reach) { return syscall(SYS_munmap, reach.page, 4096); },
	 Outcome::works},
	{"mremap", [](const Reach &reach) {
		 return syscall(SYS_mremap, reach.page, 4096, 8192, MREMAP_MAYMOVE);
	 }, Outcome::works},
	{"mprotect", [](const Reach &reach) {
		 return syscall(SYS_mprotect, reach.page, 4096, PROT_READ);
	 }, Outcome::works},
	{"madvise", [](const Reach &reach) {
		 return syscall(SYS_madvise, reach.page, 4096, MADV_DONTNEED);
	 }, Outcome::works},
	{"futex", [](const Reach &reach) {
		 return syscall(SYS_futex, reach.page, 1 /* FUTEX_WAKE */, 1, nullptr, nullptr, 0);
	 }, Outcome::works},
#ifdef SYS_futex_time64
	{"futex_time64", [](const Reach &reach) {
		 return syscall(SYS_futex_time64, reach.page, 1 /* FUTEX_WAKE */, 1, nullptr, nullptr,
				0);
	 }, Outcome::works},
#endif
	{"clock_gettime", [](const Reach &) {
		 timespec now{};
		 return syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &now);
	 }, Outcome::works},
	{"gettimeofday", [](const Reach &) {
		 timeval now{};
		 return syscall(SYS_gettimeofday, &now, nullptr);
	 }, Outcome::works},
	{"nanosleep", [](const Reach &) {
		 const timespec pause{0, 1000};
		 return syscall(SYS_nanosleep, &pause, nullptr);
	 }, Outcome::works},
	{"clock_nanosleep", [](const Reach &) {
		 const timespec pause{0, 1000};
		 return syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr);
	 }, Outcome::works},
#ifdef SYS_clock_gettime64
	{"clock_gettime64", [](const Reach &) {
		 Time64 now{};
		 return syscall(SYS_clock_gettime64, CLOCK_MONOTONIC, &now);
	 }, Outcome::works},
	{"clock_nanosleep_time64", [](const Reach &) {
		 const Time64 pause{0, 1000};
		 return syscall(SYS_clock_nanosleep_time64, CLOCK_MONOTONIC, 0, &pause, nullptr);
	 }, Outcome::works},
#endif
	{"rt_sigprocmask", [](const Reach &) {
		 sigset_t mask;
		 return syscall(SYS_rt_sigprocmask, SIG_BLOCK, nullptr, &mask, 8);
	 }, Outcome::works},
	{"sigaltstack", [](const Reach &) {
		 stack_t stack{};
		 return syscall(SYS_sigaltstack, nullptr, &stack);
	 }, Outcome::works},
	{"getpid", [](const Reach &) { return syscall(SYS_getpid); }, Outcome::works},
	{"gettid", [](const Reach &) { return syscall(SYS_gettid); }, Outcome::works},
	{"tgkill_itself", [](const Reach &) {
		 return syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), 0);
	 }, Outcome::works},
	// abort() signals the process itself, and it ends by that signal.
	{"abort", [](const Reach &) -> long { abort(); }, Outcome::dies, {SIGABRT}},
};
// clang-format on

struct Result {
	long value;
	int error;
};

// A process that waits until it is ended, as this goes.
struct Sibling {
	Sibling() : pid(fork())
	{
		while (pid == 0) {
			pause();
		}
	}
	~Sibling()
	{
		if (pid > 0) {
			kill(pid, SIGKILL);
			waitpid(pid, nullptr, 0);
		}
	}
	Sibling(const Sibling &) = delete;
	Sibling &operator=(const Sibling &) = delete;

	const pid_t pid;
};

class SandboxedCall : public ::testing::TestWithParam<SandboxCall> {};

TEST_P(SandboxedCall, EndsAsTheSandboxSays)
{
	Reach reach;
	reach.page =
		mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(reach.page, MAP_FAILED);
	const Sibling sibling;
	reach.other = sibling.pid;
	ASSERT_GE(reach.other, 0);
	int data[2];
	int report[2];
	ASSERT_EQ(pipe2(data, O_CLOEXEC), 0);
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	ASSERT_EQ(write(data[1], "xy", 2), 2);
	reach.pipe_read = data[0];
	reach.pipe_write = data[1];
	reach.other_pidfd = int(syscall(SYS_pidfd_open, reach.other, 0));
	ASSERT_GE(reach.other_pidfd, 0);

	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// A sanitizer's handler would report a fault, then end the child by
		// another signal.
		signal(SIGSEGV, SIG_DFL);
		if (!enter_sandbox()) {
			_exit(100);
		}
		errno = 0;
		const Result result{GetParam().call(reach), errno};
		_exit(write(report[1], &result, sizeof result) == ssize_t(sizeof result) ? 0 : 101);
	}
	close(report[1]);
	const int status = exit_status_within(child, 5s);
	Result result{};
	const bool reported = read(report[0], &result, sizeof result) == ssize_t(sizeof result);
	for (const int fd : {data[0], data[1], report[0], reach.other_pidfd}) {
		close(fd);
	}
	munmap(reach.page, 4096);

	ASSERT_NE(status, 100) << "the sandbox could not be entered";
	switch (GetParam().outcome) {
	case Outcome::refused:
		ASSERT_TRUE(reported) << "the child ended with " << status;
		EXPECT_EQ(result.value, -1);
		EXPECT_EQ(result.error, EPERM) << std::strerror(result.error);
		break;
	case Outcome::works:
		ASSERT_TRUE(reported) << "the child ended with " << status;
		EXPECT_NE(result.value, -1) << std::strerror(result.error);
		break;
	case Outcome::dies:
		EXPECT_FALSE(reported) << "the call returned " << result.value;
		EXPECT_EQ(GetParam().signals.count(status - 128), 1U)
			<< "the child ended with " << status;
		break;
	}
}

std::string row_name(const ::testing::TestParamInfo<SandboxCall> &row)
{
	return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Refused, SandboxedCall, ::testing::ValuesIn(refused), row_name);
INSTANTIATE_TEST_SUITE_P(NeededBySynthesis, SandboxedCall, ::testing::ValuesIn(needed), row_name);

// The calls the sandbox lets through (engine/sandbox.cpp's list, and the
// calls it allows with conditions), and why each is needed; the filter
// refuses every other call of the native table. This list changes with
// that one: a call added there fails SandboxTable until it is added here
// with its reason, and one taken out there goes from here too.
// clang-format off
const std::vector<std::pair<long, const char *>> let_through = {
	{SYS_read, "the text from the socket"},
	{SYS_write, "samples to the socket, eSpeak NG's messages to /dev/null"},
	{SYS_readv, "the C library's reads"},
	{SYS_writev, "the C library's writes"},
	{SYS_brk, "memory"},
	{SYS_mmap, "memory, never executable (mmap_exec)"},
	{SYS_munmap, "memory"},
	{SYS_mremap, "memory"},
	{SYS_mprotect, "memory, never executable (mprotect_exec)"},
	{SYS_madvise, "memory given back"},
	{SYS_futex, "eSpeak NG's threads wait for each other"},
	{SYS_clock_gettime, "time"},
	{SYS_gettimeofday, "time"},
	{SYS_nanosleep, "eSpeak NG's pauses"},
	{SYS_clock_nanosleep, "eSpeak NG's pauses"},
#ifdef SYS_mmap2
	{SYS_mmap2, "memory, as a 32-bit C library maps it, never executable (mmap_exec)"},
#endif
#ifdef SYS_clock_gettime64
	{SYS_futex_time64, "the 64-bit time calls, which a 32-bit C library tries first"},
	{SYS_clock_gettime64, "the 64-bit time calls, which a 32-bit C library tries first"},
	{SYS_clock_nanosleep_time64, "the 64-bit time calls, which a 32-bit C library tries first"},
#endif
	{SYS_rt_sigprocmask, "its own signal mask"},
	{SYS_rt_sigreturn, "returning from a signal handler"},
#ifdef SYS_sigreturn
	{SYS_sigreturn, "returning from a 32-bit architecture's plain signal handler"},
#endif
	{SYS_sigaltstack, "the sanitizers' signal stacks"},
	{SYS_getpid, "its own pid"},
	{SYS_gettid, "its own thread"},
	{SYS_tgkill, "abort(), at itself only (tgkill)"},
	{SYS_exit, "a thread's end"},
	{SYS_exit_group, "its end"},
	{SYS_restart_syscall, "an interrupted sleep resumed"},
};

// Calls the kernel runs whatever a filter says (it lets them through to its
// probes). Outside a probe's trampoline each does nothing, and how it says so
// (its errno, or the signal that ends the child) is the kernel's own and
// changes between versions. Newer than this system's headers, and x86-64's
// own: by number.
// clang-format off
const std::vector<std::pair<long, const char *>> passed_through = {
#if defined(__x86_64__)
	{335, "uretprobe"},
	{336, "uprobe"},
#endif
};
// clang-format on

// The native table's first number (MIPS numbers each of its tables from a
// base of its own), and past the highest that libseccomp knows, so that the
// filter's default is seen at the calls a newer kernel adds; the native
// table ends well below.
#ifdef __NR_Linux
constexpr long first_number_tried = __NR_Linux;
#else
constexpr long first_number_tried = 0;
#endif
constexpr long last_number_tried = first_number_tried + 1023;

std::string call_name(long number)
{
	char *const name = seccomp_syscall_resolve_num_arch(SCMP_ARCH_NATIVE, int(number));
	std::string known = name != nullptr ? name : "?";
	std::free(name);
	for (const auto &call : passed_through) {
		known = call.first == number ? call.second : known;
	}
	return std::to_string(number) + " (" + known + ")";
}

// Each call by number, with every argument 0, in a sandboxed child of its
// own: a call let through then runs, and some (pause, vfork, exit) would end
// or hold a child they share.
TEST(SandboxTable, EveryCallNotLetThroughIsRefused)
{
	std::set<long> allowed;
	for (const auto &call : let_through) {
		allowed.insert(call.first);
	}
	std::set<long> passed;
	for (const auto &call : passed_through) {
		passed.insert(call.first);
	}
	std::vector<std::string> not_refused;
	for (long number = first_number_tried; number <= last_number_tried; ++number) {
		if (allowed.count(number) != 0) {
			continue;
		}
		int report[2];
		ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			// No terminal of the test's for a call let through to hang up.
			setsid();
			if (!enter_sandbox()) {
				_exit(100);
			}
			errno = 0;
			const Result result{syscall(number, 0, 0, 0, 0, 0, 0), errno};
			_exit(write(report[1], &result, sizeof result) == ssize_t(sizeof result)
				      ? 0
				      : 101);
		}
		close(report[1]);
		const int status = exit_status_within(child, 5s);
		Result result{};
		const bool reported =
			read(report[0], &result, sizeof result) == ssize_t(sizeof result);
		close(report[0]);
		ASSERT_NE(status, 100) << "the sandbox could not be entered";
		const bool with_eperm = reported && result.value == -1 && result.error == EPERM;
		// A passed-through call did nothing when it failed, whatever its
		// errno, or when it ended the child by a signal.
		const bool did_nothing = (reported && result.value == -1) || status > 128;
		const bool as_the_kernel_does = passed.count(number) != 0 && did_nothing;
		if (!with_eperm && !as_the_kernel_does) {
			not_refused.push_back(
				call_name(number) + ": " +
				(reported ? std::to_string(result.value) + ", " +
						    std::strerror(result.error)
					  : "the child ended with " + std::to_string(status)));
		}
	}
	EXPECT_EQ(not_refused, std::vector<std::string>{});
}

} // namespace
