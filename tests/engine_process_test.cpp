// SPDX-License-Identifier: MIT
// The speech library's engine process, seen from the host: what the engine
// may do, what happens to a speech when it fails, and how it lives beside
// hosts that do unusual things with signals, descriptors and processes.

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/syscall.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_client/looking.h"
#include "engine_client/pidfd.h"
#include "child_steps.h"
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

// The bytes `engine` has written so far (-1 when it cannot be read).
long written_by(pid_t engine)
{
	std::ifstream io("/proc/" + std::to_string(engine) + "/io");
	for (std::string line; std::getline(io, line);) {
		if (line.rfind("wchar:", 0) == 0) {
			return std::stol(line.substr(6));
		}
	}
	return -1;
}

// Waits up to 2 s until `engine` is mid-speech: it has sent some samples
// since this was called, so that an engine that spoke an earlier speech is
// not taken for one speaking now.
bool wait_until_speaking(pid_t engine)
{
	const long before = written_by(engine);
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	do {
		if (before >= 0 && written_by(engine) > before + 10000) {
			return true;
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

// This process's threads once the ones that end on their own have ended: an
// earlier test's large text, say, may still be being freed by its thread.
// Waits until only the test's own thread is left, for at most 10 s.
std::size_t settled_threads()
{
	const auto deadline = std::chrono::steady_clock::now() + 10s;
	while (entries_in("/proc/self/task") > 1 && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(10ms);
	}
	return entries_in("/proc/self/task");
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

// libasound (with libm), libacl and libattr are loaded only for the outputs
// that need them: a host that writes WAV files, replacing one of them, maps
// none.
TEST_F(EngineProcess, AWavHostMapsNoAudioNorAclLibrary)
{
	for (int speech = 0; speech < 2; ++speech) {
		ASSERT_EQ(InitSpeech(), VELMARITH_OK);
		ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
		EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	}
	const std::string maps = read_file("/proc/self/maps");
	for (const char *library : {"libasound", "libacl", "libattr"}) {
		EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
	}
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

// Keeps the interpreter that the first object, the program itself, names
// (its PT_INTERP), and stops there.
int keep_interpreter(dl_phdr_info *info, std::size_t, void *found)
{
	for (int header = 0; header < info->dlpi_phnum; ++header) {
		const ElfW(Phdr) &entry = info->dlpi_phdr[header];
		if (entry.p_type == PT_INTERP) {
			// The name, where the loader put the program's headers.
			const ElfW(Addr) name = info->dlpi_addr + entry.p_vaddr;
			// NOLINTNEXTLINE(performance-no-int-to-ptr)
			*static_cast<std::string *>(found) = reinterpret_cast<const char *>(name);
		}
	}
	return 1;
}

// The file name of this program's loader: the engine is built for the same
// architecture, and so has the same one.
std::string loader_name()
{
	std::string interpreter;
	dl_iterate_phdr(keep_interpreter, &interpreter);
	return std::filesystem::path(interpreter).filename();
}

TEST_F(EngineProcess, MapsOnlyTheLibrariesSynthesisNeeds)
{
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);

	// eSpeak NG and what it links, but its audio library is the engine's
	// own silent one: no sound server's client, no ALSA, and no libseccomp
	// (its filter is made at build time).
	std::set<std::string> expected = {
		loader_name(),       "libc.so.6",     "libm.so.6",
		"libespeak-ng.so.1", "libsonic.so.0", "engine folder/libpcaudio.so.0",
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

// Whether what waits in `fifo` stops growing (its writer blocked, the FIFO
// as full as its writes can make it), waited for up to 5 s.
bool stops_filling_within_5s(int fifo)
{
	const auto deadline = std::chrono::steady_clock::now() + 5s;
	int before = -1;
	int waiting = 0;
	while (ioctl(fifo, FIONREAD, &waiting) == 0 && (waiting == 0 || waiting != before) &&
	       std::chrono::steady_clock::now() < deadline) {
		before = waiting;
		std::this_thread::sleep_for(200ms);
	}
	return waiting > 0 && waiting == before;
}

// Reads `fifo` (non-blocking) until `stop`.
void drain(int fifo, const std::atomic<bool> &stop)
{
	char block[1 << 16];
	while (!stop) {
		if (read(fifo, block, sizeof block) <= 0) {
			std::this_thread::sleep_for(1ms);
		}
	}
}

// Has the library play on ALSA's "file" plugin, which writes into `file`.
void play_into(const std::string &file)
{
	unsetenv("VELMARITH_OUTPUT");
	setenv("VELMARITH_ALSA_DEVICE", ("file:FILE=" + file + ",FORMAT=raw").c_str(), 1);
}

// Why ALSA's "file" plugin cannot be had here ("" when it can): a machine
// without ALSA's configuration (the emulated arm64 one) has no plugins. The
// library is left released, playing into /dev/null.
std::string why_no_alsa_file_device()
{
	play_into("/dev/null");
	const int started = InitSpeech();
	CleanupSpeech();
	return started == VELMARITH_ERROR_AUDIO_DEVICE
		       ? "ALSA's file plugin cannot be opened here (no ALSA configuration)"
		       : "";
}

// While CleanupSpeech waits for a speech stuck in its device to end, a wait
// on another thread waits for that speech too: it returns that speech's
// outcome (cancelled: VELMARITH_OK), not the failed one's before it.
TEST_F(EngineProcess, AWaitWhileCleanupCancelsASpeechIsForThatSpeech)
{
	const std::string why_not = why_no_alsa_file_device();
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	// ALSA's "file" plugin writes into a FIFO, blocking inside the write
	// whatever the device's mode while the FIFO is full.
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	play_into(fifo);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	{
		std::atomic<bool> stop{false};
		std::thread drained([&] { drain(reader, stop); });
		EXPECT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
		const pid_t engine = engine_pid();
		EXPECT_TRUE(engine > 0 && wait_until_speaking(engine) &&
			    kill(engine, SIGKILL) == 0);
		EXPECT_EQ(WaitUntilSpeechIsDone(1000), VELMARITH_ERROR_SYNTHESIS);
		stop = true;
		drained.join();
	}
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	ASSERT_TRUE(stops_filling_within_5s(reader));

	// The device is let go well within CleanupSpeech's 100 ms, and the
	// wait starts before that.
	std::atomic<bool> stop{false};
	int waited = -1;
	std::thread waiter([&waited] {
		std::this_thread::sleep_for(10ms);
		waited = WaitUntilSpeechIsDone(10000);
	});
	std::thread let_go([&] {
		std::this_thread::sleep_for(30ms);
		drain(reader, stop);
	});
	const auto before = std::chrono::steady_clock::now();
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	const auto took = std::chrono::steady_clock::now() - before;
	waiter.join();
	stop = true;
	let_go.join();
	close(reader);
	if (took >= 100ms) {
		GTEST_SKIP() << "the machine was too busy to let the device go within "
				"CleanupSpeech's bound";
	}
	EXPECT_EQ(waited, VELMARITH_OK);
}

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
		Steps check;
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

// Why a test cannot have its host drop to another user mid-cycle here (""
// when it can).
std::string why_no_user_can_be_dropped()
{
#ifdef __SANITIZE_THREAD__
	return "ThreadSanitizer cannot follow threads started in the child of a threaded process";
#else
	return geteuid() == 0 ? "" : "dropping to another user takes root";
#endif
}

TEST_F(EngineProcess, AHostThatDropsItsUserMidCycleGetsStatusesAndEndsWithItsEngine)
{
	const std::string why_not = why_no_user_can_be_dropped();
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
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
		Steps check;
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
		check(engine > 0 && status_field(engine, "Uid").rfind("65534", 0) == 0);
		// Cancelled mid-speech, within CleanupSpeech's bound, and the next
		// cycle may start at once.
		const MachineLoad load;
		const auto before = std::chrono::steady_clock::now();
		check(CleanupSpeech() == VELMARITH_OK);
		check(std::chrono::steady_clock::now() - before < 100ms + 50ms * load.slowdown());
		check(InitSpeech() == VELMARITH_OK);
		check(SpeakText(long_text().c_str()) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(300) == VELMARITH_STILL_SPEAKING);
		const auto gone = std::chrono::steady_clock::now() + 1s;
		while (kill(engine, 0) == 0 && std::chrono::steady_clock::now() < gone) {
			std::this_thread::sleep_for(5ms);
		}
		engine = engine_pid();
		check(engine > 0 &&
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

// The host drops its user mid-speech, so that the engine, started under the
// old one, can no longer be killed: CleanupSpeech still cancels the speech
// within its bound, its thread ends rather than speaking on, and the engine
// ends through its socket.
TEST_F(EngineProcess, AHostThatDropsItsUserMidSpeechStillCancelsIt)
{
	const std::string why_not = why_no_user_can_be_dropped();
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	// A folder the host may still add to once it has dropped its user.
	ASSERT_EQ(chmod(scratch_.path().c_str(), 0777), 0);
	const int failed_step = in_child(
		[](Steps &check) {
			check(InitSpeech() == VELMARITH_OK);
			check(SpeakText(long_text().c_str()) == VELMARITH_OK);
			const pid_t root_engine = engine_pid();
			check(root_engine > 0 && wait_until_speaking(root_engine));
			// Named while it is this process's unreaped child.
			const int engine_fd = int(pidfd_open(root_engine, 0));
			check(engine_fd >= 0);
			check(setgroups(0, nullptr) == 0 && setgid(65534) == 0 &&
			      setuid(65534) == 0);
			check(kill(root_engine, 0) != 0);
			const MachineLoad load;
			const auto before = std::chrono::steady_clock::now();
			check(CleanupSpeech() == VELMARITH_OK);
			check(std::chrono::steady_clock::now() - before <
			      100ms + 50ms * load.slowdown());
			// The next cycle may start at once, and the speech's thread
			// has stopped reading the engine's samples: the engine ends
			// through its socket rather than speaking on.
			check(InitSpeech() == VELMARITH_OK);
			pollfd ended{engine_fd, POLLIN, 0};
			check(poll(&ended, 1, 1000) == 1);
			check(CleanupSpeech() == VELMARITH_OK);
			_exit(0);
		},
		10s);
	EXPECT_EQ(failed_step, 0);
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
	calls.emplace_back("InitSpeech", [] { EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_BUSY); });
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
	const std::size_t threads = settled_threads();

	for (int cycle = 0; cycle < 200; ++cycle) {
		ASSERT_EQ(InitSpeech(), VELMARITH_OK) << "cycle " << cycle;
		if (cycle % 4 == 0) {
			ASSERT_EQ(SpeakText("Go."), VELMARITH_OK);
			ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
		}
		ASSERT_EQ(CleanupSpeech(), VELMARITH_OK);
	}

	EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
	EXPECT_EQ(settled_threads(), threads);
	EXPECT_EQ(children(), std::vector<pid_t>{});
}

// A speech stuck in its device (ALSA's "file" plugin writing into a FIFO
// that nothing reads): CleanupSpeech leaves the speaking thread behind, but
// not its engine, which ends within CleanupSpeech's bound while the thread
// is still stuck.
TEST_F(EngineProcess, CleanupEndsTheEngineOfASpeechLeftStuckInItsDevice)
{
	const std::string why_not = why_no_alsa_file_device();
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	const std::string fifo = other_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	play_into(fifo);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(300), VELMARITH_STILL_SPEAKING);
	// Named while it is this process's child and unreaped, so that its
	// number cannot have gone to another process.
	const pid_t engine = engine_pid();
	ASSERT_GT(engine, 0);
	const int engine_fd = int(pidfd_open(engine, 0));
	ASSERT_GE(engine_fd, 0);

	const MachineLoad load;
	const auto before = std::chrono::steady_clock::now();
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	pollfd ended{engine_fd, POLLIN, 0};
	EXPECT_EQ(poll(&ended, 1, int((100ms + 50ms * load.slowdown()).count())), 1)
		<< "the engine outlived CleanupSpeech";
	EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms + 50ms * load.slowdown());
	// The thread is still stuck in the device, and holds it.
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_BUSY);
	close(engine_fd);

	close(reader);
	unsetenv("VELMARITH_ALSA_DEVICE");
	setenv("VELMARITH_OUTPUT", wav_.c_str(), 1);
	int status = VELMARITH_ERROR_BUSY;
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	while (status == VELMARITH_ERROR_BUSY && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(10ms);
		status = InitSpeech();
	}
	EXPECT_EQ(status, VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

// Whether `pid` is a process that has not ended.
bool alive(pid_t pid)
{
	const std::string state = status_field(pid, "State");
	return !state.empty() && state[0] != 'Z' && state[0] != 'X';
}

// Why a test cannot hand out numbers in a PID namespace of its own here (""
// where it can).
std::string numbered_namespace_refusal()
{
#ifdef __SANITIZE_THREAD__
	const bool thread_sanitizer = true;
#else
	const bool thread_sanitizer = false;
#endif
	if (thread_sanitizer) {
		return "ThreadSanitizer cannot follow threads started in the child of a threaded "
		       "process";
	}
	return geteuid() != 0 ? "a PID namespace with a number of the test's choosing takes root"
			      : "";
}

// A host that reaps every child as it ends (or ignores SIGCHLD) lets its
// engine be collected, and a process it starts later may get the engine's
// old number: the library names its engine by a pidfd, never by that number.
// In a PID namespace of the test's own, where ns_last_pid hands the next
// process the number at once, beside a sentinel that any signal to the
// namespace at large (kill(-1)) would end too.
TEST_F(EngineProcess, AHostsProcessWithItsEnginesOldNumberIsNeverSignalled)
{
	const std::string refusal = numbered_namespace_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	const pid_t namespace_holder = fork();
	ASSERT_GE(namespace_holder, 0);
	if (namespace_holder == 0) {
		// Step numbers from 100: the namespace's own set-up.
		if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) {
			_exit(100);
		}
		const pid_t first = fork();
		if (first != 0) {
			_exit(first < 0 ? 101 : exit_status_within(first, 30s));
		}
		// The namespace's first process: its own /proc, then the sentinel
		// and the host.
		if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
		    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
			    0) {
			_exit(102);
		}
		const pid_t sentinel = fork();
		if (sentinel == 0) {
			for (;;) {
				pause();
			}
		}
		const int host = in_child(
			[](Steps &check) {
				check(reap_children_on_sigchld());
				const auto kill_and_take_its_number = [&check](pid_t engine) {
					check(engine > 0 && kill(engine, SIGKILL) == 0);
					const auto deadline = std::chrono::steady_clock::now() + 2s;
					while (kill(engine, 0) == 0 &&
					       std::chrono::steady_clock::now() < deadline) {
						std::this_thread::sleep_for(1ms);
					}
					// Reaped by the host's handler: the number is free.
					check(kill(engine, 0) != 0 && errno == ESRCH);
					// A thread of the library's may take the number first:
					// it is free again once the thread has ended.
					pid_t worker = -1;
					for (int attempt = 0; attempt < 500 && worker != engine;
					     ++attempt) {
						if (worker > 0) {
							kill(worker, SIGKILL);
							std::this_thread::sleep_for(10ms);
						}
						std::ofstream last_pid(
							"/proc/sys/kernel/ns_last_pid");
						last_pid << engine - 1 << std::flush;
						worker = fork();
						if (worker == 0) {
							for (;;) {
								pause();
							}
						}
					}
					check(worker == engine);
					return worker;
				};
				// An idle engine, then one that failed mid-speech.
				check(InitSpeech() == VELMARITH_OK);
				const pid_t idle_worker = kill_and_take_its_number(engine_pid());
				check(SpeakText(sentence) == VELMARITH_OK);
				check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
				check(SpeakText(long_text().c_str()) == VELMARITH_OK);
				const pid_t engine = engine_pid();
				check(engine > 0 && engine != idle_worker &&
				      wait_until_speaking(engine));
				const pid_t speaking_worker = kill_and_take_its_number(engine);
				check(WaitUntilSpeechIsDone(2000) == VELMARITH_ERROR_SYNTHESIS);
				check(CleanupSpeech() == VELMARITH_OK);
				check(alive(idle_worker) && alive(speaking_worker));
				kill(idle_worker, SIGKILL);
				kill(speaking_worker, SIGKILL);
			},
			25s);
		const bool sentinel_alive = alive(sentinel);
		kill(sentinel, SIGKILL);
		_exit(host != 0 ? host : sentinel_alive ? 0 : 103);
	}
	const int status = exit_status_within(namespace_holder, 40s);
	if (status == 100 || status == 102) {
		GTEST_SKIP() << "no PID and mount namespace of the test's own can be had here";
	}
	EXPECT_NE(status, 103) << "a process beside the host was signalled";
	EXPECT_EQ(status, 0) << "the step that failed";
}

[[noreturn]] void pause_forever()
{
	for (;;) {
		pause();
	}
}

[[noreturn]] void spin_forever()
{
	for (volatile unsigned long turns = 0;; turns = turns + 1) {
	}
}

// The number /proc gives the process it knows as `pid` in the PID namespace
// that process was made in: the last of its NSpid numbers (-1 when none).
pid_t number_in_its_namespace(pid_t pid)
{
	std::istringstream numbers(status_field(pid, "NSpid"));
	pid_t number = -1;
	for (pid_t next = 0; numbers >> next;) {
		number = next;
	}
	return number;
}

// The engine among this process's children, by the number this /proc gives
// it, whatever namespace this /proc is of, waited for up to 2 s; -1 when
// there is none.
pid_t engine_in_proc()
{
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	do {
		for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
			std::istringstream children(read_file(task.path() / "children"));
			for (pid_t child = 0; children >> child;) {
				if (status_field(child, "Name") == "velmarith-engin") {
					return child;
				}
			}
		}
		std::this_thread::sleep_for(5ms);
	} while (std::chrono::steady_clock::now() < deadline);
	return -1;
}

// A host in a PID namespace of its own that keeps an outer namespace's /proc
// (as some containers do): there its engine has another number than the one
// the host knows, and another process may have that one. The library finds
// its engine's entry through its pidfd: stopped mid-speech, it is judged
// stuck within its bound, beside a busy process of the outer namespace at
// the number the host knows. The test's own process makes that one.
TEST_F(EngineProcess, AnEngineSeenInAnOuterNamespacesProcIsJudgedByItsOwnEntry)
{
	const std::string refusal = numbered_namespace_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	int request[2] = {-1, -1};
	int reply[2] = {-1, -1};
	ASSERT_TRUE(pipe2(request, O_CLOEXEC) == 0 && pipe2(reply, O_CLOEXEC) == 0);
	const pid_t holder = fork();
	ASSERT_GE(holder, 0);
	if (holder == 0) {
		// Step numbers from 100: the namespace's own set-up.
		if (unshare(CLONE_NEWPID) != 0) {
			_exit(100);
		}
		const pid_t first = fork();
		if (first != 0) {
			_exit(first < 0 ? 101 : exit_status_within(first, 30s));
		}
		// The namespace's first process, the host, with the outer /proc.
		// Its engine takes a number far from those the outer namespace
		// has given.
		Steps check;
		std::ofstream("/proc/sys/kernel/ns_last_pid") << 19999 << std::flush;
		check(InitSpeech() == VELMARITH_OK);
		const pid_t seen = engine_in_proc();
		const pid_t engine = number_in_its_namespace(seen);
		check(seen > 0 && engine > 0 && engine != seen);
		check(write(request[1], &engine, sizeof engine) == sizeof engine);
		pid_t busy = -1;
		check(read(reply[0], &busy, sizeof busy) == sizeof busy && busy == engine);
		check(SpeakText(long_text().c_str()) == VELMARITH_OK);
		check(wait_until_speaking(seen));
		check(kill(engine, SIGSTOP) == 0);
		const MachineLoad load;
		const auto before = std::chrono::steady_clock::now();
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_ERROR_SYNTHESIS);
		check(std::chrono::steady_clock::now() - before < 2000ms + 500ms * load.slowdown());
		check(CleanupSpeech() == VELMARITH_OK);
		_exit(0);
	}
	close(request[1]);
	close(reply[0]);
	// The busy process, at the engine's number in the host's namespace.
	pid_t engine = -1;
	pid_t busy = -1;
	if (read(request[0], &engine, sizeof engine) == sizeof engine && engine > 1) {
		for (int attempt = 0; attempt < 50 && busy != engine; ++attempt) {
			if (busy > 0) {
				kill(busy, SIGKILL);
				waitpid(busy, nullptr, 0);
			}
			std::ofstream("/proc/sys/kernel/ns_last_pid") << engine - 1 << std::flush;
			busy = fork();
			if (busy == 0) {
				alarm(30);
				spin_forever();
			}
		}
		write(reply[1], &busy, sizeof busy);
	}
	close(request[0]);
	close(reply[1]);
	const int status = exit_status_within(holder, 40s);
	if (busy > 0) {
		kill(busy, SIGKILL);
		waitpid(busy, nullptr, 0);
	}
	if (status == 100) {
		GTEST_SKIP() << "no PID namespace of the test's own can be had here";
	}
	EXPECT_EQ(status, 0) << "the step that failed";
}

// A control group of the test's own in the hierarchy that holds
// `controller` ("freezer" or "cpu"), the unified one or that controller's
// own, removed (its processes thawed and moved out) when this goes. `made()`
// is false where none can be made.
class ControlGroup {
public:
	explicit ControlGroup(const std::string &controller) : controller_(controller)
	{
		std::string unified;
		std::ifstream mounts("/proc/self/mountinfo");
		for (std::string line; std::getline(mounts, line);) {
			std::istringstream fields(line);
			std::vector<std::string> words;
			for (std::string word; fields >> word;) {
				words.push_back(word);
			}
			const auto dash = std::find(words.begin(), words.end(), "-");
			if (words.size() < 5 || dash == words.end() ||
			    dash + 3 >= words.end() + 1) {
				continue;
			}
			const std::string &type = *(dash + 1);
			const std::string &options = *(dash + 3);
			if (type == "cgroup2") {
				unified = words[4];
			} else if (type == "cgroup" &&
				   ("," + options + ",").find("," + controller + ",") !=
					   std::string::npos) {
				root_ = words[4];
			}
		}
		if (root_.empty() && !unified.empty() &&
		    (controller == "freezer" ||
		     read_file(unified + "/cgroup.subtree_control").find(controller) !=
			     std::string::npos)) {
			root_ = unified;
			unified_ = true;
		}
		if (root_.empty()) {
			return;
		}
		// Tests that run at once, each in a PID namespace of its own, may
		// have the same number.
		path_ = root_ + "/velmarith-test-" + std::to_string(getpid()) + "-" +
			std::to_string(std::random_device{}());
		if (mkdir(path_.c_str(), 0755) != 0) {
			path_.clear();
		}
	}
	~ControlGroup()
	{
		if (path_.empty()) {
			return;
		}
		if (controller_ == "freezer") {
			freeze(false);
		}
		// What is left in it (an engine being reaped) goes back to the
		// root.
		const auto deadline = std::chrono::steady_clock::now() + 2s;
		while (rmdir(path_.c_str()) != 0 && errno == EBUSY &&
		       std::chrono::steady_clock::now() < deadline) {
			std::istringstream pids(read_file(path_ + "/cgroup.procs"));
			for (std::string pid; pids >> pid;) {
				write(root_ + "/cgroup.procs", pid);
			}
			std::this_thread::sleep_for(10ms);
		}
	}
	ControlGroup(const ControlGroup &) = delete;
	ControlGroup &operator=(const ControlGroup &) = delete;

	bool made() const { return !path_.empty(); }
	bool unified() const { return unified_; }
	bool add(pid_t pid) const { return write(path_ + "/cgroup.procs", std::to_string(pid)); }
	bool freeze(bool frozen) const
	{
		return unified_ ? write(path_ + "/cgroup.freeze", frozen ? "1" : "0")
				: write(path_ + "/freezer.state", frozen ? "FROZEN" : "THAWED");
	}
	// At most `count` processes, each thread counted as one.
	bool limit_processes(int count) const
	{
		return write(path_ + "/pids.max", std::to_string(count));
	}
	// At most `quota` of CPU time in each `period`.
	bool limit_cpu(std::chrono::microseconds quota, std::chrono::microseconds period) const
	{
		return unified_ ? write(path_ + "/cpu.max", std::to_string(quota.count()) + " " +
								    std::to_string(period.count()))
				: write(path_ + "/cpu.cfs_period_us",
					std::to_string(period.count())) &&
					  write(path_ + "/cpu.cfs_quota_us",
						std::to_string(quota.count()));
	}

private:
	static bool write(const std::string &file, const std::string &value)
	{
		std::ofstream out(file);
		out << value << std::flush;
		return bool(out);
	}

	std::string controller_;
	std::string root_;
	std::string path_;
	bool unified_ = false;
};

// An engine frozen mid-speech (the cgroup freezer, which a killed process
// leaves only once thawed) is stuck: the speech fails within its bound, or
// CleanupSpeech cancels it within its own; either way CleanupSpeech leaves
// nothing that holds up the next InitSpeech, whose speech is whole.
class FrozenEngine : public EngineProcess, public ::testing::WithParamInterface<bool> {};

TEST_P(FrozenEngine, IsJudgedStuckAndHoldsUpNoCall)
{
	const bool waited_for = GetParam();
	if (geteuid() != 0) {
		GTEST_SKIP() << "freezing a process takes root";
	}
	const std::string reference = reference_speech();
	const ControlGroup group("freezer");
	if (!group.made()) {
		GTEST_SKIP() << "no cgroup freezer of the test's own can be made here";
	}
	const std::size_t descriptors = entries_in("/proc/self/fd");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	const pid_t engine = engine_pid();
	ASSERT_TRUE(engine > 0 && wait_until_speaking(engine));
	ASSERT_TRUE(group.add(engine) && group.freeze(true));

	const MachineLoad load;
	auto before = std::chrono::steady_clock::now();
	if (waited_for) {
		EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_ERROR_SYNTHESIS);
		EXPECT_LT(std::chrono::steady_clock::now() - before,
			  2000ms + 500ms * load.slowdown())
			<< "the speech";
		before = std::chrono::steady_clock::now();
	}
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_LT(std::chrono::steady_clock::now() - before, 100ms + 50ms * load.slowdown())
		<< "CleanupSpeech";
	// A new session has no failed speech to tell of.
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(0), VELMARITH_OK);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_TRUE(read_file(wav_) == reference) << "the speech is not whole";

	// Thawed, the killed engine goes, and is reaped: no zombie stays.
	ASSERT_TRUE(group.freeze(false));
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	while (!status_field(engine, "State").empty() &&
	       std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(5ms);
	}
	EXPECT_EQ(status_field(engine, "State"), "") << "the frozen engine was not reaped";
	// Then nothing of it is left in the host: not its pidfd either.
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	while (entries_in("/proc/self/fd") != descriptors &&
	       std::chrono::steady_clock::now() < deadline + 2s) {
		std::this_thread::sleep_for(5ms);
	}
	EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

INSTANTIATE_TEST_SUITE_P(Ends, FrozenEngine, ::testing::Bool(),
			 [](const ::testing::TestParamInfo<bool> &row) {
				 return std::string(row.param ? "SpeechWaitedFor"
							      : "CleanedUpAtOnce");
			 });

// A child that runs `body` until it is killed, ended (killed and reaped)
// when this goes.
class Child {
public:
	explicit Child(const std::function<void()> &body) : pid_(fork())
	{
		if (pid_ == 0) {
			alarm(30);
			body();
			_exit(0);
		}
	}
	~Child()
	{
		if (pid_ > 0) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	pid_t pid() const { return pid_; }

private:
	pid_t pid_;
};

// The threads the library sees of `pid`, once `wanted` holds of its only
// one (waited for up to 2 s); what it saw last otherwise.
Glance glance_once(pid_t pid, const std::function<bool(const ThreadSeen &)> &wanted)
{
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	Glance glance;
	do {
		glance = Glance{};
		look_at_threads(pid, glance);
		if (glance.threads.size() == 1 && wanted(glance.threads.front())) {
			break;
		}
		std::this_thread::sleep_for(5ms);
	} while (std::chrono::steady_clock::now() < deadline);
	return glance;
}

// The state of `pid`'s only thread once it is `wanted` (waited for up to
// 2 s), or the last one seen.
char state_seen(pid_t pid, char wanted)
{
	const Glance glance = glance_once(
		pid, [wanted](const ThreadSeen &thread) { return thread.state == wanted; });
	return glance.threads.size() == 1 ? glance.threads[0].state : '\0';
}

// Asleep in a read of descriptor `descriptor`, a pipe's end that is never
// written.
void reading(int descriptor, int pipe_end)
{
	dup2(pipe_end, descriptor);
	char byte = 0;
	while (read(descriptor, &byte, 1) != 0) {
	}
}

// The library's looking reads, of a real process, what its judgement is
// given: the state of each thread and the call it sleeps in with its first
// argument (a read of the socket's descriptor told from any other).
TEST(Looking, SeesEachThreadsStateAndTheCallItSleepsIn)
{
	int never_written[2] = {-1, -1};
	ASSERT_EQ(pipe(never_written), 0);
	for (const int descriptor : {3, 10}) {
		const Child reader([&] { reading(descriptor, never_written[0]); });
		const Glance glance = glance_once(reader.pid(), [](const ThreadSeen &thread) {
			return thread.state == 'S' && thread.call == ThreadSeen::Call::in_call;
		});
		ASSERT_TRUE(glance.visible);
		ASSERT_EQ(glance.threads.size(), 1U);
		EXPECT_EQ(glance.threads[0].number, SYS_read) << "reading " << descriptor;
		EXPECT_TRUE(glance.threads[0].has_argument);
		EXPECT_EQ(glance.threads[0].first_argument, unsigned(descriptor));
	}
	close(never_written[0]);
	close(never_written[1]);

	const Child spinning(spin_forever);
	EXPECT_EQ(state_seen(spinning.pid(), 'R'), 'R');
	// Off the CPU only to be put back on it, it is in no call.
	const Glance running = glance_once(spinning.pid(), [](const ThreadSeen &thread) {
		return thread.call == ThreadSeen::Call::running;
	});
	ASSERT_EQ(running.threads.size(), 1U);
	EXPECT_EQ(running.threads[0].call, ThreadSeen::Call::running);
	// The parent of a vfork waits for its child in state D; the child ends
	// with it.
	const Child waiting_in_d([] {
		const pid_t parent = getpid();
		const pid_t child = vfork(); // NOLINT(clang-analyzer-security.insecureAPI.vfork)
		if (child == 0) {
			// NOLINTNEXTLINE(clang-analyzer-unix.Vfork)
			if (prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && getppid() == parent) {
				pause(); // NOLINT(clang-analyzer-unix.Vfork)
			}
			_exit(0);
		}
	});
	EXPECT_EQ(state_seen(waiting_in_d.pid(), 'D'), 'D');
	const Child stopped(pause_forever);
	ASSERT_EQ(kill(stopped.pid(), SIGSTOP), 0);
	EXPECT_EQ(state_seen(stopped.pid(), 'T'), 'T');
}

// The engine's number in /proc comes from its pidfd, and says when it has
// gone; its socket's count of what it has not read follows its reads.
TEST(Looking, FindsAProcessThroughItsPidfdAndCountsWhatItsPeerHasNotRead)
{
	auto waiting = std::make_unique<Child>(pause_forever);
	const int pidfd = pidfd_open(waiting->pid(), 0);
	ASSERT_GE(pidfd, 0);
	EXPECT_EQ(number_in_proc(pidfd), waiting->pid());
	waiting.reset();
	EXPECT_EQ(number_in_proc(pidfd), -1) << "once reaped";
	close(pidfd);

	int ends[2] = {-1, -1};
	ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
	EXPECT_EQ(unread_on(ends[0]), 0U);
	const std::string sent(1000, 'a');
	ASSERT_EQ(send(ends[0], sent.data(), sent.size(), 0), ssize_t(sent.size()));
	EXPECT_GE(unread_on(ends[0]), sent.size());
	std::string taken(sent.size(), '\0');
	ASSERT_EQ(recv(ends[1], taken.data(), taken.size(), MSG_WAITALL), ssize_t(sent.size()));
	EXPECT_EQ(unread_on(ends[0]), 0U);
	close(ends[0]);
	close(ends[1]);
}

// A process in a frozen cgroup of the test's own is seen so, in the hierarchy
// the group is in, and not once it is thawed.
TEST(Looking, SeesTheFreezerOfEitherHierarchy)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "freezing a process takes root";
	}
	const ControlGroup group("freezer");
	if (!group.made()) {
		GTEST_SKIP() << "no cgroup freezer of the test's own can be made here";
	}
	const Child frozen(pause_forever);
	ASSERT_TRUE(group.add(frozen.pid()) && group.freeze(true));
	Look look;
	const auto deadline = std::chrono::steady_clock::now() + 2s;
	do {
		look = Look{};
		look_at_freezers(frozen.pid(), look);
	} while ((group.unified() ? !look.v2_frozen : look.v1_freezer != "FROZEN") &&
		 std::chrono::steady_clock::now() < deadline);
	if (group.unified()) {
		EXPECT_TRUE(look.v2_frozen);
		EXPECT_EQ(look.v1_freezer, "");
	} else {
		EXPECT_EQ(look.v1_freezer, "FROZEN");
	}
	ASSERT_TRUE(group.freeze(false));
	look = Look{};
	look_at_freezers(frozen.pid(), look);
	EXPECT_FALSE(look.v2_frozen);
	EXPECT_NE(look.v1_freezer, "FROZEN");
}

