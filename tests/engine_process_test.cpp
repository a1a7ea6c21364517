// SPDX-License-Identifier: MIT
// The speech library's engine process, seen from the host: what the engine
// may do, what happens to a speech when it fails, and how it lives beside
// hosts that do unusual things with signals, descriptors and processes.

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "frozen_text.h"
#include "harness.h"
#include "library_test.h"
#include "machine_load.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

using namespace std::chrono_literals;

// The field `name` of /proc/PID/status ("" when there is none).
std::string status_field(pid_t pid, const std::string &name)
{
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind(name + ":", 0) == 0) {
			return line.substr(line.find_first_not_of(" \t", name.size() + 1));
		}
	}
	return "";
}

// The children of this process, zombies included.
std::vector<pid_t> children()
{
	std::vector<pid_t> found;
	const std::string self = std::to_string(getpid());
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		const std::string name = entry.path().filename();
		if (name.find_first_not_of("0123456789") == std::string::npos &&
		    status_field(std::stoi(name), "PPid") == self) {
			found.push_back(std::stoi(name));
		}
	}
	return found;
}

// The engine this process started, waited for up to 2 s; -1 when there is
// none.
pid_t engine_pid()
{
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	do {
		for (const pid_t child : children()) {
			if (status_field(child, "Name") == "velmarith-engin") {
				return child;
			}
		}
		std::this_thread::sleep_for(5ms);
	} while (std::chrono::steady_clock::now() < deadline);
	return -1;
}

// Waits up to 2 s until `engine` is mid-speech: it has sent some samples.
bool wait_until_speaking(pid_t engine)
{
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	do {
		std::ifstream io("/proc/" + std::to_string(engine) + "/io");
		for (std::string line; std::getline(io, line);) {
			if (line.rfind("wchar:", 0) == 0 && std::stol(line.substr(6)) > 10000) {
				return true;
			}
		}
		std::this_thread::sleep_for(5ms);
	} while (std::chrono::steady_clock::now() < deadline);
	return false;
}

std::size_t entries_in(const std::string &folder)
{
	const std::filesystem::directory_iterator entries(folder);
	return std::size_t(std::distance(begin(entries), end(entries)));
}

// Each test starts with the library released and writing to a WAV file, and
// must leave nothing on standard error.
class EngineProcess : public LibraryTest {
protected:
	void SetUp() override
	{
		LibraryTest::SetUp();
		unsetenv("VELMARITH_ALSA_DEVICE");
		setenv("VELMARITH_OUTPUT", wav_.c_str(), 1);
	}

	// The sentence, whole, as this library writes it in a cycle of its own.
	std::string reference_speech()
	{
		setenv("VELMARITH_OUTPUT", (other_ / "reference.wav").c_str(), 1);
		EXPECT_EQ(InitSpeech(), VELMARITH_OK);
		EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
		EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
		setenv("VELMARITH_OUTPUT", wav_.c_str(), 1);
		return read_file(other_ / "reference.wav");
	}

	ScratchDir scratch_;
	ScratchDir other_;
	const std::string wav_ = scratch_ / "speech.wav";
};

TEST_F(EngineProcess, SpeaksInASandboxAndTheHostNeverMapsEspeakNg)
{
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);
	EXPECT_EQ(WaitUntilSpeechIsDone(200), VELMARITH_STILL_SPEAKING);

	for (const auto &task :
	     std::filesystem::directory_iterator("/proc/" + std::to_string(engine) + "/task")) {
		const pid_t thread = std::stoi(task.path().filename());
		EXPECT_EQ(status_field(thread, "Seccomp"), "2") << "thread " << thread;
		EXPECT_EQ(status_field(thread, "NoNewPrivs"), "1") << "thread " << thread;
	}
	const std::string maps = read_file("/proc/self/maps");
	EXPECT_EQ(maps.find("espeak"), std::string::npos);
	EXPECT_EQ(maps.find("libpulse"), std::string::npos);
	EXPECT_NE(read_file("/proc/" + std::to_string(engine) + "/maps").find("libespeak-ng"),
		  std::string::npos);
}

