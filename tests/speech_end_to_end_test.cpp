// SPDX-License-Identifier: MIT
// The program run with the Linux speech library, as a user runs it.
//
// Arguments after GoogleTest's own:
//   --program=PATH      the program
//   --library-dir=DIR   the folder of the speech library it is to bind
//   --espeak-ng=PATH    the espeak-ng command, for a reference recording
//   --valgrind=PATH     valgrind, for the memory check (skipped without it)
//   --nm=PATH           nm, to list what the library exports
//   --readelf=PATH      readelf, to list the libraries it needs
//   --espeak-data=DIR   eSpeak NG's data folder, copied to be damaged
//   --sanitizers=LIST   the sanitizers the program is built with, if any
//   --strace=PATH       strace, to see the order of the program's system calls

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "machine_load.h"
#include "wav.h"

namespace {

struct Parameters {
	std::string program;
	std::string library_dir;
	std::string espeak_ng;
	std::string valgrind;
	std::string nm;
	std::string readelf;
	std::string espeak_data;
	std::string sanitizers;
	std::string strace;
};
Parameters parameters;

const char init_failed[] = "Failed to initialize Velmarith.\n";
// What a run adds to the bounds of the calls it makes on an idle 2-core
// machine: starting the process and eSpeak NG, and the scheduler's delays.
// A busy machine stretches it, and so does a sanitizer's build, whose
// runtime starts with the process and checks for leaks as it exits.
const double run_margin_seconds = SANITIZED_BUILD ? 1.0 : 0.3;

// Each run gets a home of its own, whose .asoundrc decides what ALSA's
// "default" device is.
class SpeechEndToEnd : public ::testing::Test {
protected:
	void SetUp() override { std::filesystem::create_directory(scratch_ / "home"); }

	// Why the run cannot have a mount namespace of its own, whose mounts go
	// with it (empty when it can): in a chroot or a container the root's
	// propagation may not be changed.
	static std::string mount_namespace_refusal()
	{
		const ProcessOutcome probe = run_process(
			{"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/true"}, {});
		return probe.exit_status == 0
			       ? ""
			       : "no mount namespace of the test's own here: " + probe.err;
	}

	void set_default_device(const std::string &definition) const
	{
		std::ofstream(scratch_ / "home/.asoundrc") << "pcm.!default " << definition << "\n";
	}

	ProcessOutcome run(std::vector<std::string> environment,
			   std::vector<std::string> command = {},
			   const Interruption &interruption = {}) const
	{
		const std::vector<std::string> inherited =
			inherited_environment({"VELMARITH_", "HOME=", "LD_LIBRARY_PATH=", "ALSA_"});
		environment.insert(environment.end(), inherited.begin(), inherited.end());
		environment.push_back("HOME=" + (scratch_ / "home"));
		environment.push_back("LD_LIBRARY_PATH=" + library_dir_);
		command.push_back(parameters.program);
		return run_process(command, environment, {}, interruption);
	}

	// What eSpeak NG's own command writes for the sentence into `path`.
	static void write_reference(const std::string &path)
	{
		const ProcessOutcome made =
			run_process({parameters.espeak_ng, "-w", path, sentence}, {});
		EXPECT_EQ(made.exit_status, 0) << made.err;
	}

	WavSummary reference_recording() const
	{
		const std::string path = scratch_ / "home/reference.wav";
		write_reference(path);
		return summarise_wav(path);
	}

	ScratchDir scratch_;
	std::string library_dir_ = parameters.library_dir;
};

TEST_F(SpeechEndToEnd, WritesTheSentenceAsLongAsEspeakNgDoes)
{
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"home", "speech.wav"}));
	const WavSummary speech = summarise_wav(scratch_ / "speech.wav");
	const WavSummary reference = reference_recording();
	ASSERT_TRUE(speech.readable);
	ASSERT_TRUE(reference.readable);
	EXPECT_EQ(speech.channels, 1);
	EXPECT_EQ(speech.sample_rate, reference.sample_rate);
	EXPECT_GT(speech.seconds(), 2.0);
	EXPECT_LT(speech.seconds(), 5.0);
	EXPECT_NEAR(speech.seconds(), reference.seconds(), 0.05 * reference.seconds());
	EXPECT_GT(speech.rms, 0.5 * reference.rms) << "near silence";
}