// The unified hierarchy's freezer is seen where the machine mounts only v1's:
// in a mount namespace of the test's own, with a cgroup2 mount where the
// library looks for one beside v1's.
TEST(Looking, SeesTheV2FreezerBesideV1s)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "freezing a process takes root";
	}
	const int failed_step = in_child(
		[](Steps &check) {
			// Step numbers from 100: the mount namespace's own set-up.
			const std::string unified = "/sys/fs/cgroup/unified";
			if (unshare(CLONE_NEWNS) != 0 ||
			    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
			    mount("tmpfs", "/sys/fs/cgroup", "tmpfs", 0, "mode=0755") != 0 ||
			    mkdir(unified.c_str(), 0755) != 0 ||
			    mount("cgroup2", unified.c_str(), "cgroup2", 0, nullptr) != 0) {
				_exit(100);
			}
			const std::string group = unified + "/velmarith-test-" +
						  std::to_string(getpid()) + "-" +
						  std::to_string(std::random_device{}());
			if (mkdir(group.c_str(), 0755) != 0) {
				_exit(101);
			}
			const auto write = [](const std::string &file, pid_t value) {
				std::ofstream out(file);
				out << value << std::flush;
				return bool(out);
			};
			// Checked once the group is thawed, emptied and removed.
			bool seen_frozen = false;
			bool seen_thawed = false;
			{
				const Child frozen(pause_forever);
				const auto frozen_seen = [&frozen](bool wanted) {
					Look look;
					const auto deadline = std::chrono::steady_clock::now() + 2s;
					do {
						look = Look{};
						look_at_freezers(frozen.pid(), look);
					} while (look.v2_frozen != wanted &&
						 std::chrono::steady_clock::now() < deadline);
					return look.v2_frozen;
				};
				seen_frozen = write(group + "/cgroup.procs", frozen.pid()) &&
					      write(group + "/cgroup.freeze", 1) &&
					      frozen_seen(true);
				seen_thawed =
					write(group + "/cgroup.freeze", 0) && !frozen_seen(false);
				write(unified + "/cgroup.procs", frozen.pid());
			}
			const bool removed = rmdir(group.c_str()) == 0;
			check(seen_frozen);
			check(seen_thawed);
			check(removed);
		},
		20s);
	if (failed_step >= 100) {
		GTEST_SKIP() << "no mount namespace with a cgroup2 mount of the test's own here";
	}
	EXPECT_EQ(failed_step, 0) << "the step that failed";
}

