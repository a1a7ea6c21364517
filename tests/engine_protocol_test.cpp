// SPDX-License-Identifier: MIT
// The library's side of its engine, tried with an engine double that sends
// what the real engine never does: every way an engine can break the message
// format, go silent or end ends the call with its status within its bound,
// and leaves the host's descriptors, memory and file as they were.

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "library_copy.h"
#include "machine_load.h"
#include "protocol.h"
#include "read_exactly.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long an engine may take to load, and stay silent mid-speech.
const std::chrono::milliseconds engine_bound(2000);
// What a loaded 2-core machine adds to a call bounded by a figure.
const std::chrono::milliseconds margin(500);
// A call that returns as soon as the engine's fault shows.
const std::chrono::milliseconds at_once(margin);
const std::chrono::milliseconds after_silence = engine_bound + margin;
// An engine that wakes for each byte it trickles may be runnable as it is
// looked at, on a busy machine, which gives it another bound or two.
const std::chrono::milliseconds after_a_few_silences = 4 * engine_bound + margin;
// The CPU time an engine may take to load, and to speak a text of one byte:
// bounds that a busy machine stretches, as it gives the engine less of a CPU.
const std::chrono::milliseconds load_cpu_cap(10000);
const std::chrono::milliseconds one_byte_cpu_cap(10020);

using engine_protocol::Failure;

const std::string max_samples = std::to_string(engine_protocol::max_samples);
const std::string above_max_samples = std::to_string(engine_protocol::max_samples + 1);

// `failure` as a script gives it.
std::string reason(Failure failure)
{
	return std::to_string(std::uint32_t(failure));
}

long resident_kib()
{
	std::ifstream status("/proc/self/status");
	for (std::string line; std::getline(status, line);) {
		if (line.rfind("VmRSS:", 0) == 0) {
			return std::stol(line.substr(6));
		}
	}
	return -1;
}

// Whether `pid` has ended and been reaped.
bool gone(int pid)
{
	return kill(pid, 0) != 0 && errno == ESRCH;
}

// Ends every engine the doubles logged that is still this process's child,
// through a pidfd: a pid of one reaped since may name another process now.
void kill_engines(const LibraryCopy &library)
{
	for (const int pid : library.engine_pids()) {
		const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
		if (pidfd < 0) {
			continue;
		}
		std::ifstream status("/proc/" + std::to_string(pid) + "/status");
		for (std::string line; std::getline(status, line);) {
			if (line == "PPid:\t" + std::to_string(getpid())) {
				syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
			}
		}
		close(pidfd);
	}
}

// Runs `call`, waiting for it at most `bound`: a call still running then has
// its engines ended, which ends it, so that a call that would never return
// fails the test instead of hanging it. Returns its status.
int within_or_engines_ended(int (*call)(), std::chrono::milliseconds bound,
			    const LibraryCopy &library)
{
	std::mutex mutex;
	std::condition_variable ended;
	bool returned = false;
	int status = -1;
	std::thread caller([&] {
		const int got = call();
		const std::lock_guard<std::mutex> lock(mutex);
		status = got;
		returned = true;
		ended.notify_all();
	});
	std::unique_lock<std::mutex> lock(mutex);
	if (!ended.wait_for(lock, bound, [&returned] { return returned; })) {
		ADD_FAILURE() << "the call was still running after " << bound.count()
			      << " ms: its engines were ended";
		kill_engines(library);
	}
	lock.unlock();
	caller.join();
	return status;
}

class EngineDouble : public LibraryCopyTest {
protected:
	void SetUp() override
	{
		LibraryCopyTest::SetUp();
		unsetenv("VELMARITH_ALSA_DEVICE");
		setenv("VELMARITH_OUTPUT", wav_.c_str(), 1);
		std::ofstream(wav_) << "the old file";
		descriptors_ = folder_entries("/proc/self/fd");
		resident_kib_ = resident_kib();
	}

	// The host as it was before the cycle, once released.
	void expect_host_intact()
	{
		EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);
		EXPECT_EQ(folder_entries("/proc/self/fd"), descriptors_);
		EXPECT_LT(resident_kib() - resident_kib_, 8 * 1024) << "the host's memory grew";
		EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
	}

	// Every engine started so far has ended and been reaped.
	void expect_engines_gone()
	{
		const std::vector<int> engines = library.engine_pids();
		EXPECT_FALSE(engines.empty()) << "no engine double ran";
		for (const int engine : engines) {
			EXPECT_TRUE(gone(engine)) << "engine " << engine << " is left";
		}
	}

	ScratchDir scratch_;
	const std::string wav_ = scratch_ / "speech.wav";

private:
	std::vector<std::string> descriptors_;
	long resident_kib_ = 0;
};