// The shared libraries `pid` maps, each by its name up to its major version
// (libc.so.6), prefixed with "engine folder/" when it is loaded from the
// folder of the engine's program.
std::set<std::string> mapped_libraries(pid_t pid)
{
	const std::string process = "/proc/" + std::to_string(pid);
	const std::string engine_folder =
		std::filesystem::read_symlink(process + "/exe").parent_path().string() + "/";
	std::set<std::string> libraries;
	std::istringstream maps(read_file(process + "/maps"));
	for (std::string line; std::getline(maps, line);) {
		const std::size_t path_at = line.find('/');
		const std::string path = path_at == std::string::npos ? "" : line.substr(path_at);
		const std::string name = std::filesystem::path(path).filename();
		const std::size_t so = name.find(".so");
		if (so == std::string::npos) {
			continue;
		}
		const std::size_t major_end = name.find('.', so + 4);
		const std::string library = name.substr(0, major_end);
		libraries.insert(path.rfind(engine_folder, 0) == 0 ? "engine folder/" + library
								   : library);
	}
	return libraries;
}

TEST_F(EngineProcess, MapsOnlyTheLibrariesSynthesisNeeds)
{
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);

	// eSpeak NG and what it links, but its audio library is the engine's
	// own silent one: no sound server's client, no ALSA.
	std::set<std::string> expected = {
		"ld-linux-x86-64.so.2",
		"libc.so.6",
		"libm.so.6",
		"libespeak-ng.so.1",
		"libsonic.so.0",
		"libseccomp.so.2",
		"engine folder/libpcaudio.so.0",
	};
	const std::set<std::string> mapped = mapped_libraries(engine);
	if (SANITIZED_BUILD) {
		// The sanitizers' runtimes, and the shared C++ runtime they keep.
		for (const std::string &library : mapped) {
			if (library.rfind("lib", 0) == 0 &&
			    (library.find("san.so") != std::string::npos ||
			     library.rfind("libstdc++", 0) == 0 ||
			     library.rfind("libgcc_s", 0) == 0)) {
				expected.insert(library);
			}
		}
	}
	EXPECT_EQ(mapped, expected);
}

TEST_F(EngineProcess, StartsWithOnlyItsSocketNullStreamsAndAnEnvironmentOfItsOwn)
{
	// A descriptor and a variable of the host's that the engine is not to
	// get.
	const int inheritable = open("/dev/zero", O_RDONLY);
	ASSERT_GE(inheritable, 0);
	setenv("VELMARITH_HOSTS_OWN", "secret", 1);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	const pid_t engine = engine_pid();
	close(inheritable);
	unsetenv("VELMARITH_HOSTS_OWN");
	ASSERT_GT(engine, 0);

	const std::string process = "/proc/" + std::to_string(engine);
	EXPECT_EQ(folder_entries(process + "/fd"), (std::vector<std::string>{"0", "1", "2", "3"}));
	for (const char *stream : {"/fd/0", "/fd/1", "/fd/2"}) {
		EXPECT_EQ(std::filesystem::read_symlink(process + stream), "/dev/null") << stream;
	}
	EXPECT_EQ(std::filesystem::read_symlink(process + "/fd/3").string().rfind("socket:", 0),
		  0U);
	EXPECT_EQ(read_file(process + "/environ").find("VELMARITH_HOSTS_OWN"), std::string::npos);
	// A session of its own: a terminal's ^C for the host does not reach it.
	EXPECT_EQ(getsid(engine), engine);
}

// What happens to the engine mid-speech.
struct EngineFault {
	const char *name;
	int signal_number;
	int wait_ms; // long enough for the library to notice
};

class EngineFaultDuringSpeech : public EngineProcess,
				public ::testing::WithParamInterface<EngineFault> {};

TEST_P(EngineFaultDuringSpeech, EndsTheSpeechWithAStatusAndTheNextSpeechIsWhole)
{
	const std::string reference = reference_speech();
	std::ofstream(wav_) << "the old file";
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);
	ASSERT_TRUE(wait_until_speaking(engine));

	ASSERT_EQ(kill(engine, GetParam().signal_number), 0);
	EXPECT_EQ(WaitUntilSpeechIsDone(GetParam().wait_ms), VELMARITH_ERROR_SYNTHESIS);
	EXPECT_EQ(read_file(wav_), "the old file");
	EXPECT_EQ(children(), std::vector<pid_t>{}) << "the failed engine is left";

	// The same session goes on, with a new engine.
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_TRUE(read_file(wav_) == reference) << "the next speech is not whole";
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