// An engine given a couple of milliseconds of CPU time a second (a CPU quota
// spent, and its CPU time standing still while it waits to run) is slow, not
// stuck: it loads, as eSpeak NG's own command does there. Its host shares
// the quota.
TEST_F(EngineProcess, AnEngineThrottledToTwoMillisecondsASecondStillLoads)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "a CPU quota of the test's own takes root";
	}
	const ControlGroup group("cpu");
	if (!group.made() || !group.limit_cpu(2000us, 1000000us)) {
		GTEST_SKIP() << "no cgroup with a CPU quota of the test's own can be made here";
	}
	const int failed_step = in_child(
		[&group](Steps &check) {
			check(group.add(getpid()));
			check(InitSpeech() == VELMARITH_OK);
			check(CleanupSpeech() == VELMARITH_OK);
		},
		120s);
	EXPECT_EQ(failed_step, 0);
}

// Runs `steps` in a child process whose eSpeak NG data is on a FUSE file
// system that the steps may pause; skips where there can be none.
void with_data_that_pauses(const ScratchDir &scratch,
			   const std::function<void(const PausableFileSystem &, Steps &)> &steps)
{
	const std::string refusal = fuse_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	const std::string view = scratch / "espeak-ng-data";
	std::filesystem::create_directory(view);
	const int failed_step = in_child(
		[&](Steps &check) {
			PausableFileSystem data;
			check(data.set_up(ESPEAK_DATA, view));
			setenv("ESPEAK_DATA_PATH", scratch.path().c_str(), 1);
			steps(data, check);
		},
		120s);
	if (failed_step == 1) {
		GTEST_SKIP() << "no mount namespace and FUSE file system of the test's own here";
	}
	EXPECT_EQ(failed_step, 0);
}