// What an engine does before it is ready, and what InitSpeech returns then.
// `engine` is the double, running `script`, or the real one, given eSpeak
// NG's data less the file `data_without`.
struct StartFault {
	const char *name;
	std::string script;
	int status;
	std::chrono::milliseconds within;
	EngineChoice engine = EngineChoice::scripted_double;
	const char *data_without = nullptr;
	// CPU time the engine takes before its fault shows, which `within`
	// leaves out.
	std::chrono::milliseconds cpu{0};
};

// `within`, and `cpu` of CPU time as the machine gives it now; a cap on CPU
// time is looked at as each 2 s bound passes, so a busy machine may see it
// reached up to one bound later.
std::chrono::milliseconds bound_on(std::chrono::milliseconds within, std::chrono::milliseconds cpu,
				   const MachineLoad &load)
{
	return within +
	       std::chrono::milliseconds(
		       std::chrono::milliseconds::rep(double(cpu.count()) * load.slowdown())) +
	       (cpu.count() > 0 ? std::chrono::milliseconds(2000) : std::chrono::milliseconds(0));
}

// A copy of eSpeak NG's data in `folder`, less the file `left_out`.
void copy_espeak_data(const std::string &folder, const std::string &left_out)
{
	const std::filesystem::path data = folder + "/espeak-ng-data";
	std::filesystem::create_directories(data);
	for (const auto &entry : std::filesystem::directory_iterator(ESPEAK_DATA)) {
		if (entry.path().filename() != left_out) {
			std::filesystem::create_symlink(entry.path(),
							data / entry.path().filename());
		}
	}
}

class EngineStart : public EngineDouble, public ::testing::WithParamInterface<StartFault> {};