// What is written into a new FIFO at `path` while `write` runs, read on a
// thread of the test's own.
std::string read_through_fifo(const std::string &path, const std::function<void()> &write)
{
	EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
	std::string received;
	std::thread reader([&] {
		const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		char block[4096];
		ssize_t count = 0;
		while (fd >= 0 && (count = read(fd, block, sizeof block)) > 0) {
			received.append(block, std::size_t(count));
		}
		close(fd);
	});
	write();
	// A writer that never came leaves the reader waiting to open: this one
	// lets it go, with nothing written.
	close(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
	reader.join();
	return received;
}

// Where the program's speech goes, and what espeak-ng -w writes to the same
// kind of place.
struct SameSpeechCase {
	const char *name;
	bool into_fifo; // otherwise a new file
	WavLengths lengths;
};

class SameSpeechAsEspeakNg : public SpeechEndToEnd,
			     public ::testing::WithParamInterface<SameSpeechCase> {};

TEST_P(SameSpeechAsEspeakNg, ByteForByte)
{
	const std::string path = scratch_ / "speech.wav";
	const std::string reference_path = scratch_ / "home/reference.wav";
	std::string written;
	std::string reference;
	ProcessOutcome outcome;
	if (GetParam().into_fifo) {
		written = read_through_fifo(path,
					    [&] { outcome = run({"VELMARITH_OUTPUT=" + path}); });
		reference =
			read_through_fifo(reference_path, [&] { write_reference(reference_path); });
	} else {
		outcome = run({"VELMARITH_OUTPUT=" + path});
		written = read_file(path);
		write_reference(reference_path);
		reference = read_file(reference_path);
	}

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(is_exact_speech_wav(written, 22050, GetParam().lengths));
	EXPECT_TRUE(is_exact_speech_wav(reference, 22050, GetParam().lengths)) << "espeak-ng's";
	EXPECT_GT(written.size(), 2 * 22050U) << "at least a second of speech";
	EXPECT_TRUE(written == reference) << "the program wrote " << written.size()
					  << " bytes, espeak-ng " << reference.size();
}

INSTANTIATE_TEST_SUITE_P(Outputs, SameSpeechAsEspeakNg,
			 ::testing::Values(SameSpeechCase{"File", false, WavLengths::of_the_file},
					   SameSpeechCase{"Fifo", true, WavLengths::unknown}),
			 [](const ::testing::TestParamInfo<SameSpeechCase> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(SpeechEndToEnd, PlaysTheSentenceOnTheDefaultAlsaDevice)
{
	const std::string played = scratch_ / "played.raw";
	set_default_device("{ type file slave.pcm \"null\" file \"" + played +
			   "\" format \"raw\" }");
	const ProcessOutcome outcome = run({});

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	const std::string reference = scratch_ / "home/reference.wav";
	write_reference(reference);
	const std::string samples = read_file(played);
	EXPECT_GT(samples.size(), 2 * 22050U) << "at least a second of speech";
	EXPECT_TRUE(samples == wav_samples(read_file(reference)))
		<< "the device got " << samples.size() << " bytes, espeak-ng wrote "
		<< wav_samples(read_file(reference)).size();
}

TEST_F(SpeechEndToEnd, WithoutADeviceOrAFileOnlyTheProgramSpeaks)
{
	set_default_device("{ type hw card 31 }");
	const ProcessOutcome outcome = run({});

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
}

// libasound is loaded at the first ALSA output: where it cannot be loaded,
// the WAV file is still written, and an ALSA output fails the start with the
// program's line alone.
TEST_F(SpeechEndToEnd, WithoutLibasoundOnlyAnAlsaOutputFails)
{
	// A file by libasound's name that is no library: the loader finds it
	// first and looks no further.
	const std::string broken = scratch_ / "broken";
	std::filesystem::create_directory(broken);
	std::ofstream(broken + "/libasound.so.2") << "not a library\n";
	library_dir_ = broken + ":" + parameters.library_dir;

	const ProcessOutcome written = run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});
	EXPECT_EQ(written.exit_status, 0);
	EXPECT_EQ(written.err, "");
	write_reference(scratch_ / "home/reference.wav");
	EXPECT_TRUE(read_file(scratch_ / "speech.wav") ==
		    read_file(scratch_ / "home/reference.wav"))
		<< "not the speech eSpeak NG makes";

	set_default_device("{ type null }");
	const ProcessOutcome played = run({});
	EXPECT_EQ(played.exit_status, 255);
	EXPECT_EQ(played.err, init_failed);
}

TEST_F(SpeechEndToEnd, AnOutputThatCannotBeCreatedFailsTheStart)
{
	const ProcessOutcome outcome =
		run({"VELMARITH_OUTPUT=" + (scratch_ / "missing/speech.wav")});

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"home"});
}

// Four runs of the program at once, again and again, on one path: each
// succeeds with nothing on standard error, and the path holds the sentence.
TEST_F(SpeechEndToEnd, RunsWritingOnePathAtOnceAllSucceed)
{
	const std::string path = scratch_ / "speech.wav";
	std::vector<ProcessOutcome> outcomes(40);
	std::vector<std::thread> runners;
	for (std::size_t runner = 0; runner < 4; ++runner) {
		runners.emplace_back([&, runner] {
			for (std::size_t run_number = runner; run_number < outcomes.size();
			     run_number += 4) {
				outcomes[run_number] = run({"VELMARITH_OUTPUT=" + path});
			}
		});
	}
	for (std::thread &runner : runners) {
		runner.join();
	}
	for (const ProcessOutcome &outcome : outcomes) {
		EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
		EXPECT_EQ(outcome.err, "");
	}
	EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"home", "speech.wav"}));
	EXPECT_TRUE(is_exact_speech_wav(read_file(path), 22050, WavLengths::of_the_file));
}

TEST_F(SpeechEndToEnd, MemcheckFindsNoErrorAndNothingDefinitelyLost)
{
	if (parameters.valgrind.empty()) {
		GTEST_SKIP() << "no --valgrind given (a sanitizer build)";
	}
	const ProcessOutcome outcome =
		run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")},
		    {parameters.valgrind, "--quiet", "--error-exitcode=99", "--leak-check=full",
		     "--show-leak-kinds=definite", "--errors-for-leak-kinds=definite"});

	// Valgrind 3.19 does not know the pidfd calls the library ends its
	// engine with, and says so (the engine then ends through its socket):
	// its own notices are left out, every other line is the run's.
	std::istringstream lines(outcome.err);
	std::string run_err;
	for (std::string line; std::getline(lines, line);) {
		if (line.rfind("--", 0) != 0) {
			run_err += line + "\n";
		}
	}
	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(run_err, "");
	EXPECT_TRUE(summarise_wav(scratch_ / "speech.wav").readable);
}

// The program stopped by a signal at random moments of its run, again and
// again: the path holds the old file or the complete new one, and its folder
// nothing else.
class InterruptedRun : public SpeechEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(InterruptedRun, LeavesTheOldFileOrTheNewOneAndNothingElse)
{
	const std::string path = scratch_ / "speech.wav";
	const WavSummary reference = reference_recording();
	std::minstd_rand random(std::random_device{}());
	for (int attempt = 0; attempt < 16; ++attempt) {
		std::ofstream(path) << "old";
		// The whole run takes about 30 ms.
		const std::chrono::microseconds after(random() % 40000);
		// A signal that lands during LeakSanitizer's check at exit stops
		// the program, not the check's own tracing task, which then says
		// so on stderr: the sanitizers' leak check is left to other tests.
		const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + path,
						    "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
						   {}, {GetParam(), after});

		std::vector<std::string> entries = scratch_.entries();
		// Replacing a file takes two calls: a link to a name of the
		// library's own, then a rename over the target. A signal
		// between the two leaves that name, holding the whole speech.
		if (entries.size() == 3 && entries[0].rfind(".velmarith-", 0) == 0 &&
		    entries[0].size() == 19) {
			EXPECT_EQ(read_file(path), "old");
			EXPECT_EQ(summarise_wav(scratch_ / entries[0]).frames, reference.frames);
			std::filesystem::remove(scratch_ / entries[0]);
			entries.erase(entries.begin());
		}
		ASSERT_EQ(entries, (std::vector<std::string>{"home", "speech.wav"}))
			<< "signalled after " << after.count() << " us";
		if (read_file(path) != "old") {
			const WavSummary speech = summarise_wav(path);
			ASSERT_TRUE(speech.readable)
				<< "signalled after " << after.count() << " us";
			EXPECT_EQ(speech.frames, reference.frames);
		}
		EXPECT_EQ(outcome.out, "");
		EXPECT_EQ(outcome.err, "");
	}
}