// Runs `steps` in a child process whose output folder, `view`, is a FUSE file
// system over the scratch folder's "files" that the steps may pause (and
// that answers again should a step fail); skips where there can be none.
void with_output_folder_that_pauses(
	const ScratchDir &scratch,
	const std::function<void(const PausableFileSystem &, const std::string &view, Steps &)>
		&steps)
{
	const std::string refusal = fuse_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	const std::string files = scratch / "files";
	const std::string view = scratch / "view";
	std::filesystem::create_directory(files);
	std::filesystem::create_directory(view);
	const int failed_step = in_child(
		[&](Steps &check) {
			PausableFileSystem output;
			check(output.set_up(files, view));
			check.on_failure = [&output] { output.pause(false); };
			steps(output, view, check);
		},
		120s);
	if (failed_step == 1) {
		GTEST_SKIP() << "no mount namespace and FUSE file system of the test's own here";
	}
	EXPECT_EQ(failed_step, 0);
}

// eSpeak NG's data on a file system that pauses 2.5 s at a time: the engine
// asleep in its reads waits for storage, which is working, and loads.
TEST_F(EngineProcess, AnEngineWhoseDataPausesAsItLoadsStillLoads)
{
	with_data_that_pauses(scratch_, [](const PausableFileSystem &data, Steps &check) {
		std::atomic<bool> loaded{false};
		std::thread pauses([&] {
			while (!loaded) {
				data.pause(true);
				std::this_thread::sleep_for(2500ms);
				data.pause(false);
				std::this_thread::sleep_for(50ms);
			}
		});
		const int status = InitSpeech();
		loaded = true;
		pauses.join();
		check(status == VELMARITH_OK);
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
		check(CleanupSpeech() == VELMARITH_OK);
	});
}