INSTANTIATE_TEST_SUITE_P(Faults, EngineFaultDuringSpeech,
			 ::testing::Values(EngineFault{"Killed", SIGKILL, 1000},
					   EngineFault{"Crashed", SIGSEGV, 1000},
					   EngineFault{"Aborted", SIGABRT, 1000},
					   // Silent past the 2 s bound.
					   EngineFault{"Stopped", SIGSTOP, 4000}),
			 [](const ::testing::TestParamInfo<EngineFault> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(EngineProcess, AnEngineThatEndedBetweenSpeechesIsReplacedUnnoticed)
{
	const std::string reference = reference_speech();
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);
	ASSERT_EQ(kill(engine, SIGKILL), 0);
	std::this_thread::sleep_for(100ms);

	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_TRUE(read_file(wav_) == reference) << "the speech is not whole";
}

// A host that does something unusual, in a process of its own: `prepare`
// before the library starts, `after_init` right after InitSpeech. Each
// returns false when the host could not do it.
struct UnusualHost {
	const char *name;
	bool (*prepare)();
	bool (*after_init)();
};

bool nothing()
{
	return true;
}

bool close_standard_descriptors()
{
	return close(0) == 0 && close(1) == 0 && close(2) == 0;
}

bool ignore_sigchld()
{
	return signal(SIGCHLD, SIG_IGN) != SIG_ERR;
}

void reap_every_child(int /*signal_number*/)
{
	const int saved = errno;
	while (waitpid(-1, nullptr, WNOHANG) > 0) {
	}
	errno = saved;
}

bool reap_children_on_sigchld()
{
	struct sigaction action = {};
	action.sa_handler = reap_every_child;
	action.sa_flags = SA_RESTART;
	return sigaction(SIGCHLD, &action, nullptr) == 0;
}

// Blocks SIGINT and takes it with sigwait, as a host that handles ^C in a
// thread of its own does: no thread of the library's may take it first.
bool block_and_wait_for_sigint()
{
	sigset_t interrupt;
	sigemptyset(&interrupt);
	sigaddset(&interrupt, SIGINT);
	int taken = 0;
	return pthread_sigmask(SIG_BLOCK, &interrupt, nullptr) == 0 &&
	       kill(getpid(), SIGINT) == 0 && sigwait(&interrupt, &taken) == 0 && taken == SIGINT;
}

class UnusualHostRun : public EngineProcess, public ::testing::WithParamInterface<UnusualHost> {};

TEST_P(UnusualHostRun, SpeaksSurvivesAFaultAndSpeaksAgain)
{
#ifdef __SANITIZE_THREAD__
	GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in the child of a "
			"threaded process";
#endif
	const std::string reference = reference_speech();
	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// Each step's number is the exit status that tells it failed.
		int step = 1;
		const auto check = [&step](bool passed) {
			if (!passed) {
				_exit(step);
			}
			++step;
		};
		check(GetParam().prepare());
		check(InitSpeech() == VELMARITH_OK);
		check(GetParam().after_init());
		check(SpeakText(long_text().c_str()) == VELMARITH_OK);
		const pid_t engine = engine_pid();
		check(engine > 0 && wait_until_speaking(engine) && kill(engine, SIGKILL) == 0);
		check(WaitUntilSpeechIsDone(2000) == VELMARITH_ERROR_SYNTHESIS);
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
		check(CleanupSpeech() == VELMARITH_OK);
		check(InitSpeech() == VELMARITH_OK && CleanupSpeech() == VELMARITH_OK);
		_exit(0);
	}
	EXPECT_EQ(exit_status_within(child, 30s), 0);
	EXPECT_TRUE(read_file(wav_) == reference) << "the speech is not whole";
}