TEST_P(EngineStart, FailsInitWithItsStatusWithinItsBound)
{
	library.use_engine(GetParam().engine);
	library.script(GetParam().script);
	const ScratchDir data;
	if (GetParam().data_without != nullptr) {
		copy_espeak_data(data.path(), GetParam().data_without);
		setenv("ESPEAK_DATA_PATH", data.path().c_str(), 1);
	}
	const MachineLoad load;
	const auto started = Clock::now();
	const int status = within_or_engines_ended(
		library.InitSpeech, bound_on(GetParam().within, GetParam().cpu, load) + 10s,
		library);
	const auto took = Clock::now() - started;
	unsetenv("ESPEAK_DATA_PATH");

	EXPECT_EQ(status, GetParam().status);
	EXPECT_LT(took, bound_on(GetParam().within, GetParam().cpu, load));
	if (GetParam().engine == EngineChoice::scripted_double) {
		expect_engines_gone();
	}
	EXPECT_EQ(read_file(wav_), "the old file");
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(
	Faults, EngineStart,
	::testing::Values(
		StartFault{"NeverReady", "hang", VELMARITH_ERROR_TIMED_OUT, after_silence},
		StartFault{"StopsItself", "stop", VELMARITH_ERROR_TIMED_OUT, after_silence},
		StartFault{"ReadsItsSocketBeforeItIsReady", "read", VELMARITH_ERROR_TIMED_OUT,
			   after_silence},
		StartFault{"HalfAHeaderThenSilence", "half-header\nhang", VELMARITH_ERROR_TIMED_OUT,
			   after_silence},
		StartFault{"FailsItsVoice", "failed " + reason(Failure::voice_unusable),
			   VELMARITH_ERROR_VOICE, at_once},
		StartFault{"RunsOutOfMemory", "failed " + reason(Failure::no_memory),
			   VELMARITH_ERROR_NO_MEMORY, at_once},
		// An engine's word is taken only for what an engine can know.
		StartFault{"FailsItsSandbox", "failed " + reason(Failure::sandbox_refused),
			   VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"FailsWithNoReason", "failed " + reason(Failure::none),
			   VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"FailsWithAnUnknownReason", "failed 99", VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		StartFault{"Exits", "exit 0", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"Crashes", "raise 11", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"HalfAHeaderThenExit", "half-header\nexit 0", VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		StartFault{"SamplesFirst", "samples 10", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"DoneFirst", "done 0", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"UnknownKind", "header 99 0", VELMARITH_ERROR_SYNTHESIS, at_once},
		// Only a failed message's value is a reason: the same values in
		// other messages break the format as any other value does.
		StartFault{"SamplesFirstAsManyAsAVoiceReason",
			   "samples " + reason(Failure::voice_unusable), VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		StartFault{"DoneFirstWithAVoiceReason", "done " + reason(Failure::voice_unusable),
			   VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"DoneFirstWithAMemoryReason", "done " + reason(Failure::no_memory),
			   VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"UnknownKindWithAMemoryReason",
			   "header 99 " + reason(Failure::no_memory), VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		// Working, but on and on: its bound moves on until its CPU time
		// passes what loading may take.
		StartFault{"SpinsAsItLoads", "spin", VELMARITH_ERROR_TIMED_OUT, after_silence,
			   EngineChoice::scripted_double, nullptr, load_cpu_cap},
		// The real engine, with eSpeak NG's data incomplete, or none at all.
		StartFault{"DataWithoutTheEnglishDictionary", "", VELMARITH_ERROR_VOICE, at_once,
			   EngineChoice::real, "en_dict"},
		StartFault{"DataWithoutPhonemes", "", VELMARITH_ERROR_SYNTHESIS, at_once,
			   EngineChoice::real, "phondata"},
		StartFault{"NoEngine", "", VELMARITH_ERROR_SYNTHESIS, at_once,
			   EngineChoice::missing}),
	[](const ::testing::TestParamInfo<StartFault> &row) {
		return std::string(row.param.name);
	});

// `count` samples messages of the most samples each, as script lines.
std::string most_samples_times(int count)
{
	std::string lines;
	for (int i = 0; i < count; ++i) {
		lines += "samples " + max_samples + "\n";
	}
	return lines;
}

// `count` messages of one sample, each after 100 ms of CPU time.
std::string working_between_samples(int count)
{
	std::string lines;
	for (int i = 0; i < count; ++i) {
		lines += "work 100\nsamples 1\n";
	}
	return lines;
}

// Messages of the most samples each that make just over 15 s, the most
// sound a text of one byte may make.
const int past_one_byte = 15 * engine_protocol::sample_rate / int(engine_protocol::max_samples) + 2;

// What a ready engine does with a text, and what the wait for it returns
// then. `text_bytes` of text are spoken (0: the sentence).
struct SpeechFault {
	const char *name;
	std::string script;
	std::chrono::milliseconds within;
	std::size_t text_bytes = 0;
	std::chrono::milliseconds cpu{0}; // as in StartFault
};

class EngineSpeechFault : public EngineDouble, public ::testing::WithParamInterface<SpeechFault> {};

TEST_P(EngineSpeechFault, FailsTheSpeechWithinItsBoundAndTheNextEngineSpeaks)
{
	// The engine started for the next speech speaks it whole, and so does
	// the next cycle's.
	library.script("ready\n" + GetParam().script +
		       "\n---\nready\nspeak 5000\n---\nready\nspeak 5000\n");
	const std::string text =
		GetParam().text_bytes == 0 ? sentence : std::string(GetParam().text_bytes, 'a');
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	const MachineLoad load;
	ASSERT_EQ(library.SpeakText(text.c_str()), VELMARITH_OK);
	const auto started = Clock::now();
	const auto bound = bound_on(GetParam().within, GetParam().cpu, load);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(int((bound + 10s).count())),
		  VELMARITH_ERROR_SYNTHESIS);
	EXPECT_LT(Clock::now() - started, bound_on(GetParam().within, GetParam().cpu, load));
	expect_engines_gone();
	EXPECT_EQ(read_file(wav_), "the old file");

	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(library.engine_pids().size(), 2U);
	EXPECT_EQ(wav_samples(read_file(wav_)).size(), 5000 * sizeof(short));

	const auto before = Clock::now();
	EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);
	EXPECT_LT(Clock::now() - before, 100ms + 50ms * load.slowdown()) << "CleanupSpeech";
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(library.engine_pids().size(), 3U);
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(
	Faults, EngineSpeechFault,
	::testing::Values(
		SpeechFault{"SamplesAboveTheMaximum", "read\nsamples " + above_max_samples,
			    at_once},
		SpeechFault{"ACountOfFourGigaSamples", "read\nheader 4 4294967295", at_once},
		// A count and samples, as if it were samples.
		SpeechFault{"UnknownKind", "read\nsamples 100\nheader 99 100\nbytes 200\ndone 0",
			    at_once},
		SpeechFault{"ReadyTwice", "read\nready", at_once},
		SpeechFault{"FailedMidSpeech",
			    "read\nsamples 100\nfailed " + reason(Failure::synthesis_failed),
			    at_once},
		SpeechFault{"ItsTextSentBack", "read\nheader 3 5", at_once},
		SpeechFault{"DoneWithAFailure",
			    "read\nsamples 100\ndone " + reason(Failure::synthesis_failed),
			    at_once},
		// A text the engine could not hold fails the speech as any failure does.
		SpeechFault{"DoneOutOfMemory",
			    "read\nsamples 100\ndone " + reason(Failure::no_memory), at_once},
		SpeechFault{"DoneWithAnUnknownReason", "read\nsamples 100\ndone 99", at_once},
		SpeechFault{"Exits", "read\nsamples 100\nexit 0", at_once},
		SpeechFault{"Crashes", "read\nsamples 100\nraise 11", at_once},
		SpeechFault{"HalfAHeaderThenExit", "read\nhalf-header\nexit 0", at_once},
		SpeechFault{"SamplesCutShortThenExit", "read\nheader 4 1000\nbytes 1999\nexit 0",
			    at_once},
		SpeechFault{"SilentOnceItHasTheText", "read\nhang", after_silence},
		// Asleep in a read of its socket, when the host owes it nothing.
		SpeechFault{"WaitsForMoreThanItsText", "read\nread", after_silence},
		SpeechFault{"HalfAHeaderThenSilence", "read\nhalf-header\nhang", after_silence},
		SpeechFault{"SamplesCutShortThenSilence", "read\nheader 4 1000\nbytes 1999\nhang",
			    after_silence},
		SpeechFault{"StopsItself", "read\nsamples 100\nstop", after_silence},
		// A text far larger than the socket holds, which the engine never
		// takes.
		SpeechFault{"NeverReadsItsText", "hang", after_silence, 1 << 20},
		// Each byte in time for a bound of its own, but not a message.
		SpeechFault{"TricklesAByteEverySecondAndAHalf", "read\ntrickle 1500\nsamples 100",
			    after_silence},
		// Bytes on time, but 50 for each bound, under a kibibyte: moving is
		// not working until it moves as much as a healthy engine does.
		SpeechFault{"TricklesAByteEveryFortyMilliseconds",
			    "read\ntrickle 40\nsamples " + max_samples, after_a_few_silences},
		SpeechFault{"SamplesOfNone", "read\nsamples 0\nhang", at_once},
		SpeechFault{"MoreSoundThanAnyTextOfItsLength",
			    "read\n" + most_samples_times(past_one_byte) + "hang", at_once, 1},
		// Working on and on, silent, or between messages that come in
		// time for their bound: ended once its CPU time passes what the
		// text may take.
		SpeechFault{"SpinsOnceItHasTheText", "read\nspin", after_silence, 1,
			    one_byte_cpu_cap},
		SpeechFault{"WorksOnPastItsCapBetweenMessages",
			    "read\n" + working_between_samples(1000) + "hang", at_once, 1,
			    one_byte_cpu_cap}),
	[](const ::testing::TestParamInfo<SpeechFault> &row) {
		return std::string(row.param.name);
	});

// An engine that works, silent, past the bound on silence: it is waited for
// as long as its CPU time goes on, within what its load and each speech may
// take, each counted on its own.
struct SlowEngine {
	const char *name;
	std::string script;
};

class EngineAtWork : public EngineDouble, public ::testing::WithParamInterface<SlowEngine> {};

TEST_P(EngineAtWork, IsWaitedForAndSpeaksWhole)
{
	library.script(GetParam().script);
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(60000), VELMARITH_OK);
	EXPECT_EQ(wav_samples(read_file(wav_)).size(), 100 * sizeof(short));
	EXPECT_EQ(library.engine_pids().size(), 1U);
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(
	Engines, EngineAtWork,
	::testing::Values(
		// Together past either cap, each well within its own.
		SlowEngine{"LoadAndSpeechEachWorkSixSeconds",
			   "work 6000\nready\nread\nwork 6000\nsamples 100\ndone 0"},
		// Ready just as the bound passes, while it is looked at: asleep
		// then, waiting for the host to read what it sent.
		SlowEngine{"ReadyAsTheBoundPasses", "sleep 2040\nready\nspeak 100"},
		// In state D past a bound, in no call that touches a file: waiting
		// for a disk, as far as the library can tell.
		SlowEngine{"LoadsInStateDForThreeSeconds",
			   "uninterruptible 3000\nready\nspeak 100"},
		// Given part of a CPU: asleep at times, as a starved engine is.
		SlowEngine{"LoadAtHalfACpu", "pace 10 10\nwork 1500\nready\nspeak 100"},
		SlowEngine{"SpeechAtHalfACpu",
			   "ready\nread\npace 10 10\nwork 1500\nsamples 100\ndone 0"}),
	[](const ::testing::TestParamInfo<SlowEngine> &row) {
		return std::string(row.param.name);
	});

TEST_F(EngineDouble, AnEngineThatFailsToLoadForALaterSpeechFailsThatSpeechAlone)
{
	// The first engine ends mid-speech; the one started for the next speech
	// never loads, and is ended; the one after that speaks.
	library.script("ready\nread\nexit 0\n---\nhang\n---\nready\nspeak 5000\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	for (int speech = 1; speech <= 2; ++speech) {
		ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
		EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_ERROR_SYNTHESIS)
			<< "speech " << speech;
	}
	EXPECT_EQ(read_file(wav_), "the old file");
	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(wav_samples(read_file(wav_)).size(), 5000 * sizeof(short));
	EXPECT_EQ(library.engine_pids().size(), 3U);
	expect_host_intact();
}

// A text larger than the socket holds, of which the engine takes 180 KiB in
// the second half of its first bound, then nothing for a while: the bytes it
// read count, those the host's first send handed over too, and it is given
// another bound, in which it takes the rest and speaks.
TEST_F(EngineDouble, AnEngineThatTookItsTextLateInTheBoundIsWorking)
{
	const std::string text(std::size_t(512) * 1024, 'a');
	const std::size_t early = std::size_t(180) * 1024;
	library.script("ready\nsleep 1500\ntake " + std::to_string(early) + "\nsleep 1500\ntake " +
		       std::to_string(sizeof(engine_protocol::Header) + text.size() - early) +
		       "\nsamples 100\ndone 0\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(text.c_str()), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(20000), VELMARITH_OK);
	EXPECT_EQ(wav_samples(read_file(wav_)).size(), 100 * sizeof(short));
	EXPECT_EQ(library.engine_pids().size(), 1U);
	expect_host_intact();
}

// Where /proc shows neither the host nor its engine (it is another PID
// namespace's), the engine is judged by what can still be seen: its socket,
// its CPU time and its pidfd. One that used CPU time since the last look is
// working, even asleep at the look; one whose CPU time stands still is stuck.
TEST_F(EngineDouble, AnEngineThatProcDoesNotShowIsJudgedByItsCpuTime)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "a /proc of another PID namespace's takes root";
	}
	library.script("ready\nread\nwork 1000\nsleep 1500\nsamples 100\ndone 0\nread\nhang\n");
	const pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		// Exit statuses from 100: the namespaces' own set-up.
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			_exit(100);
		}
		// A process of a new PID namespace mounts that namespace's /proc
		// in this mount namespace.
		const pid_t mounter = fork();
		if (mounter == 0) {
			if (unshare(CLONE_NEWPID) != 0) {
				_exit(1);
			}
			const pid_t first = fork();
			if (first == 0) {
				_exit(mount("proc", "/proc", "proc",
					    MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0
					      ? 0
					      : 1);
			}
			_exit(first > 0 ? exit_status_within(first, 5s) : 1);
		}
		if (mounter < 0 || exit_status_within(mounter, 5s) != 0) {
			_exit(101);
		}
		if (access("/proc/self", F_OK) == 0) {
			_exit(102);
		}
		const MachineLoad load;
		const std::chrono::milliseconds leeway(int(500 * load.slowdown()));
		if (library.InitSpeech() != VELMARITH_OK ||
		    library.SpeakText(sentence) != VELMARITH_OK ||
		    library.WaitUntilSpeechIsDone(20000) != VELMARITH_OK) {
			_exit(1);
		}
		if (library.SpeakText(sentence) != VELMARITH_OK) {
			_exit(2);
		}
		const auto before = std::chrono::steady_clock::now();
		if (library.WaitUntilSpeechIsDone(20000) != VELMARITH_ERROR_SYNTHESIS) {
			_exit(3);
		}
		// Its CPU time went on as it read the text: stuck at the second
		// look.
		if (std::chrono::steady_clock::now() - before >= 4000ms + leeway) {
			_exit(4);
		}
		_exit(library.CleanupSpeech() == VELMARITH_OK ? 0 : 5);
	}
	const int status = exit_status_within(host, 60s);
	if (status >= 100) {
		GTEST_SKIP() << "no mount namespace with another PID namespace's /proc here";
	}
	EXPECT_EQ(status, 0) << "1: the working engine's speech failed; 3 and 4: the "
				"stuck one's did not fail, or not within its bound";
}

TEST_F(EngineDouble, MessagesOfTheMostSamplesEachReachTheFileSampleForSample)
{
	library.script("ready\nread\nsamples " + max_samples + "\nsamples " + max_samples +
		       "\nsamples 1\ndone 0\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);

	const std::string wav = read_file(wav_);
	EXPECT_TRUE(
		is_exact_speech_wav(wav, engine_protocol::sample_rate, WavLengths::of_the_file));
	const std::string samples = wav_samples(wav);
	ASSERT_EQ(samples.size(), (2 * engine_protocol::max_samples + 1) * sizeof(short));
	// The double's square wave: 25 samples at +1000, 25 at -1000, from the
	// start of each message.
	const auto *values = reinterpret_cast<const short *>(samples.data());
	for (std::size_t i = 0; i < samples.size() / sizeof(short); ++i) {
		const std::size_t in_message = i % engine_protocol::max_samples;
		ASSERT_EQ(values[i], (in_message / 25) % 2 == 0 ? 1000 : -1000) << "sample " << i;
	}
	EXPECT_EQ(library.log(),
		  (std::vector<std::string>{library.log().at(0),
					    "text " + std::to_string(sizeof sentence - 1) +
						    " for a file"}));
	expect_host_intact();
}

// An output that streams the speech asks the engine for its first samples at
// once, for each speech of the cycle; a file, for full messages.
TEST_F(EngineDouble, AStreamAsksForItsFirstSamplesAtOnceEachSpeech)
{
	library.script("ready\nspeak 100\nspeak 100\n");
	const std::string fifo = scratch_ / "speech.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	// A reader that takes whatever comes, until the writer has gone.
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	std::atomic<bool> done{false};
	std::thread drain([reader, &done] {
		char block[4096];
		while (!done) {
			if (read(reader, block, sizeof block) <= 0) {
				std::this_thread::sleep_for(1ms);
			}
		}
	});
	setenv("VELMARITH_OUTPUT", fifo.c_str(), 1);
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	for (int speech = 0; speech < 2; ++speech) {
		ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
		EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	}
	EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);
	done = true;
	drain.join();
	close(reader);
	const std::string asked = "text " + std::to_string(sizeof sentence - 1) + " for a stream";
	const std::vector<std::string> log = library.log();
	EXPECT_EQ(std::count(log.begin(), log.end(), asked), 2)
		<< "the log: " << log.size() << " lines";
}

// What a host does with its signals, as it calls InitSpeech.
struct HostSignals {
	const char *name;
	void (*set)();
	void (*restore)();
};

void block_every_signal()
{
	sigset_t all;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, nullptr);
}