// eSpeak NG's data on a file system that never answers again: waiting for
// storage is working for 30 s without a break, then the engine is taken as
// stuck and the start fails. The first look comes as the first 2 s pass,
// and the cap is seen at a look, up to 2 s after it runs out.
TEST_F(EngineProcess, AnEngineWhoseDataNeverAnswersFailsPastTheStorageCap)
{
	with_data_that_pauses(scratch_, [](const PausableFileSystem &data, Steps &check) {
		data.pause(true);
		const MachineLoad load;
		const auto started = std::chrono::steady_clock::now();
		const int status = InitSpeech();
		const auto took = std::chrono::steady_clock::now() - started;
		data.pause(false);
		check(status == VELMARITH_ERROR_TIMED_OUT);
		check(took >= 32s);
		check(took < 34s + std::chrono::milliseconds(int(50 * load.slowdown())));
	});
}

// The output's folder on a file system that stops answering, mid-speech and
// as a second speech makes its file: no call waits for it (but the start of
// an output there, within its own bound), CleanupSpeech leaves the library
// free for an output elsewhere (a cycle that the thread it left behind does
// not disturb as it ends), and once the file system answers again nothing is
// left in the folder but the speech.
TEST_F(EngineProcess, AnOutputFolderThatStopsAnsweringHoldsUpNoCall)
{
	const std::string files = scratch_ / "files";
	with_output_folder_that_pauses(scratch_, [&](const PausableFileSystem &output,
						     const std::string &view, Steps &check) {
		setenv("VELMARITH_OUTPUT", (view + "/speech.wav").c_str(), 1);
		const MachineLoad load;
		const auto within = [&check](std::chrono::milliseconds bound,
					     const std::function<bool()> &call) {
			const auto before = std::chrono::steady_clock::now();
			check(call());
			check(std::chrono::steady_clock::now() - before < bound);
		};
		const auto margin = [&load](std::chrono::milliseconds at_least) {
			return at_least + std::chrono::milliseconds(int(50 * load.slowdown()));
		};

		// Mid-speech: the speaking thread waits in a write.
		check(InitSpeech() == VELMARITH_OK);
		check(SpeakText(long_text().c_str()) == VELMARITH_OK);
		std::this_thread::sleep_for(500ms);
		output.pause(true);
		std::this_thread::sleep_for(300ms);
		within(margin(0ms), [] {
			return WaitUntilSpeechIsDone(0) == VELMARITH_STILL_SPEAKING ||
			       WaitUntilSpeechIsDone(0) == VELMARITH_ERROR_SYNTHESIS;
		});
		within(margin(100ms), [] { return CleanupSpeech() == VELMARITH_OK; });
		// An output elsewhere: the library is not busy. The new
		// engine, closing the host's descriptors as it starts, waits
		// for the file system as long as it is paused, and is not
		// judged stuck meanwhile.
		setenv("VELMARITH_OUTPUT", (scratch_ / "elsewhere.wav").c_str(), 1);
		std::thread answers([&output] {
			std::this_thread::sleep_for(2500ms);
			output.pause(false);
		});
		check(InitSpeech() == VELMARITH_OK);
		answers.join();
		// The thread left behind ends once its write returns, and leaves
		// this cycle as it is.
		check(settled_threads() == 1);
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
		check(InitSpeech() == VELMARITH_ERROR_ALREADY_INITIALISED);
		check(CleanupSpeech() == VELMARITH_OK);
		setenv("VELMARITH_OUTPUT", (view + "/speech.wav").c_str(), 1);

		// A second speech whose file the paused file system holds.
		check(InitSpeech() == VELMARITH_OK);
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
		output.pause(true);
		int second = -1;
		std::thread speaker([&second] { second = SpeakText(sentence); });
		std::this_thread::sleep_for(300ms);
		within(margin(0ms), [] { return WaitUntilSpeechIsDone(0) == VELMARITH_OK; });
		within(margin(100ms), [] { return CleanupSpeech() == VELMARITH_OK; });
		within(margin(2000ms), [] {
			const int status = InitSpeech();
			return status == VELMARITH_ERROR_OUTPUT_FILE ||
			       status == VELMARITH_ERROR_TIMED_OUT;
		});
		output.pause(false);
		speaker.join();
		check(second == VELMARITH_ERROR_NOT_INITIALISED);

		check(InitSpeech() == VELMARITH_OK);
		check(SpeakText(sentence) == VELMARITH_OK);
		check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
		check(CleanupSpeech() == VELMARITH_OK);
		// What the calls left behind made, they remove.
		const auto deadline = std::chrono::steady_clock::now() + 2s;
		while (folder_entries(files) != std::vector<std::string>{"speech.wav"} &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(10ms);
		}
		check(folder_entries(files) == std::vector<std::string>{"speech.wav"});
	});
}