INSTANTIATE_TEST_SUITE_P(Signals, InterruptedRun,
			 ::testing::Values(SIGKILL, SIGTERM, SIGINT, SIGHUP),
			 [](const ::testing::TestParamInfo<int> &row) {
				 return std::string(sigabbrev_np(row.param));
			 });

// One system call of a run traced by strace -f -y: the call's name, the path
// of its first argument when that is a descriptor, and the whole line.
struct TracedCall {
	std::string name;
	std::string path;
	std::string line;
};

std::vector<TracedCall> traced_calls(const std::string &log)
{
	std::vector<TracedCall> calls;
	std::istringstream lines(log);
	// A call another process interrupts shows as "1234  fsync(7</x/#5>
	// <unfinished ...>", then "1234  <... fsync resumed>) = 0": taken
	// as one line, where it ended.
	std::map<std::string, std::string> unfinished;
	const std::string unfinished_mark = " <unfinished ...>";
	for (std::string line; std::getline(lines, line);) {
		const std::string pid = line.substr(0, line.find(' '));
		const std::string::size_type resumed = line.find(" resumed>");
		if (line.size() > unfinished_mark.size() &&
		    line.compare(line.size() - unfinished_mark.size(), unfinished_mark.size(),
				 unfinished_mark) == 0) {
			unfinished[pid] = line.substr(0, line.size() - unfinished_mark.size());
			continue;
		}
		if (resumed != std::string::npos && unfinished.count(pid) != 0) {
			line = unfinished[pid] + line.substr(resumed + 9);
			unfinished.erase(pid);
		}
		// "1234  write(4</tmp/x/#567>(deleted), ...) = 66150"
		const std::string::size_type name_at = line.find_first_not_of(' ', line.find(' '));
		const std::string::size_type open_at = line.find('(', name_at);
		if (name_at == std::string::npos || open_at == std::string::npos) {
			continue;
		}
		TracedCall call{line.substr(name_at, open_at - name_at), "", line};
		const std::string::size_type after_fd =
			line.find_first_not_of("0123456789", open_at + 1);
		if (after_fd > open_at + 1 && after_fd < line.size() && line[after_fd] == '<') {
			call.path =
				line.substr(after_fd + 1, line.find('>', after_fd) - after_fd - 1);
		}
		calls.push_back(call);
	}
	return calls;
}

// What is at the output's path before a run.
enum class AtThePath {
	nothing,
	an_old_file,
	// A file the user may write in a folder the user may not add to.
	a_file_written_in_place,
};

// Whether the file a replacement is made of is written, then synced, then
// given its name, whatever was at the path; and whether a file written in
// place is synced after its last write.
class DurableReplacement : public SpeechEndToEnd,
			   public ::testing::WithParamInterface<AtThePath> {};

TEST_P(DurableReplacement, WritesThenSyncsThenRenames)
{
	if (access(parameters.strace.c_str(), X_OK) != 0 ||
	    run_process({parameters.strace, "-o", "/dev/null", "/bin/true"}, {}).exit_status != 0) {
		GTEST_SKIP() << "strace (" << parameters.strace << ") cannot trace a process here";
	}
	const bool in_place = GetParam() == AtThePath::a_file_written_in_place;
	const std::string path = scratch_ / "speech.wav";
	if (GetParam() != AtThePath::nothing) {
		std::ofstream(path) << "old";
	}
	const std::string log = scratch_ / "home/trace";
	// The calls that write, sync and name the file.
	const std::string traced = "trace=write,pwrite64,writev,pwritev,pwritev2,fsync,"
				   "fdatasync,link,linkat,rename,renameat,renameat2";
	std::vector<std::string> command = {
		parameters.strace, "-f", "-y", "-qq", "-o", log, "-e", traced};
	if (in_place && geteuid() == 0) {
		// Root may add to any folder: the program runs as nobody, in a
		// folder of root's.
		ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
		ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
		command.insert(command.end(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
					       "--clear-groups"});
	} else if (in_place) {
		ASSERT_EQ(chmod(scratch_.path().c_str(), 0555), 0);
	}
	struct stat before = {};
	stat(path.c_str(), &before);
	// LeakSanitizer cannot work in a traced process: the sanitizer builds'
	// leak check is left to the other tests.
	const ProcessOutcome outcome =
		run({"VELMARITH_OUTPUT=" + path, "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
		    command);
	chmod(scratch_.path().c_str(), 0700);
	ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

	// Indexes into the calls: the last write into a file of the folder, the
	// first sync of one after it, and the call that gives the target's name.
	const std::vector<TracedCall> calls = traced_calls(read_file(log));
	const auto in_folder = [&](const TracedCall &call) {
		return call.path.rfind(scratch_.path() + "/", 0) == 0 &&
		       call.path.find('/', scratch_.path().size() + 1) == std::string::npos;
	};
	std::size_t last_write = calls.size();
	std::size_t sync = calls.size();
	std::size_t naming = calls.size();
	for (std::size_t i = 0; i < calls.size(); ++i) {
		const TracedCall &call = calls[i];
		if (call.name.find("write") != std::string::npos && in_folder(call)) {
			last_write = i;
			sync = calls.size();
		} else if ((call.name == "fsync" || call.name == "fdatasync") && in_folder(call) &&
			   sync == calls.size() && call.line.find(") = 0") != std::string::npos) {
			sync = i;
		} else if ((call.name.find("link") != std::string::npos ||
			    call.name.find("rename") != std::string::npos) &&
			   call.line.find("\"speech.wav\"") != std::string::npos &&
			   call.line.find(") = 0") != std::string::npos) {
			naming = i;
		}
	}
	ASSERT_LT(last_write, calls.size()) << "no write into the folder seen";
	EXPECT_LT(sync, calls.size()) << "no sync after the last write";
	EXPECT_LT(last_write, sync);
	if (in_place) {
		EXPECT_EQ(naming, calls.size()) << "replaced, not written in place";
		struct stat after = {};
		EXPECT_EQ(stat(path.c_str(), &after), 0);
		EXPECT_EQ(after.st_ino, before.st_ino);
	} else {
		EXPECT_LT(naming, calls.size()) << "the target was never named";
		EXPECT_LT(sync, naming) << "synced after it was named";
	}
	EXPECT_TRUE(is_exact_speech_wav(read_file(path), 22050, WavLengths::of_the_file));
}

std::string at_the_path_name(const ::testing::TestParamInfo<AtThePath> &row)
{
	const char *const names[] = {"NothingThere", "AnOldFile", "AFileWrittenInPlace"};
	return names[int(row.param)];
}

INSTANTIATE_TEST_SUITE_P(Targets, DurableReplacement,
			 ::testing::Values(AtThePath::nothing, AtThePath::an_old_file,
					   AtThePath::a_file_written_in_place),
			 at_the_path_name);

// A whole run to a file waits for each thing it waits for (the engine, its
// end, the speech) without sleeping in steps, and signals its engine through
// its pidfd, never by a number.
TEST_F(SpeechEndToEnd, ARunSleepsNowhereAndSignalsOnlyThroughAPidfd)
{
	if (access(parameters.strace.c_str(), X_OK) != 0 ||
	    run_process({parameters.strace, "-o", "/dev/null", "/bin/true"}, {}).exit_status != 0) {
		GTEST_SKIP() << "strace (" << parameters.strace << ") cannot trace a process here";
	}
	const std::string log = scratch_ / "home/trace";
	const std::string traced = "trace=nanosleep,clock_nanosleep,kill,tkill,tgkill,"
				   "rt_sigqueueinfo,rt_tgsigqueueinfo,wait4,waitid,"
				   "pidfd_send_signal";
	const ProcessOutcome outcome =
		run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav"),
		     "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
		    {parameters.strace, "-f", "-qq", "-o", log, "-e", traced});
	ASSERT_EQ(outcome.exit_status, 0) << outcome.err;

	std::map<std::string, int> calls;
	for (const TracedCall &call : traced_calls(read_file(log))) {
		++calls[call.name];
		if (call.name == "waitid") {
			EXPECT_NE(call.line.find("P_PIDFD"), std::string::npos) << call.line;
		}
	}
	for (const char *refused : {"nanosleep", "clock_nanosleep", "kill", "tkill", "tgkill",
				    "rt_sigqueueinfo", "rt_tgsigqueueinfo", "wait4"}) {
		EXPECT_EQ(calls[refused], 0) << refused;
	}
	EXPECT_GE(calls["pidfd_send_signal"], 1) << "the engine is ended through its pidfd";
	EXPECT_GE(calls["waitid"], 1) << "the engine is reaped through its pidfd";
}