INSTANTIATE_TEST_SUITE_P(Hosts, UnusualHostRun,
			 ::testing::Values(UnusualHost{"StandardDescriptorsClosed",
						       close_standard_descriptors, nothing},
					   UnusualHost{"SigchldIgnored", ignore_sigchld, nothing},
					   UnusualHost{"EveryChildReapedOnSigchld",
						       reap_children_on_sigchld, nothing},
					   UnusualHost{"SigintBlockedAfterInitAndWaitedFor",
						       nothing, block_and_wait_for_sigint}),
			 [](const ::testing::TestParamInfo<UnusualHost> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(EngineProcess, AHostThatDropsItsUserMidCycleGetsStatusesAndEndsWithItsEngine)
{
#ifdef __SANITIZE_THREAD__
	GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in the child of a "
			"threaded process";
#endif
	if (geteuid() != 0) {
		GTEST_SKIP() << "dropping to another user takes root";
	}
	// A folder the host may still add to once it has dropped its user.
	ASSERT_EQ(chmod(scratch_.path().c_str(), 0777), 0);
	// Orphans come to this process, which can then tell when they end.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int engine_of_child[2];
	ASSERT_EQ(pipe2(engine_of_child, O_CLOEXEC), 0);
	const pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		int step = 1;
		const auto check = [&step](bool passed) {
			if (!passed) {
				_exit(step);
			}
			++step;
		};
		// As a daemon does once it is set up: the engine started as root,
		// which this process may signal no more.
		check(InitSpeech() == VELMARITH_OK);
		const pid_t root_engine = engine_pid();
		check(root_engine > 0);
		check(setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0);
		// The file made as root cannot be named now: the speech says so.
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_ERROR_OUTPUT_WRITE);
		// That speech had an engine of the host's new user, and root's
		// is gone, ended through its socket.
		check(kill(root_engine, 0) != 0 && errno == ESRCH);
		check(SpeakText(long_text().c_str()) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(300) == VELMARITH_STILL_SPEAKING);
		pid_t engine = engine_pid();
		check(engine > 0 && status_field(engine, "Uid").rfind("65534", 0) == 0 &&
		      write(engine_of_child[1], &engine, sizeof engine) == ssize_t(sizeof engine));
		// Returning from main mid-speech: the library ends its speech as
		// it is unloaded.
		std::exit(0);
	}
	close(engine_of_child[1]);
	pid_t engine = -1;
	EXPECT_EQ(read(engine_of_child[0], &engine, sizeof engine), ssize_t(sizeof engine));
	close(engine_of_child[0]);

	EXPECT_EQ(exit_status_within(host, 5s), 0);
	ASSERT_GT(engine, 0);
	EXPECT_NE(exit_status_within(engine, 1000ms), -1) << "the engine outlived its host";
	prctl(PR_SET_CHILD_SUBREAPER, 0);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{}) << "a speech reached the folder";
}

// What the host does beside a call that waits: none of it may wait for that
// call.
const std::vector<std::pair<const char *, std::function<void()>>> calls_beside = {
	{"WaitUntilSpeechIsDone(0)", [] { WaitUntilSpeechIsDone(0); }},
	{"fork",
	 [] {
		 const pid_t child = fork();
		 if (child == 0) {
			 _exit(0);
		 }
		 waitpid(child, nullptr, 0);
	 }},
};

TEST_F(EngineProcess, NoCallWaitsWhileInitWaitsForAnOutput)
{
	// A FIFO without a reader: InitSpeech waits 2 s for one.
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	setenv("VELMARITH_OUTPUT", fifo.c_str(), 1);
	int init_status = -1;
	const MachineLoad load;
	using Clock = std::chrono::steady_clock;
	const auto started = Clock::now();
	std::thread init([&init_status] { init_status = InitSpeech(); });
	std::this_thread::sleep_for(300ms);

	auto calls = calls_beside;
	calls.emplace_back("CleanupSpeech",
			   [] { EXPECT_EQ(CleanupSpeech(), VELMARITH_ERROR_BUSY); });
	calls.emplace_back("SpeakText",
			   [] { EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED); });
	std::vector<std::pair<Clock::time_point, Clock::time_point>> times;
	for (const auto &named_call : calls) {
		const auto before = Clock::now();
		named_call.second();
		times.emplace_back(before, Clock::now());
	}
	init.join();
	const auto init_ended = Clock::now();
	EXPECT_EQ(init_status, VELMARITH_ERROR_OUTPUT_FILE);
	// A call that waited for InitSpeech would take as long as what was left
	// of its wait: however busy the machine, one that did not takes a small
	// part of that.
	for (std::size_t i = 0; i < calls.size(); ++i) {
		const auto [before, after] = times[i];
		EXPECT_LT(after - before, (init_ended - before) / 2)
			<< calls[i].first << " took "
			<< std::chrono::duration_cast<std::chrono::milliseconds>(after - before)
				   .count()
			<< " ms of InitSpeech's last "
			<< std::chrono::duration_cast<std::chrono::milliseconds>(init_ended -
										 before)
				   .count()
			<< " ms";
	}
	EXPECT_LT(init_ended - started, 2000ms + 600ms * load.slowdown()) << "the bounds added up";
}