// A host that has run out of descriptors is told so: InitSpeech and the
// speech succeed, or say VELMARITH_ERROR_NO_MEMORY, never that the engine or
// the output is at fault.
TEST_F(EngineProcess, RunningOutOfDescriptorsIsToldAsSuch)
{
	if (SANITIZED_BUILD) {
		GTEST_SKIP() << "the sanitizers need descriptors of their own";
	}
	for (int limit = 3; limit <= 12; ++limit) {
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			close_range(3, ~0U, 0);
			const rlimit descriptors = {rlim_t(limit), rlim_t(limit)};
			setrlimit(RLIMIT_NOFILE, &descriptors);
			int status = InitSpeech();
			if (status == VELMARITH_OK) {
				status = SpeakText(sentence);
			}
			if (status == VELMARITH_OK) {
				status = WaitUntilSpeechIsDone(10000);
			}
			CleanupSpeech();
			_exit(status);
		}
		const int status = exit_status_within(child, 20s);
		EXPECT_TRUE(status == VELMARITH_OK || status == VELMARITH_ERROR_NO_MEMORY)
			<< "descriptors: " << limit << ", status " << status;
	}
}

// A speech that needs a new engine (the last one ended) while the host has
// run out of descriptors is told so by WaitUntilSpeechIsDone, as InitSpeech
// would tell it.
TEST_F(EngineProcess, ASpeechWhoseNewEngineFindsNoDescriptorIsToldAsSuch)
{
	if (SANITIZED_BUILD) {
		GTEST_SKIP() << "the sanitizers need descriptors of their own";
	}
	// A FIFO, whose speeches make no file, read to its end by a thread of
	// the host's.
	const std::string fifo = scratch_ / "speech.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int failed_step = in_child(
		[&fifo](Steps &check) {
			const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
			check(reader >= 0);
			std::thread drain([reader] {
				char block[4096];
				for (;;) {
					if (read(reader, block, sizeof block) <= 0) {
						std::this_thread::sleep_for(1ms);
					}
				}
			});
			drain.detach();
			setenv("VELMARITH_OUTPUT", fifo.c_str(), 1);
			check(InitSpeech() == VELMARITH_OK);
			check(SpeakText(sentence) == VELMARITH_OK);
			check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
			// Ended once all its threads have: its first thread is a
			// zombie before eSpeak NG's has gone, and the library takes
			// the engine for ended, as the pidfd says, only then.
			const int engine = int(syscall(SYS_pidfd_open, engine_pid(), 0));
			check(engine >= 0 &&
			      syscall(SYS_pidfd_send_signal, engine, SIGKILL, nullptr, 0) == 0);
			pollfd ended = {engine, POLLIN, 0};
			check(poll(&ended, 1, 2000) == 1);
			close(engine);
			// Every descriptor this process may have is taken: the next
			// speech lets go of the ended engine's two (its socket and
			// pidfd), which is one fewer than a new engine needs.
			const rlim_t most = entries_in("/proc/self/fd") + 16;
			const rlimit descriptors = {most, most};
			check(setrlimit(RLIMIT_NOFILE, &descriptors) == 0);
			while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
			}
			check(SpeakText(sentence) == VELMARITH_OK);
			check(WaitUntilSpeechIsDone(10000) == VELMARITH_ERROR_NO_MEMORY);
		},
		30s);
	EXPECT_EQ(failed_step, 0);
}