// A setuid or setgid host takes none of the library's variables from its
// caller, who could have it write a file of root's wherever they like: the
// program, setuid root and run by nobody, does not touch the file its
// caller names.
TEST_F(SpeechEndToEnd, ASetuidHostTakesNoVariableFromItsCaller)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "making a program setuid root takes root";
	}
	if (!parameters.sanitizers.empty()) {
		GTEST_SKIP() << "the sanitizers' runtimes refuse a setuid program";
	}
	const std::string host = scratch_ / "velmarith-test";
	std::filesystem::copy_file(parameters.program, host);
	ASSERT_EQ(chmod(scratch_.path().c_str(), 0777), 0);
	ASSERT_EQ(chmod(host.c_str(), 04755), 0);
	const ProcessOutcome probe =
		run_process({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
			     "/bin/sh", "-c", "test -u \"$1\" && test -x \"$1\"", "sh", host},
			    {});
	if (probe.exit_status != 0) {
		chmod(scratch_.path().c_str(), 0700);
		GTEST_SKIP() << "the scratch folder's file system runs no setuid program as nobody";
	}
	const std::string path = scratch_ / "made-by-root.wav";
	// The caller's eSpeak NG data, which the engine would load with root's
	// privileges: its first file, watched for any open.
	const std::string data = scratch_ / "home/data/espeak-ng-data";
	std::filesystem::create_directories(data);
	std::filesystem::copy_file(parameters.espeak_data + "/phontab", data + "/phontab");
	const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
	ASSERT_GE(watch, 0);
	ASSERT_GE(inotify_add_watch(watch, data.c_str(), IN_OPEN), 0);
	// The program finds the library in the build's folder by its run path,
	// which a setuid program keeps; the caller's device is not taken either,
	// only the default one is left.
	const ProcessOutcome outcome = run_process(
		{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", host},
		{"VELMARITH_OUTPUT=" + path, "VELMARITH_ALSA_DEVICE=null",
		 "ESPEAK_DATA_PATH=" + (scratch_ / "home/data"), "HOME=" + (scratch_ / "home")});
	// Nor the caller's ALSA device, which could name a file for root to
	// write (ALSA's file plugin), here in a folder only root may write to.
	const std::string roots = scratch_ / "home/roots";
	std::filesystem::create_directory(roots);
	ASSERT_EQ(chmod(roots.c_str(), 0755), 0);
	const ProcessOutcome played = run_process(
		{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", host},
		{"VELMARITH_ALSA_DEVICE=file:'" + roots + "/made-by-root.raw'",
		 "HOME=" + (scratch_ / "home")});
	chmod(scratch_.path().c_str(), 0700);
	EXPECT_EQ(played.out, "");
	EXPECT_TRUE(played.err == "" || played.err == "Failed to initialize Velmarith.\n")
		<< played.err;
	EXPECT_EQ(folder_entries(roots), std::vector<std::string>{});
	alignas(inotify_event) char events[4096];
	EXPECT_LT(read(watch, events, sizeof events), 0)
		<< "the caller's eSpeak NG data was opened";
	close(watch);
	EXPECT_EQ(outcome.out, "");
	EXPECT_TRUE(outcome.err == "" || outcome.err == "Failed to initialize Velmarith.\n")
		<< outcome.err;
	EXPECT_EQ(folder_entries(scratch_.path()),
		  (std::vector<std::string>{"home", "velmarith-test"}));
}

TEST_F(SpeechEndToEnd, AFileTheUserMayNotWriteIsRefusedAndKept)
{
	const std::string path = scratch_ / "speech.wav";
	std::ofstream(path) << "old";
	ASSERT_EQ(chmod(path.c_str(), 0444), 0);
	std::vector<std::string> as_user;
	if (geteuid() == 0) {
		// Root may write any file: the program runs as nobody instead.
		ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
		as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
	}
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + path}, as_user);

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
	EXPECT_EQ(read_file(path), "old");
	struct stat kept = {};
	ASSERT_EQ(stat(path.c_str(), &kept), 0);
	EXPECT_EQ(kept.st_mode & 07777, 0444U);
	EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"home", "speech.wav"}));
}