void unblock_every_signal()
{
	sigset_t none;
	sigemptyset(&none);
	pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

const int ignored_by_host[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGUSR1, SIGCHLD};

void ignore_signals()
{
	for (const int signal_number : ignored_by_host) {
		signal(signal_number, SIG_IGN);
	}
}

void default_signals()
{
	for (const int signal_number : ignored_by_host) {
		signal(signal_number, SIG_DFL);
	}
}

class EngineStartConditions : public EngineDouble,
			      public ::testing::WithParamInterface<HostSignals> {};

// The first engine starts in InitSpeech, on the host's thread; the second,
// after the first failed mid-speech, on the library's speaking thread, which
// blocks every signal.
TEST_P(EngineStartConditions, EverySignalAtItsDefaultAndUnblockedFromEitherThread)
{
	library.script("ready\nread\nexit 0\n---\nready\nspeak 100\n");
	GetParam().set();
	const int started = library.InitSpeech();
	const int spoken = library.SpeakText(sentence);
	const int failed = library.WaitUntilSpeechIsDone(10000);
	const int respoken = library.SpeakText(sentence);
	const int waited = library.WaitUntilSpeechIsDone(10000);
	GetParam().restore();

	EXPECT_EQ(started, VELMARITH_OK);
	EXPECT_EQ(spoken, VELMARITH_OK);
	EXPECT_EQ(failed, VELMARITH_ERROR_SYNTHESIS);
	EXPECT_EQ(respoken, VELMARITH_OK);
	EXPECT_EQ(waited, VELMARITH_OK);
	// The blocked and ignored signals each engine started with, after its
	// pid; the C library's own signals below SIGRTMIN, which no program may
	// use, are left as it sets them.
	std::uint64_t libc_own = 0;
	for (int signal_number = 32; signal_number < SIGRTMIN; ++signal_number) {
		libc_own |= std::uint64_t(1) << (signal_number - 1);
	}
	std::vector<std::string> starts;
	for (const std::string &line : library.log()) {
		std::istringstream words(line);
		std::string word;
		std::string pid;
		std::string blocked;
		std::string ignored;
		if (words >> word >> pid >> blocked >> ignored && word == "start") {
			starts.push_back(
				std::to_string(std::stoull(blocked, nullptr, 16) & ~libc_own) +
				" " +
				std::to_string(std::stoull(ignored, nullptr, 16) & ~libc_own));
		}
	}
	EXPECT_EQ(starts, (std::vector<std::string>{"0 0", "0 0"}))
		<< "by InitSpeech, then by the speaking thread";
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(Hosts, EngineStartConditions,
			 ::testing::Values(HostSignals{"EverySignalBlocked", block_every_signal,
						       unblock_every_signal},
					   HostSignals{"SignalsIgnored", ignore_signals,
						       default_signals}),
			 [](const ::testing::TestParamInfo<HostSignals> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(EngineDouble, CleanupKillsAStoppedEngineAtOnce)
{
	// Stopped, it would never see its socket's end.
	library.script("ready\nread\nsamples 100\nstop\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	ASSERT_EQ(library.engine_pids().size(), 1U);
	const int engine = library.engine_pids()[0];
	const std::string stat = "/proc/" + std::to_string(engine) + "/stat";
	const auto deadline = Clock::now() + 2s;
	while (read_file(stat).find(") T") == std::string::npos && Clock::now() < deadline) {
		std::this_thread::sleep_for(5ms);
	}
	ASSERT_NE(read_file(stat).find(") T"), std::string::npos) << "the double did not stop";

	const auto cleaning = Clock::now();
	EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);
	EXPECT_LT(Clock::now() - cleaning, 100ms + margin);
	const auto ended_by = Clock::now() + 1s;
	while (!gone(engine) && Clock::now() < ended_by) {
		std::this_thread::sleep_for(5ms);
	}
	EXPECT_TRUE(gone(engine)) << "the stopped engine is left";
	expect_host_intact();
}

// Sends a speak message of `text`, of `kind`; false once the engine has gone.
bool send_text(int socket, const std::string &text,
	       engine_protocol::Kind kind = engine_protocol::Kind::speak)
{
	const engine_protocol::Header header{kind, static_cast<std::uint32_t>(text.size())};
	std::string message(sizeof header, '\0');
	std::memcpy(message.data(), &header, sizeof header);
	message += text;
	for (std::size_t sent = 0; sent < message.size();) {
		const ssize_t part =
			send(socket, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
		if (part <= 0) {
			return false;
		}
		sent += std::size_t(part);
	}
	return true;
}

// The real engine alone, its socket's other end in this test, its address
// space limited to `address_space` bytes (0: not limited). Returns its pid;
// `socket` is this end.
pid_t start_engine_alone(int &socket, rlim_t address_space)
{
	LibraryCopy &library = LibraryCopy::instance();
	library.use_engine(EngineChoice::real);
	const std::string engine = library.folder() + "/velmarith/velmarith-engine";
	const rlimit limit{address_space, address_space};
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
		return -1;
	}
	const pid_t child = fork();
	if (child == 0) {
		char *const arguments[] = {const_cast<char *>("velmarith-engine"), nullptr};
		const int null = open("/dev/null", O_RDWR);
		if ((address_space == 0 || setrlimit(RLIMIT_AS, &limit) == 0) &&
		    dup2(ends[1], engine_protocol::socket_descriptor) >= 0 && dup2(null, 2) == 2) {
			execve(engine.c_str(), arguments, environ);
		}
		_exit(127);
	}
	close(ends[1]);
	socket = ends[0];
	return child;
}

// Whether the engine on `socket` says first that it is ready.
bool sends_ready(int socket)
{
	engine_protocol::Header header{};
	return read_exactly(socket, &header, sizeof header) &&
	       header.kind == engine_protocol::Kind::ready;
}

// Reads one speech's messages from the engine: the samples each carried, and
// the header that ended them (done, unless the engine broke off).
std::vector<std::uint32_t> read_speech(int socket, engine_protocol::Header &last)
{
	std::vector<std::uint32_t> messages;
	std::vector<char> block;
	while (read_exactly(socket, &last, sizeof last) &&
	       last.kind == engine_protocol::Kind::samples) {
		block.resize(last.value * sizeof(short));
		if (!read_exactly(socket, block.data(), block.size())) {
			break;
		}
		messages.push_back(last.value);
	}
	return messages;
}

// Given a text larger than its address space can hold.
TEST(EngineLoop, DrainsATextItCannotHoldAndSpeaksTheNext)
{
#ifdef __SANITIZE_ADDRESS__
	GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit leaves";
#endif
	// It takes about 27 MiB loaded.
	int socket = -1;
	const pid_t child = start_engine_alone(socket, 64 << 20);
	ASSERT_GE(child, 0);
	const std::string too_large(64 << 20, 'a');

	engine_protocol::Header header{};
	ASSERT_TRUE(read_exactly(socket, &header, sizeof header));
	ASSERT_EQ(header.kind, engine_protocol::Kind::ready);
	ASSERT_TRUE(send_text(socket, too_large));
	ASSERT_TRUE(read_exactly(socket, &header, sizeof header));
	EXPECT_EQ(header.kind, engine_protocol::Kind::done);
	EXPECT_EQ(header.value, std::uint32_t(Failure::no_memory));

	ASSERT_TRUE(send_text(socket, "Yes."));
	std::uint64_t samples = 0;
	for (const std::uint32_t count : read_speech(socket, header)) {
		samples += count;
	}
	EXPECT_EQ(header.kind, engine_protocol::Kind::done) << "the next text was misread";
	EXPECT_EQ(header.value, std::uint32_t(Failure::none));
	EXPECT_GT(samples, 5000U);
	close(socket);
	EXPECT_EQ(exit_status_within(child, 5s), 0);
}

// A file's speech crosses the socket in full messages, the last one aside: a
// quarter of max_samples each until max_samples have gone, then max_samples
// each. An output that plays or streams it gets its first samples as eSpeak
// NG hands them over.
TEST(EngineLoop, SendsAFilesSpeechInFullMessagesAndAStreamsFirstSamplesAtOnce)
{
	int socket = -1;
	const pid_t child = start_engine_alone(socket, 0);
	ASSERT_GE(child, 0);
	ASSERT_TRUE(sends_ready(socket));
	engine_protocol::Header header{};

	// About 10 s of speech.
	const std::string three = std::string(sentence) + " " + sentence + " " + sentence;
	ASSERT_TRUE(send_text(socket, three, engine_protocol::Kind::speak_to_file));
	const std::vector<std::uint32_t> to_file = read_speech(socket, header);
	EXPECT_EQ(header.kind, engine_protocol::Kind::done);
	ASSERT_TRUE(send_text(socket, sentence, engine_protocol::Kind::speak));
	const std::vector<std::uint32_t> streamed = read_speech(socket, header);
	EXPECT_EQ(header.kind, engine_protocol::Kind::done);
	close(socket);
	EXPECT_EQ(exit_status_within(child, 5s), 0);

	ASSERT_GE(to_file.size(), 2U);
	std::uint64_t before = 0;
	for (std::size_t i = 0; i + 1 < to_file.size(); ++i) {
		EXPECT_EQ(to_file[i], before < engine_protocol::max_samples
					      ? engine_protocol::max_samples / 4
					      : engine_protocol::max_samples)
			<< "message " << i;
		before += to_file[i];
	}
	EXPECT_GT(before, engine_protocol::max_samples) << "no message of the most samples";
	ASSERT_FALSE(streamed.empty());
	EXPECT_LT(streamed.front(), engine_protocol::max_samples / 4) << "not sent at once";
}

// Each speech, not only the engine's first, starts with its first samples
// sent as eSpeak NG hands them over (a block of tens of milliseconds), so
// that the output starts at once.
TEST(EngineLoop, SendsTheFirstSamplesOfEachSpeechAsTheyCome)
{
	int socket = -1;
	const pid_t child = start_engine_alone(socket, 0);
	ASSERT_GE(child, 0);
	ASSERT_TRUE(sends_ready(socket));
	engine_protocol::Header header{};
	// Far more than its first samples.
	const std::string text = sentence_repeated(3);
	for (int speech = 1; speech <= 3; ++speech) {
		ASSERT_TRUE(send_text(socket, text));
		const std::vector<std::uint32_t> messages = read_speech(socket, header);
		ASSERT_EQ(header.kind, engine_protocol::Kind::done) << "speech " << speech;
		std::uint64_t sent = 0;
		for (std::size_t i = 0;
		     i < messages.size() && sent < engine_protocol::first_samples; ++i) {
			EXPECT_LT(messages[i], engine_protocol::max_samples / 4)
				<< "speech " << speech << ", message " << i;
			sent += messages[i];
		}
		EXPECT_GE(sent, engine_protocol::first_samples) << "speech " << speech;
	}
	close(socket);
	EXPECT_EQ(exit_status_within(child, 5s), 0);
}

// Slow synthesis, as on a busy machine: the engine runs in short slices
// between pauses longer than hold_bound. What it holds at a pause goes out
// once it runs again, before a message is full, rather than wait for the
// slices that would fill it.
TEST(EngineLoop, SendsWhatItHeldPastTheBoundBeforeAMessageIsFull)
{
	int socket = -1;
	const pid_t child = start_engine_alone(socket, 0);
	ASSERT_GE(child, 0);
	const int pidfd = int(syscall(SYS_pidfd_open, child, 0));
	ASSERT_GE(pidfd, 0);
	ASSERT_TRUE(sends_ready(socket));
	const auto signal = [pidfd](int number) {
		return syscall(SYS_pidfd_send_signal, pidfd, number, nullptr, 0) == 0;
	};

	// A minute of speech, a file's, so that none of it is sent at once; it
	// runs at full speed after the pauses.
	constexpr int most_pauses = 6;
	ASSERT_TRUE(send_text(socket, sentence_repeated(20), engine_protocol::Kind::speak_to_file));
	std::atomic<bool> spoken{false};
	std::atomic<int> pauses{0};
	std::thread slow([&] {
		while (!spoken && pauses < most_pauses && signal(SIGSTOP)) {
			std::this_thread::sleep_for(engine_protocol::hold_bound * 2);
			if (!signal(SIGCONT)) {
				break;
			}
			++pauses;
			std::this_thread::sleep_for(2ms);
		}
	});
	engine_protocol::Header header{};
	const std::vector<std::uint32_t> messages = read_speech(socket, header);
	spoken = true;
	slow.join();
	EXPECT_TRUE(signal(SIGCONT));
	close(pidfd);
	EXPECT_EQ(header.kind, engine_protocol::Kind::done);
	close(socket);
	EXPECT_EQ(exit_status_within(child, 5s), 0);

	ASSERT_GE(pauses, 2) << "spoken before it was slowed";
	std::uint64_t before = 0;
	int short_of_full = 0;
	for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
		const std::uint32_t full = before < engine_protocol::max_samples
						   ? engine_protocol::max_samples / 4
						   : engine_protocol::max_samples;
		short_of_full += messages[i] < full ? 1 : 0;
		before += messages[i];
	}
	EXPECT_GE(short_of_full, 1) << "held until full through " << pauses << " pauses of "
				    << (engine_protocol::hold_bound * 2).count() << " ms";
}

} // namespace