// CleanupSpeech mid-speech to a file, cycle after cycle: the next InitSpeech
// succeeds at once, every time.
TEST_F(EngineProcess, ACancelledSpeechToAFileLeavesTheLibraryFreeAtOnce)
{
	for (int cycle = 0; cycle < 10; ++cycle) {
		ASSERT_EQ(InitSpeech(), VELMARITH_OK) << "cycle " << cycle;
		ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
		std::this_thread::sleep_for(200ms);
		const MachineLoad load;
		const auto before = std::chrono::steady_clock::now();
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
		EXPECT_LT(std::chrono::steady_clock::now() - before,
			  100ms + 50ms * load.slowdown());
	}
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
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

// A host that has run out of processes (its cgroup's limit reached, where a
// thread counts as a process does) is told so: InitSpeech says
// VELMARITH_ERROR_NO_MEMORY, never that the engine is at fault. With room
// for the host alone the engine cannot be started; with room for one more,
// the engine starts and the thread that opens the output cannot. (With
// room for a third, which the output's thread and eSpeak NG's own in the
// engine race for, the engine may end as it loads.)
TEST_F(EngineProcess, RunningOutOfProcessesIsToldAsSuch)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "a cgroup of the test's own takes root";
	}
	for (const int room : {1, 2}) {
		const ControlGroup group("pids");
		if (!group.made()) {
			GTEST_SKIP() << "no cgroup with a limit on processes can be made here";
		}
		const pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			if (!group.add(getpid()) || !group.limit_processes(room)) {
				_exit(100);
			}
			const int status = InitSpeech();
			CleanupSpeech();
			_exit(status);
		}
		const int status = exit_status_within(child, 20s);
		if (status == 100) {
			GTEST_SKIP() << "the cgroup's limit on processes cannot be set here";
		}
		EXPECT_EQ(status, VELMARITH_ERROR_NO_MEMORY) << "processes: " << room;
	}
}