// No file at the path, in a folder the user may not add a file to: the
// speech's file cannot be made, which fails the start.
TEST_F(SpeechEndToEnd, AFolderTheUserMayNotAddToFailsTheStart)
{
	const std::string folder = scratch_ / "closed";
	std::filesystem::create_directory(folder);
	std::vector<std::string> as_user;
	if (geteuid() == 0) {
		// Root may write in any folder: the program runs as nobody instead.
		ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
		as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
	}
	ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + folder + "/speech.wav"}, as_user);
	chmod(folder.c_str(), 0755);

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
	EXPECT_EQ(folder_entries(folder), std::vector<std::string>{});
}

TEST_F(SpeechEndToEnd, AReplacedFileKeepsItsSetUserIdBitWhenAUserWritesIt)
{
	// Writing a file clears its set-user-ID bit unless the writer may set
	// it anyway (as root may): the program runs as nobody.
	const std::string path = scratch_ / "speech.wav";
	std::ofstream(path) << "old";
	std::vector<std::string> as_user;
	if (geteuid() == 0) {
		for (const std::string &owned : {path, scratch_.path(), scratch_ / "home"}) {
			ASSERT_EQ(chown(owned.c_str(), 65534, 65534), 0) << owned;
		}
		as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
	}
	ASSERT_EQ(chmod(path.c_str(), 04750), 0);

	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + path}, as_user);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	struct stat replaced = {};
	ASSERT_EQ(stat(path.c_str(), &replaced), 0);
	EXPECT_EQ(replaced.st_mode & 07777, 04750U);
	EXPECT_EQ(replaced.st_uid, geteuid() == 0 ? 65534U : geteuid());
	EXPECT_TRUE(is_exact_speech_wav(read_file(path), 22050, WavLengths::of_the_file));
}

TEST_F(SpeechEndToEnd, AFullFileSystemKeepsTheOldFileAndLeavesNothing)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "mounting a small file system of the test's own takes root";
	}
	const std::string refusal = mount_namespace_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	// A 64 KiB file system, in a mount namespace of the run's own, takes the
	// old file but not the speech.
	const std::string script = "mount -t tmpfs -o size=64k velmarith \"$1\" || exit 90\n"
				   "printf old > \"$1/speech.wav\"\n"
				   "VELMARITH_OUTPUT=\"$1/speech.wav\" \"$2\"\n"
				   "status=$?\n"
				   "ls -A \"$1\"; cat \"$1/speech.wav\"; exit $status\n";
	const std::string folder = scratch_ / "small";
	std::filesystem::create_directory(folder);
	const ProcessOutcome outcome = run({}, {"/usr/bin/unshare", "-m", "--propagation",
						"private", "/bin/sh", "-c", script, "sh", folder});

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "speech.wav\nold");
	EXPECT_EQ(outcome.err, "");
}

TEST_F(SpeechEndToEnd, WithoutUnnamedFilesTheFileIsStillReplacedWhole)
{
	if (geteuid() != 0 || access("/usr/bin/bindfs", X_OK) != 0 ||
	    access("/dev/fuse", R_OK | W_OK) != 0) {
		GTEST_SKIP() << "needs root, /dev/fuse and bindfs";
	}
	const std::string refusal = mount_namespace_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	// bindfs, a FUSE file system, makes no unnamed files (O_TMPFILE): the
	// speech goes to a named file of the library's own first. It runs in a
	// mount namespace of the run's own, over the folder "files".
	const std::string files = scratch_ / "files";
	const std::string view = scratch_ / "view";
	std::filesystem::create_directory(files);
	std::filesystem::create_directory(view);
	std::ofstream(files + "/speech.wav") << "old";
	const std::string script = "/usr/bin/bindfs \"$1\" \"$2\" || exit 90\n"
				   "VELMARITH_OUTPUT=\"$2/speech.wav\" \"$3\"\n"
				   "status=$?\n"
				   "/bin/fusermount -u \"$2\"\n"
				   "exit $status\n";
	const ProcessOutcome outcome =
		run({}, {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
			 script, "sh", files, view});

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(folder_entries(files), std::vector<std::string>{"speech.wav"});
	EXPECT_EQ(summarise_wav(files + "/speech.wav").frames, reference_recording().frames);
}

// An ALSA device that stops taking samples: the "file" plugin writing into a
// FIFO whose reader never comes, or never reads.
struct StalledDevice {
	const char *name;
	bool reader_opens;
	int exit_status;
	const char *message;
	double at_least_seconds; // the figure the README gives
	double bound_seconds;    // the most the run may take, less the margin
};

class StalledDeviceRun : public SpeechEndToEnd,
			 public ::testing::WithParamInterface<StalledDevice> {};

TEST_P(StalledDeviceRun, EndsWithinItsBound)
{
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	set_default_device("{ type file slave.pcm \"null\" file \"" + fifo + "\" format \"raw\" }");
	// Open for reading and writing: a reader that takes nothing.
	const int reader = GetParam().reader_opens ? open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;

	const MachineLoad load;
	const auto started = std::chrono::steady_clock::now();
	const ProcessOutcome outcome = run({});
	const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
	if (reader >= 0) {
		close(reader);
	}

	EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, GetParam().message);
	EXPECT_GE(took.count(), GetParam().at_least_seconds);
	EXPECT_LT(took.count(), GetParam().bound_seconds + run_margin_seconds * load.slowdown());
}

INSTANTIATE_TEST_SUITE_P(Devices, StalledDeviceRun,
			 ::testing::Values(
				 // Opening the device gives up after 2 s.
				 StalledDevice{"NoReader", false, 255, init_failed, 2.0, 2.0},
				 // The wait's 10 s limit, then the release's 100 ms.
				 StalledDevice{"ReaderThatNeverReads", true, 0, "", 10.0, 10.1}),
			 [](const ::testing::TestParamInfo<StalledDevice> &row) {
				 return std::string(row.param.name);
			 });

// A cgroup of the test's own that holds what runs in it to `quota_us`
// microseconds of CPU time in each 100 ms (cgroup v2's cpu.max, or v1's cpu
// controller); removed when this goes, once what ran in it has ended.
class CpuQuota {
public:
	explicit CpuQuota(long quota_us)
	{
		static int made = 0;
		const std::string name =
			"velmarith-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
		const bool v2 = std::filesystem::exists("/sys/fs/cgroup/cgroup.controllers");
		const std::string path = (v2 ? "/sys/fs/cgroup/" : "/sys/fs/cgroup/cpu/") + name;
		if (mkdir(path.c_str(), 0755) != 0) {
			refusal_ = "no cgroup of the test's own at " + path + ": " +
				   std::strerror(errno);
			return;
		}
		path_ = path;
		const std::string quota = std::to_string(quota_us);
		const bool limited = v2 ? set(path + "/cpu.max", quota + " 100000")
					: set(path + "/cpu.cfs_period_us", "100000") &&
						     set(path + "/cpu.cfs_quota_us", quota);
		if (!limited) {
			refusal_ = "the cgroup " + path + " takes no CPU quota";
		}
	}
	~CpuQuota()
	{
		// A process that has just ended may still be counted a moment.
		for (int attempt = 0; !path_.empty() && attempt < 100; ++attempt) {
			if (rmdir(path_.c_str()) == 0 || errno != EBUSY) {
				break;
			}
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		}
	}
	CpuQuota(const CpuQuota &) = delete;
	CpuQuota &operator=(const CpuQuota &) = delete;

