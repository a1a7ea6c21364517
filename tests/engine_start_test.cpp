// SPDX-License-Identifier: MIT
// Hosts that start the engine in a state it could not work in: a stack
// limit too small for synthesis, and a system call policy that refuses
// clone3 (as a container's seccomp profile may). Each host is a child of
// the test's own, which sets the state up before InitSpeech and reports
// what each call returned.

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"
#include "velmarith_espeak.h"

namespace {

using namespace std::chrono_literals;

bool stack_limit(rlim_t soft, rlim_t hard)
{
	rlimit limit{};
	if (getrlimit(RLIMIT_STACK, &limit) != 0) {
		return false;
	}
	limit.rlim_cur = soft;
	limit.rlim_max = hard == RLIM_INFINITY ? limit.rlim_max : hard;
	return setrlimit(RLIMIT_STACK, &limit) == 0;
}

// A filter of the host's own, inherited by every process it starts: clone3
// fails with `error`, every other call is let through.
bool refuse_clone3(int error)
{
	sock_filter program[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
		BPF_STMT(BPF_RET | BPF_K,
			 SECCOMP_RET_ERRNO | (std::uint32_t(error) & SECCOMP_RET_DATA)),
		BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
	};
	const sock_fprog filter = {sizeof program / sizeof *program, program};
	return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
	       syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
}

struct StartCase {
	const char *name;
	std::function<bool()> state; // set up in the host before InitSpeech
	std::set<int> init_statuses; // what InitSpeech may return
};

const StartCase cases[] = {
	// A few KiB, where synthesis takes tens: raised for the engine.
	{"StackSoftLimitOfSixteenKiB",
	 [] { return stack_limit(16 << 10, RLIM_INFINITY); },
	 {VELMARITH_OK}},
	// Nothing may raise it: the start fails, rather than every speech.
	{"StackHardLimitOfThirtyTwoKiB",
	 [] { return stack_limit(32 << 10, 32 << 10); },
	 {VELMARITH_ERROR_SYNTHESIS}},
	{"Clone3RefusedWithEnosys", [] { return refuse_clone3(ENOSYS); }, {VELMARITH_OK}},
	// The C library falls back to clone on ENOSYS alone: a thread refused
	// otherwise is no shortage of memory.
	{"Clone3RefusedWithEperm",
	 [] { return refuse_clone3(EPERM); },
	 {VELMARITH_OK, VELMARITH_ERROR_SYNTHESIS}},
};

class HostState : public ::testing::TestWithParam<StartCase> {};

struct Statuses {
	int init = -1;
	int speak = -1;
	int wait = -1;
	long long wav_size = -1;
};

// Whatever InitSpeech returns, it is one of the row's statuses; when it
// succeeds, the sentence is spoken whole into the WAV file.
TEST_P(HostState, StartsAnEngineThatSpeaksOrFailsTheStart)
{
	const ScratchDir scratch;
	const std::string wav = scratch / "speech.wav";
	int report[2];
	ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
	const pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		if (!GetParam().state()) {
			_exit(100);
		}
		setenv("VELMARITH_OUTPUT", wav.c_str(), 1);
		Statuses statuses;
		statuses.init = InitSpeech();
		if (statuses.init == VELMARITH_OK) {
			statuses.speak = SpeakText(sentence);
			statuses.wait = WaitUntilSpeechIsDone(10000);
		}
		CleanupSpeech();
		struct stat file {};
		statuses.wav_size = stat(wav.c_str(), &file) == 0 ? file.st_size : -1;
		_exit(write(report[1], &statuses, sizeof statuses) == ssize_t(sizeof statuses)
			      ? 0
			      : 101);
	}
	close(report[1]);
	const int status = exit_status_within(host, 30s);
	Statuses statuses;
	const bool reported =
		read(report[0], &statuses, sizeof statuses) == ssize_t(sizeof statuses);
	close(report[0]);
	ASSERT_NE(status, 100) << "the host's state could not be set up";
	ASSERT_TRUE(reported) << "the host ended with " << status;
	EXPECT_EQ(GetParam().init_statuses.count(statuses.init), 1U)
		<< "InitSpeech returned " << statuses.init;
	if (statuses.init == VELMARITH_OK) {
		EXPECT_EQ(statuses.speak, VELMARITH_OK);
		EXPECT_EQ(statuses.wait, VELMARITH_OK);
		EXPECT_GT(statuses.wav_size, 44) << "no speech in the WAV file";
	}
}

std::string case_name(const ::testing::TestParamInfo<StartCase> &row)
{
	return row.param.name;
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostState, ::testing::ValuesIn(cases), case_name);

} // namespace