// The output's folder on a file system that stopped answering, held by a
// thread that creates a file there: the thread opening the output waits
// for the folder in state D, behind that one. Waiting for storage is no sign
// of a slow machine, as waiting to run is: InitSpeech fails at its bound.
// Once the file system answers, the opener left behind removes what it made.
TEST_F(EngineProcess, AnOutputOpenerWaitingInStateDFailsAtTheStartsBound)
{
	const std::string files = scratch_ / "files";
	with_output_folder_that_pauses(scratch_, [&files](const PausableFileSystem &output,
							  const std::string &view, Steps &check) {
		output.pause(true);
		// Creating a file holds the folder's lock while the file
		// system is asked.
		std::thread creator([&view] {
			const int file = open((view + "/other").c_str(),
					      O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
			if (file >= 0) {
				close(file);
			}
		});
		std::this_thread::sleep_for(300ms);
		// A start that waited on for the file system ends all the
		// same, and late.
		std::atomic<bool> started{false};
		std::thread answers([&output, &started] {
			const auto late = std::chrono::steady_clock::now() + 6s;
			while (!started && std::chrono::steady_clock::now() < late) {
				std::this_thread::sleep_for(10ms);
			}
			output.pause(false);
		});
		setenv("VELMARITH_OUTPUT", (view + "/speech.wav").c_str(), 1);
		const MachineLoad load;
		const auto before = std::chrono::steady_clock::now();
		const int status = InitSpeech();
		const auto took = std::chrono::steady_clock::now() - before;
		started = true;
		answers.join();
		creator.join();
		check(status == VELMARITH_ERROR_OUTPUT_FILE);
		check(took >= 2s);
		check(took < 2s + std::chrono::milliseconds(int(50 * load.slowdown())));
		// Once its thread has ended, nothing of it is left in the folder,
		// nor open there.
		const auto deadline = std::chrono::steady_clock::now() + 10s;
		while (entries_in("/proc/self/task") > 1 &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(10ms);
		}
		const auto left_behind = [&] {
			if (folder_entries(files) != std::vector<std::string>{"other"}) {
				return true;
			}
			for (const auto &entry :
			     std::filesystem::directory_iterator("/proc/self/fd")) {
				std::error_code error;
				if (std::filesystem::read_symlink(entry.path(), error)
					    .string()
					    .rfind(view, 0) == 0) {
					return true;
				}
			}
			return false;
		};
		check(entries_in("/proc/self/task") == 1 && !left_behind());
	});
}

} // namespace