	// Why the quota cannot be had here; empty when it can.
	const std::string &refusal() const { return refusal_; }
	// A command prefix that runs what follows it in the cgroup.
	std::vector<std::string> inside() const
	{
		return {"/bin/sh", "-c", "echo $$ > \"$0\" && exec \"$@\"",
			path_ + "/cgroup.procs"};
	}

private:
	static bool set(const std::string &file, const std::string &value)
	{
		std::ofstream(file) << value;
		std::ifstream written(file);
		std::string first;
		return written >> first && value.rfind(first, 0) == 0;
	}

	std::string path_;
	std::string refusal_;
};

// A machine that gives the program little CPU time: slow is not stuck, so
// the program speaks the sentence, byte for byte as espeak-ng -w does.
struct StarvedMachine {
	const char *name;
	long quota_us;  // of each 100 ms
	int busy_loops; // beside the program, in the same cgroup
};

class StarvedRun : public SpeechEndToEnd, public ::testing::WithParamInterface<StarvedMachine> {};

TEST_P(StarvedRun, SpeaksTheSentenceAsEspeakNgDoes)
{
	if (!parameters.sanitizers.empty()) {
		GTEST_SKIP()
			<< "a build with sanitizers needs several times the CPU time, past the "
			   "program's 10 s wait";
	}
	const CpuQuota quota(GetParam().quota_us);
	if (!quota.refusal().empty()) {
		GTEST_SKIP() << quota.refusal();
	}
	std::vector<std::unique_ptr<BackgroundProcess>> busy;
	busy.reserve(std::size_t(GetParam().busy_loops));
	std::vector<std::string> loop = quota.inside();
	loop.insert(loop.end(), {"/bin/sh", "-c", "while :; do :; done"});
	for (int i = 0; i < GetParam().busy_loops; ++i) {
		busy.push_back(
			std::make_unique<BackgroundProcess>(loop, std::vector<std::string>{}));
	}
	const std::string path = scratch_ / "speech.wav";
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + path}, quota.inside());
	for (const auto &process : busy) {
		process->end(SIGKILL);
	}
	const std::string reference_path = scratch_ / "home/reference.wav";
	write_reference(reference_path);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_TRUE(read_file(path) == read_file(reference_path))
		<< "the program wrote " << read_file(path).size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Machines, StarvedRun,
			 ::testing::Values(StarvedMachine{"OnePercentOfACpu", 1000, 0},
					   // Each of the 12 processes gets under 1%.
					   StarvedMachine{"TenBusyLoopsInTenPercent", 10000, 10}),
			 [](const ::testing::TestParamInfo<StarvedMachine> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(SpeechEndToEnd, ABlockDeviceIsRefusedAndLeftAsItWas)
{
	if (geteuid() != 0) {
		GTEST_SKIP() << "making a loop device takes root";
	}
	const std::string image = scratch_ / "disk.img";
	// A pattern that the device must still hold afterwards.
	std::string content(1 << 20, '\0');
	for (std::size_t i = 0; i < content.size(); ++i) {
		content[i] = static_cast<char>(i % 251);
	}
	std::ofstream(image, std::ios::binary) << content;
	const ProcessOutcome attached =
		run_process({"/usr/sbin/losetup", "--find", "--show", image}, {});
	if (attached.exit_status != 0) {
		GTEST_SKIP() << "no loop device here: " << attached.err;
	}
	const std::string device = attached.out.substr(0, attached.out.find('\n'));

	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + device});
	const ProcessOutcome detached = run_process({"/usr/sbin/losetup", "-d", device}, {});

	EXPECT_EQ(detached.exit_status, 0) << detached.err;
	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.err, init_failed);
	EXPECT_TRUE(read_file(image) == content) << "the device was written";
}

// eSpeak NG's data, damaged: a scratch copy of it with one file missing, cut
// short, with the offset at its bytes 4 to 7 (a dictionary's rules, after
// its hash chains) moved, or with damage that `plant` places where the file's
// layout puts what it damages.
struct DamagedData {
	const char *name;
	const char *file;
	bool missing;
	long kept_bytes;       // from the start; below 0, that many fewer than all
	int kept_percent = -1; // when 0 or more: the share kept, instead
	std::int32_t offset_moved = 0;
	void (*plant)(std::string &) = nullptr;
};

// The tables' header: their count in byte 0, then from byte 4 each table's
// phoneme count, the table it includes (counted from 1) and the rest of its
// header, then its phonemes. The last table, which English does not read, is
// made to include itself.
void make_the_last_table_include_itself(std::string &tables)
{
	const std::size_t header_bytes = 36;
	const std::size_t phoneme_bytes = 16;
	if (tables.empty()) {
		return;
	}
	const auto count = static_cast<unsigned char>(tables[0]);
	std::size_t at = 4;
	for (unsigned table = 0; table + 1 < count && at < tables.size(); ++table) {
		at += header_bytes + phoneme_bytes * static_cast<unsigned char>(tables[at]);
	}
	if (count != 0 && at + 1 < tables.size()) {
		tables[at + 1] = static_cast<char>(count);
	}
}

// A procedure call is two words in the machine's order, 0x91 in the top byte
// of the first with the target's top bits below, the rest of the target in
// the second. The first such call is pointed at its own second word; one
// whose target lies outside the index is a sound's or a name's bytes instead.
void call_into_an_instruction(std::string &index)
{
	const std::size_t words = index.size() / 2;
	for (std::size_t at = 0; at + 1 < words; ++at) {
		std::uint16_t word = 0;
		std::uint16_t next = 0;
		std::memcpy(&word, index.data() + 2 * at, sizeof word);
		std::memcpy(&next, index.data() + 2 * (at + 1), sizeof next);
		if (word >> 8 != 0x91 || (std::size_t(word & 0xf) << 16) + next >= words) {
			continue;
		}
		const std::size_t target = at + 1;
		word = static_cast<std::uint16_t>((word & 0xfff0) | ((target >> 16) & 0xf));
		const auto low = static_cast<std::uint16_t>(target & 0xffff);
		std::memcpy(index.data() + 2 * at, &word, sizeof word);
		std::memcpy(index.data() + 2 * target, &low, sizeof low);
		return;
	}
}