TEST_F(EngineProcess, NoCallWaitsWhileALargeTextIsHandedOver)
{
	const std::string large = sentence_repeated((50 << 20) / int(sizeof sentence));
	// Held halfway through SpeakText's copy of it.
	FrozenText text(large, large.size() / 2);
	if (!text.unavailable().empty()) {
		GTEST_SKIP() << text.unavailable();
	}
	const MachineLoad load;
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	int spoken = -1;
	std::thread speaker([&] { spoken = SpeakText(text.c_str()); });
	ASSERT_TRUE(text.wait_until_reached(5s)) << "SpeakText never read the text";
	for (const auto &[name, call] : calls_beside) {
		EXPECT_TRUE(returns_while_held(text, call, 5s))
			<< name << " waited for SpeakText's copy of the text";
	}
	text.let_go();
	speaker.join();
	ASSERT_EQ(spoken, VELMARITH_OK);

	// While the speech sends it to the engine.
	auto before = std::chrono::steady_clock::now();
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms + 50ms * load.slowdown())
		<< "CleanupSpeech";
	before = std::chrono::steady_clock::now();
	EXPECT_EQ(InitSpeech(), VELMARITH_OK) << "the speaking thread was left behind";
	EXPECT_LT(std::chrono::steady_clock::now() - before, 1s * load.slowdown()) << "InitSpeech";
}

TEST_F(EngineProcess, CyclesLeaveNoDescriptorThreadOrProcessBehind)
{
	// The first cycle sets up what stays for the process's life.
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText("Go."), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	ASSERT_EQ(CleanupSpeech(), VELMARITH_OK);
	const std::size_t descriptors = entries_in("/proc/self/fd");
	const std::size_t threads = entries_in("/proc/self/task");

	for (int cycle = 0; cycle < 200; ++cycle) {
		ASSERT_EQ(InitSpeech(), VELMARITH_OK) << "cycle " << cycle;
		if (cycle % 4 == 0) {
			ASSERT_EQ(SpeakText("Go."), VELMARITH_OK);
			ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
		}
		ASSERT_EQ(CleanupSpeech(), VELMARITH_OK);
	}

	EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
	EXPECT_EQ(entries_in("/proc/self/task"), threads);
	EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A host killed mid-speech, alone or with a child it forked after
// InitSpeech that lives on: the child holds no copy of the engine's socket.
class KilledHost : public EngineProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(KilledHost, TakesItsEngineWithItWithinASecond)
{
#ifdef __SANITIZE_THREAD__
	GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in the child of a "
			"threaded process";
#endif
	// Orphans come to this process, which can then tell when they end.
	ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	int pids_of_child[2];
	ASSERT_EQ(pipe2(pids_of_child, O_CLOEXEC), 0);
	const pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		pid_t pids[2] = {-1, -1}; // the engine, the host's child
		if (InitSpeech() == VELMARITH_OK) {
			pids[1] = GetParam() ? fork() : 0;
			while (pids[1] == 0 && GetParam()) {
				pause();
			}
			if (SpeakText(long_text().c_str()) == VELMARITH_OK) {
				pids[0] = engine_pid();
			}
		}
		if (write(pids_of_child[1], pids, sizeof pids) == ssize_t(sizeof pids)) {
			pause();
		}
		_exit(0);
	}
	close(pids_of_child[1]);
	pid_t pids[2] = {-1, -1};
	EXPECT_EQ(read(pids_of_child[0], pids, sizeof pids), ssize_t(sizeof pids));
	close(pids_of_child[0]);
	std::this_thread::sleep_for(200ms);
	kill(host, SIGKILL);
	waitpid(host, nullptr, 0);

	EXPECT_GT(pids[0], 0);
	if (pids[0] > 0) {
		EXPECT_NE(exit_status_within(pids[0], 1000ms), -1)
			<< "the engine outlived its host";
	}
	if (pids[1] > 0) {
		kill(pids[1], SIGKILL);
		waitpid(pids[1], nullptr, 0);
	}
	prctl(PR_SET_CHILD_SUBREAPER, 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, KilledHost, ::testing::Bool(),
			 [](const ::testing::TestParamInfo<bool> &row) {
				 return std::string(row.param ? "WithAChildForkedAfterInit"
							      : "Alone");
			 });

} // namespace