void append_a_byte(std::string &file)
{
	file.push_back('\0');
}

const long all_bytes = std::numeric_limits<long>::max();

// A scratch copy of eSpeak NG's data in `folder`, `file` in it as `damage`
// makes it from the whole file (left out when `damage` is null).
void copy_data_with(const std::string &source, const std::filesystem::path &folder,
		    const std::string &file, const std::function<std::string(std::string)> &damage)
{
	const std::filesystem::path data = folder / "espeak-ng-data";
	std::filesystem::create_directories(data);
	for (const auto &entry : std::filesystem::directory_iterator(source)) {
		if (entry.path().filename() != file) {
			std::filesystem::create_symlink(entry.path(),
							data / entry.path().filename());
		}
	}
	if (damage) {
		std::ofstream(data / file, std::ios::binary)
			<< damage(read_file(source + "/" + file));
	}
}

class DamagedDataRun : public SpeechEndToEnd, public ::testing::WithParamInterface<DamagedData> {};

TEST_P(DamagedDataRun, FailsTheStartWithOnlyTheProgramsLine)
{
	const DamagedData &damaged = GetParam();
	std::function<std::string(std::string)> cut;
	if (!damaged.missing) {
		cut = [&damaged](const std::string &whole) {
			const long kept = damaged.kept_percent >= 0
						  ? long(whole.size()) * damaged.kept_percent / 100
					  : damaged.kept_bytes >= 0
						  ? damaged.kept_bytes
						  : long(whole.size()) + damaged.kept_bytes;
			std::string left = whole.substr(0, std::size_t(std::max(kept, 0L)));
			if (damaged.offset_moved != 0 && left.size() >= 8) {
				std::uint32_t offset = 0;
				for (std::size_t byte = 0; byte < 4; ++byte) {
					offset |= std::uint32_t(static_cast<unsigned char>(
							  left[4 + byte]))
						  << (8 * byte);
				}
				offset += std::uint32_t(damaged.offset_moved);
				for (std::size_t byte = 0; byte < 4; ++byte) {
					left[4 + byte] = static_cast<char>(offset >> (8 * byte));
				}
			}
			if (damaged.plant != nullptr) {
				damaged.plant(left);
			}
			return left;
		};
	}
	copy_data_with(parameters.espeak_data, scratch_ / "data", damaged.file, cut);
	const ProcessOutcome outcome = run({"ESPEAK_DATA_PATH=" + (scratch_ / "data"),
					    "VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
	EXPECT_FALSE(std::filesystem::exists(scratch_ / "speech.wav"));
}

INSTANTIATE_TEST_SUITE_P(
	Files, DamagedDataRun,
	::testing::Values(DamagedData{"DictionaryMissing", "en_dict", true, 0},
			  DamagedData{"DictionaryCutInItsRules", "en_dict", false, -10000},
			  DamagedData{"DictionaryCutInItsWords", "en_dict", false, 1000},
			  DamagedData{"DictionaryOneByteShort", "en_dict", false, -1},
			  DamagedData{"PhonemeDataMissing", "phondata", true, 0},
			  // Damage that once started the engine, which then spoke
			  // nothing: found by cutting, emptying and flipping bytes of
			  // each file.
			  DamagedData{"PhonemeDataCutToOneTwentieth", "phondata", false, 0, 5},
			  DamagedData{"PhonemeDataCutToAFifth", "phondata", false, 0, 20},
			  DamagedData{"PhonemeDataCutToTwoFifths", "phondata", false, 0, 40},
			  DamagedData{"PhonemeTablesCutToOneTwentieth", "phontab", false, 0, 5},
			  DamagedData{"PhonemeTablesCutToOneTenth", "phontab", false, 0, 10},
			  DamagedData{"PhonemeIndexEmptied", "phonindex", false, 0},
			  DamagedData{"PhonemeIndexCutToAFifth", "phonindex", false, 0, 19},
			  DamagedData{"IntonationsEmptied", "intonations", false, 0},
			  // Within the file, where no chain ends.
			  DamagedData{"DictionaryHeaderDisagreesWithItsChains", "en_dict", false,
				      all_bytes, -1, 4},
			  // Its rules end with the end of a group, then 0: a byte after
			  // them moves that end.
			  DamagedData{"DictionaryEndsAfterItsRules", "en_dict", false, all_bytes,
				      -1, 0, append_a_byte},
			  DamagedData{"PhonemeTableIncludesItself", "phontab", false, all_bytes, -1,
				      0, make_the_last_table_include_itself},
			  DamagedData{"PhonemeTablesEndBeforeTheFile", "phontab", false, all_bytes,
				      -1, 0, append_a_byte},
			  DamagedData{"PhonemeProcedureCalledMidInstruction", "phonindex", false,
				      all_bytes, -1, 0, call_into_an_instruction}),
	[](const ::testing::TestParamInfo<DamagedData> &row) {
		return std::string(row.param.name);
	});

// A byte of eSpeak NG's data flipped: harmless where it only changes a sound,
// damage where it changes what eSpeak NG reads the rest by. Either the start
// fails, or the sentence is spoken whole; never a start followed by silence.
struct FlippedByte {
	const char *name;
	const char *file;
	std::size_t at;
};

class FlippedByteRun : public SpeechEndToEnd, public ::testing::WithParamInterface<FlippedByte> {};

TEST_P(FlippedByteRun, FailsTheStartOrSpeaksTheSentence)
{
	const FlippedByte &flipped = GetParam();
	copy_data_with(parameters.espeak_data, scratch_ / "data", flipped.file,
		       [&flipped](std::string whole) {
			       if (flipped.at < whole.size()) {
				       whole[flipped.at] = char(~whole[flipped.at]);
			       }
			       return whole;
		       });
	const ProcessOutcome outcome = run({"ESPEAK_DATA_PATH=" + (scratch_ / "data"),
					    "VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});

	EXPECT_EQ(outcome.out, "");
	if (outcome.exit_status == 255) {
		EXPECT_EQ(outcome.err, init_failed);
		EXPECT_FALSE(std::filesystem::exists(scratch_ / "speech.wav"));
		return;
	}
	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	ASSERT_TRUE(std::filesystem::exists(scratch_ / "speech.wav"));
	// Half a second of sound at least: the sentence takes three.
	EXPECT_GT(wav_samples(read_file(scratch_ / "speech.wav")).size(), std::size_t(22050));
}

INSTANTIATE_TEST_SUITE_P(Files, FlippedByteRun,
			 // The first was a start followed by silence; the others each change
			 // what the rest of its file is read by.
			 ::testing::Values(FlippedByte{"PhonemeIndexInstruction", "phonindex",
						       7197},
					   FlippedByte{"PhonemeTablesCount", "phontab", 0},
					   FlippedByte{"PhonemeDataVersion", "phondata", 0},
					   FlippedByte{"IntonationsName", "intonations", 0}),
			 [](const ::testing::TestParamInfo<FlippedByte> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(SpeechEndToEnd, TooLittleMemoryFailsTheStartWithOnlyTheProgramsLine)
{
	if (!parameters.sanitizers.empty()) {
		GTEST_SKIP() << "the sanitizers need far more address space";
	}
	// eSpeak NG's own thread needs more address space than this.
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")},
					   {"/usr/bin/prlimit", "--as=12288000"});

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, init_failed);
}

TEST_F(SpeechEndToEnd, FewDescriptorsEitherSpeakOrFailTheStartWithOnlyTheProgramsLine)
{
	if (!parameters.sanitizers.empty()) {
		GTEST_SKIP() << "the sanitizers need descriptors of their own";
	}
	// From the fewest the loader gets by with to plenty: each run speaks the whole
	// sentence or fails the start cleanly, and leaves no other file behind.
	bool spoke_at_some_limit = false;
	for (int limit = 5; limit <= 12; ++limit) {
		SCOPED_TRACE("descriptors: " + std::to_string(limit));
		const std::string path = scratch_ / "speech.wav";
		const ProcessOutcome outcome =
			run({"VELMARITH_OUTPUT=" + path},
			    {"/usr/bin/prlimit", "--nofile=" + std::to_string(limit)});
		EXPECT_EQ(outcome.out, "");
		if (outcome.exit_status == 0) {
			spoke_at_some_limit = true;
			EXPECT_EQ(outcome.err, "");
			EXPECT_TRUE(is_exact_speech_wav(read_file(path), 22050,
							WavLengths::of_the_file));
			std::filesystem::remove(path);
		} else {
			EXPECT_EQ(outcome.exit_status, 255);
			EXPECT_EQ(outcome.err, init_failed);
		}
		EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"home"});
	}
	EXPECT_TRUE(spoke_at_some_limit);
}

// The library signals and waits for its engine only through its pidfd: it
// takes no function that names a process by its number.
TEST(SpeechLibraryFile, TakesNoFunctionThatSignalsOrWaitsForAProcessByItsNumber)
{
	const ProcessOutcome listed = run_process({parameters.nm, "--dynamic", "--undefined-only",
						   "--format=just-symbols",
						   parameters.library_dir + "/libvelmarith.so.1"},
						  {});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;
	std::set<std::string> names;
	std::istringstream lines(listed.out);
	for (std::string line; std::getline(lines, line);) {
		names.insert(line.substr(0, line.find('@')));
	}
	EXPECT_EQ(names.count("pidfd_send_signal"), 1U) << listed.out;
	for (const char *refused :
	     {"kill", "killpg", "sigqueue", "tgkill", "pthread_kill", "waitpid", "wait", "wait3",
	      "wait4", "posix_spawn", "fork", "vfork"}) {
		EXPECT_EQ(names.count(refused), 0U) << refused;
	}
}

TEST(SpeechLibraryFile, ExportsTheFourFunctionsAndNothingElse)
{
	const ProcessOutcome listed =
		run_process({parameters.nm, "--dynamic", "--defined-only", "--format=just-symbols",
			     parameters.library_dir + "/libvelmarith.so.1"},
			    {});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;

	EXPECT_EQ(listed.out, "CleanupSpeech\nInitSpeech\nSpeakText\nWaitUntilSpeechIsDone\n");
}

TEST(SpeechLibraryFile, NeedsNoEspeakNg)
{
	const ProcessOutcome listed = run_process(
		{parameters.readelf, "--dynamic", parameters.library_dir + "/libvelmarith.so.1"},
		{});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;

	EXPECT_NE(listed.out.find("NEEDED"), std::string::npos);
	EXPECT_EQ(listed.out.find("espeak"), std::string::npos) << listed.out;
}

// A copy of the library in a folder of its own, as another build or install
// of it would be: it starts the engine beside it, and only that one.
struct LibraryCopy {
	const char *name;
	bool engine_beside;
	int exit_status;
	const char *message;
};

class LibraryCopyRun : public SpeechEndToEnd, public ::testing::WithParamInterface<LibraryCopy> {};

TEST_P(LibraryCopyRun, StartsTheEngineBesideIt)
{
	const std::filesystem::path copy = scratch_ / "home/lib";
	std::filesystem::create_directories(copy);
	std::filesystem::copy_file(parameters.library_dir + "/libvelmarith.so.1",
				   copy / "libvelmarith.so.1");
	if (GetParam().engine_beside) {
		std::filesystem::copy(parameters.library_dir + "/velmarith", copy / "velmarith");
	}
	library_dir_ = copy;
	const ProcessOutcome outcome = run({"VELMARITH_OUTPUT=" + (scratch_ / "speech.wav")});

	EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, GetParam().message);
	EXPECT_EQ(std::filesystem::exists(scratch_ / "speech.wav"), GetParam().exit_status == 0);
}

INSTANTIATE_TEST_SUITE_P(Folders, LibraryCopyRun,
			 ::testing::Values(LibraryCopy{"WithItsEngine", true, 0, ""},
					   LibraryCopy{"WithoutAnEngine", false, 255, init_failed}),
			 [](const ::testing::TestParamInfo<LibraryCopy> &row) {
				 return std::string(row.param.name);
			 });

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--program", &parameters.program},
			   {"--library-dir", &parameters.library_dir},
			   {"--espeak-ng", &parameters.espeak_ng},
			   {"--valgrind", &parameters.valgrind},
			   {"--nm", &parameters.nm},
			   {"--readelf", &parameters.readelf},
			   {"--espeak-data", &parameters.espeak_data},
			   {"--sanitizers", &parameters.sanitizers},
			   {"--strace", &parameters.strace}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
