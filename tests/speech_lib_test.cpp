// SPDX-License-Identifier: MIT
// The Linux speech library, called in-process as a program would call it.

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <locale.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "child_steps.h"
#include "frozen_text.h"
#include "harness.h"
#include "library_test.h"
#include "machine_load.h"
#include "slow_frees.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

// What an idle 2-core machine adds to a measured call, at most: a call that
// returns "at once" takes no longer, and one bounded by a figure no longer
// than the figure and this. A busy machine stretches it, and so does a
// sanitizer's instrumentation: a killed engine's end alone takes it 20 ms.
const std::chrono::milliseconds scheduling_margin(SANITIZED_BUILD ? 150 : 50);
// CleanupSpeech returns within 100 ms whatever the output does.
const std::chrono::milliseconds release_bound(100);
const std::chrono::milliseconds at_once(0);

// A call's status and time, in milliseconds, as a failure shows them.
struct TimedCall {
	int status;
	double took_ms;
	double slowdown; // of the machine while the call ran

	// The most a call bounded by `figure` may take on the machine as it was.
	double bound_ms(std::chrono::milliseconds figure) const
	{
		return double(figure.count()) + double(scheduling_margin.count()) * slowdown;
	}
};

template <typename Call> TimedCall timed(Call call)
{
	const MachineLoad load;
	const auto started = std::chrono::steady_clock::now();
	const int status = call();
	const std::chrono::duration<double, std::milli> took =
		std::chrono::steady_clock::now() - started;
	return {status, took.count(), load.slowdown()};
}

std::size_t thread_count()
{
	const std::filesystem::directory_iterator tasks("/proc/self/task");
	return std::size_t(std::distance(begin(tasks), end(tasks)));
}

const int sample_rate = 22050;

void expect_speech_wav(const WavSummary &wav)
{
	ASSERT_TRUE(wav.readable);
	EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
	EXPECT_EQ(wav.channels, 1);
	EXPECT_EQ(wav.sample_rate, sample_rate);
	EXPECT_GT(wav.seconds(), 2.0);
	EXPECT_LT(wav.seconds(), 5.0);
	EXPECT_GT(wav.rms, 0.01) << "silence";
}

// The speech as a WAV file, its header read field by field.
void expect_speech_file(const std::string &path)
{
	EXPECT_TRUE(is_exact_speech_wav(read_file(path), sample_rate, WavLengths::of_the_file))
		<< path;
	expect_speech_wav(summarise_wav(path));
}

// Each test starts with the library released and no output chosen, and must
// leave nothing on standard error.
class SpeechLibrary : public LibraryTest {
protected:
	void SetUp() override
	{
		LibraryTest::SetUp();
		unsetenv("VELMARITH_OUTPUT");
		unsetenv("VELMARITH_ALSA_DEVICE");
	}

	void write_to(const std::string &path) { setenv("VELMARITH_OUTPUT", path.c_str(), 1); }

	// A speech stuck in its device: ALSA's "file" plugin writes into a FIFO
	// that nothing reads, blocking inside the write whatever the device's
	// mode, until the FIFO's `reader` goes.
	void speak_into_a_stuck_device(int &reader) const
	{
		const std::string fifo = scratch_ / "fifo";
		ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
		reader = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
		ASSERT_GE(reader, 0);
		setenv("VELMARITH_ALSA_DEVICE", ("file:FILE=" + fifo + ",FORMAT=raw").c_str(), 1);
		ASSERT_EQ(InitSpeech(), VELMARITH_OK);
		ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
		EXPECT_EQ(WaitUntilSpeechIsDone(300), VELMARITH_STILL_SPEAKING);
	}

	// Lets that device's FIFO `reader` go, so that a thread left behind in
	// its write fails and ends, and calls InitSpeech, to speech.wav, until it
	// no longer says busy (2 s at most). Returns its status.
	int init_once_the_device_is_let_go(int reader)
	{
		close(reader);
		unsetenv("VELMARITH_ALSA_DEVICE");
		write_to(scratch_ / "speech.wav");
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
		int status = VELMARITH_ERROR_BUSY;
		while (status == VELMARITH_ERROR_BUSY &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
			status = InitSpeech();
		}
		return status;
	}

	// One cycle with the sentence whose file system is paused before the
	// release; whether each call succeeded.
	static bool speak_sentence_held_at_release(const PausableFileSystem &output)
	{
		const bool spoken = InitSpeech() == VELMARITH_OK &&
				    SpeakText(sentence) == VELMARITH_OK &&
				    WaitUntilSpeechIsDone(10000) == VELMARITH_OK;
		output.pause(true);
		return CleanupSpeech() == VELMARITH_OK && spoken;
	}

	// One cycle with the sentence; returns what the wait returned.
	static int speak_sentence()
	{
		EXPECT_EQ(InitSpeech(), VELMARITH_OK);
		EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
		const int waited = WaitUntilSpeechIsDone(10000);
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
		return waited;
	}

	ScratchDir scratch_;
	ScratchDir other_; // for what is not to be in scratch_
};

TEST_F(SpeechLibrary, WritesTheSentenceAsAWavFileInPlaceWhenTheWaitEnds)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);

	expect_speech_file(scratch_ / "speech.wav");
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

TEST_F(SpeechLibrary, TwoCyclesGiveTheSameSpeechToAFileAndToAnAlsaDevice)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	unsetenv("VELMARITH_OUTPUT");
	// ALSA's own "file" device: passes the samples through to a file.
	const std::string played = scratch_ / "played.raw";
	setenv("VELMARITH_ALSA_DEVICE", ("file:FILE=" + played + ",FORMAT=raw").c_str(), 1);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	expect_speech_file(scratch_ / "speech.wav");
	const WavSummary written = summarise_wav(scratch_ / "speech.wav");
	// eSpeak NG stays loaded between cycles and may end a speech a few
	// samples apart.
	EXPECT_NEAR(double(std::filesystem::file_size(played)), double(written.frames) * 2,
		    0.01 * double(written.frames) * 2);
}

TEST_F(SpeechLibrary, EachSpeechOfACycleReplacesTheFile)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	const WavSummary first = summarise_wav(scratch_ / "speech.wav");
	ASSERT_EQ(SpeakText("Done."), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	const WavSummary second = summarise_wav(scratch_ / "speech.wav");

	expect_speech_wav(first);
	ASSERT_TRUE(second.readable);
	EXPECT_TRUE(is_exact_speech_wav(read_file(scratch_ / "speech.wav"), sample_rate,
					WavLengths::of_the_file))
		<< "the second speech's header";
	EXPECT_GT(second.frames, 0);
	EXPECT_LT(second.frames, first.frames);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

// A call's descriptor and the range it was given.
struct FileRange {
	int descriptor;
	std::pair<long long, long long> range; // from, length
};

// The calls named `call` (sync_file_range: the ranges a long speech's file
// is handed to the disk in while it is written; fadvise64: those of the
// replaced file's pages dropped meanwhile), a list for each speech, as
// strace saw them in this process.
std::vector<std::vector<FileRange>> ranges(const std::string &trace, const std::string &call)
{
	std::vector<std::vector<FileRange>> speeches(1);
	std::istringstream lines(trace);
	for (std::string line; std::getline(lines, line);) {
		// "sync_file_range(5, 0, 1114112, SYNC_FILE_RANGE_WRITE) = 0": the
		// descriptor, then the range.
		const std::string::size_type at = line.find(call);
		const std::string::size_type arguments = line.find('(', at);
		FileRange found{-1, {0, 0}};
		char comma = 0;
		std::istringstream range(at != std::string::npos && arguments != std::string::npos
						 ? line.substr(arguments + 1)
						 : std::string());
		if (range >> found.descriptor >> comma >> found.range.first >> comma >>
		    found.range.second) {
			speeches.back().push_back(found);
		} else if (line.find("\"speech.wav\"") != std::string::npos &&
			   line.find(") = 0") != std::string::npos) {
			// The file is in place: the next speech starts.
			speeches.emplace_back();
		}
	}
	speeches.pop_back();
	return speeches;
}

// The ranges alone of `calls`.
std::vector<std::pair<long long, long long>> spans(const std::vector<FileRange> &calls)
{
	std::vector<std::pair<long long, long long>> found;
	found.reserve(calls.size());
	for (const FileRange &call : calls) {
		found.push_back(call.range);
	}
	return found;
}

TEST_F(SpeechLibrary, EachSpeechOfACycleHandsItsFileToTheDiskFromItsStart)
{
	const std::string trace = other_ / "trace";
	// Where Yama lets a process trace only its descendants, strace may
	// trace this one while it starts (elsewhere the call fails, unneeded).
	(void)prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
	BackgroundProcess strace(
		{STRACE_COMMAND, "-f", "-qq", "-o", trace, "-e",
		 "trace=sync_file_range,/^fadvise64,link,linkat,rename,renameat,renameat2", "-p",
		 std::to_string(getpid())},
		{});
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	auto traced = [] {
		std::ifstream status("/proc/self/status");
		for (std::string line; std::getline(status, line);) {
			if (line.rfind("TracerPid:", 0) == 0) {
				return std::stoi(line.substr(10)) != 0;
			}
		}
		return false;
	};
	while (!traced() && std::chrono::steady_clock::now() < deadline) {
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	(void)prctl(PR_SET_PTRACER, 0);
	if (!traced()) {
		GTEST_SKIP() << "strace cannot trace this process here";
	}
	// About 4 MB, then 2.6 MB of speech: several ranges each.
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	for (const int sentences : {30, 20}) {
		ASSERT_EQ(SpeakText(sentence_repeated(sentences).c_str()), VELMARITH_OK);
		EXPECT_EQ(WaitUntilSpeechIsDone(60000), VELMARITH_OK);
	}
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	strace.end(SIGINT);

	const auto speeches = ranges(read_file(trace), "sync_file_range");
	ASSERT_EQ(speeches.size(), 2U) << read_file(trace);
	// The second speech replaces the first's file, whose cached pages go
	// as the new file's are handed to the disk; the first replaces none.
	const auto dropped = ranges(read_file(trace), "fadvise64");
	ASSERT_EQ(dropped.size(), 2U) << read_file(trace);
	EXPECT_TRUE(dropped[0].empty()) << read_file(trace);
	EXPECT_EQ(spans(dropped[1]), spans(speeches[1])) << read_file(trace);
	// The pages dropped are the old file's, open beside the new one: the
	// new file's stay cached for whoever reads the speech.
	for (std::size_t call = 0; call < std::min(dropped[1].size(), speeches[1].size()); ++call) {
		EXPECT_NE(dropped[1][call].descriptor, speeches[1][call].descriptor)
			<< "the new file's pages were dropped\n"
			<< read_file(trace);
	}
	for (std::size_t speech = 0; speech < speeches.size(); ++speech) {
		ASSERT_GE(speeches[speech].size(), 2U) << "speech " << speech + 1;
		// From the header's page on (the header is written again at the
		// end, and left to the sync): the first range at half a block, so
		// that a sentence's file is on its way at once, then a mebibyte at
		// a time.
		long long next = 4096;
		for (const auto &[from, length] : spans(speeches[speech])) {
			EXPECT_EQ(from, next) << "speech " << speech + 1;
			EXPECT_GE(length, next == 4096 ? 32768 : 1 << 20)
				<< "speech " << speech + 1;
			next = from + length;
		}
	}
}

TEST_F(SpeechLibrary, CleanupCancelsALongSpeechPromptlyAndKeepsTheOldFile)
{
	const std::string path = scratch_ / "speech.wav";
	write_to(path);
	// Counted after a first cycle: what stays once a process has started
	// a thread (a sanitizer's own) is counted too.
	ASSERT_EQ(speak_sentence(), VELMARITH_OK);
	const std::size_t threads_before = thread_count();
	std::ofstream(path) << "an earlier file";
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);

	const TimedCall waited = timed([] { return WaitUntilSpeechIsDone(50); });
	const TimedCall cleaned = timed(CleanupSpeech);

	EXPECT_EQ(waited.status, VELMARITH_STILL_SPEAKING);
	EXPECT_GE(waited.took_ms, 50);
	EXPECT_LT(waited.took_ms, waited.bound_ms(std::chrono::milliseconds(50)));
	EXPECT_EQ(cleaned.status, VELMARITH_OK);
	EXPECT_LT(cleaned.took_ms, cleaned.bound_ms(release_bound));
	EXPECT_EQ(thread_count(), threads_before);
	EXPECT_EQ(read_file(path), "an earlier file");
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

// A huge text's copy is freed where it holds up no caller: here every free
// of a block of its size takes 300 ms, as unmapping hundreds of megabytes
// can on a busy machine.
TEST_F(SpeechLibrary, CleanupAfterAHugeTextStaysWithinItsBound)
{
	if (!frees_can_be_slowed()) {
		GTEST_SKIP() << "a sanitizer's runtime owns free() in this build";
	}
	const std::string huge = sentence_repeated(400000); // about 20 MiB
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(huge.c_str()), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(100), VELMARITH_STILL_SPEAKING);
	TimedCall cleaned{};
	{
		const SlowFrees slow(huge.size(), std::chrono::milliseconds(300));
		cleaned = timed(CleanupSpeech);
	}
	EXPECT_EQ(cleaned.status, VELMARITH_OK);
	EXPECT_LT(cleaned.took_ms, cleaned.bound_ms(release_bound));
	EXPECT_EQ(speak_sentence(), VELMARITH_OK) << "the library still works";
	expect_speech_file(scratch_ / "speech.wav");
}

TEST_F(SpeechLibrary, WaitWithoutALimitOnlyTellsWhetherTheSpeechEnded)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	const auto waits_at_once = [](int limit, int status, const char *when) {
		const TimedCall waited = timed([limit] { return WaitUntilSpeechIsDone(limit); });
		EXPECT_EQ(waited.status, status) << when << ", limit " << limit;
		EXPECT_LT(waited.took_ms, waited.bound_ms(at_once)) << when << ", limit " << limit;
	};
	waits_at_once(0, VELMARITH_OK, "nothing spoken yet");
	waits_at_once(60000, VELMARITH_OK, "nothing spoken yet");
	ASSERT_EQ(SpeakText("Go."), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	waits_at_once(60000, VELMARITH_OK, "after a speech");

	const std::string text = long_text();
	const TimedCall spoken = timed([&text] { return SpeakText(text.c_str()); });
	ASSERT_EQ(spoken.status, VELMARITH_OK);
	EXPECT_LT(spoken.took_ms, spoken.bound_ms(at_once)) << "SpeakText returns at once";
	waits_at_once(0, VELMARITH_STILL_SPEAKING, "while speaking");
	waits_at_once(-1, VELMARITH_STILL_SPEAKING, "while speaking");
}

TEST_F(SpeechLibrary, RefusesTextItCannotSpeak)
{
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);

	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_ALREADY_INITIALISED);
	EXPECT_EQ(SpeakText(nullptr), VELMARITH_ERROR_NO_TEXT);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_BUSY);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{});
}

class UnopenableDevice : public SpeechLibrary,
			 public ::testing::WithParamInterface<const char *> {};

TEST_P(UnopenableDevice, InitFailsSilently)
{
	setenv("VELMARITH_ALSA_DEVICE", GetParam(), 1);
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_AUDIO_DEVICE);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);
}

INSTANTIATE_TEST_SUITE_P(Devices, UnopenableDevice,
			 ::testing::Values("velmarith_no_such_device", "hw:31,0", "plughw:31"));

class UncreatableOutput : public SpeechLibrary,
			  public ::testing::WithParamInterface<const char *> {};

TEST_P(UncreatableOutput, InitFailsAndLeavesNothing)
{
	std::filesystem::create_directory(scratch_ / "folder");
	write_to(scratch_ / GetParam());
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_OUTPUT_FILE);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"folder"});
}

INSTANTIATE_TEST_SUITE_P(Paths, UncreatableOutput,
			 ::testing::Values("missing/speech.wav", "folder", "folder/"));

struct stat status_of(const std::string &path)
{
	struct stat status = {};
	EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
	return status;
}

// What a symbolic link at the output's path leads to: the file at the end is
// written, and every link stays a link.
struct LinkCase {
	const char *name;
	std::vector<std::pair<std::string, std::string>> links; // link, what it holds
	const char *old_content;                                // at the end, or nullptr
	std::string written;                                    // the file that gets the speech
	std::vector<std::string> tree; // what the scratch folder holds, its subfolder included
};

std::vector<std::string> tree_of(const std::string &folder)
{
	std::vector<std::string> paths;
	for (const auto &entry : std::filesystem::recursive_directory_iterator(folder)) {
		paths.push_back(entry.path().lexically_relative(folder));
	}
	std::sort(paths.begin(), paths.end());
	return paths;
}

class FollowedLinks : public SpeechLibrary, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(FollowedLinks, WriteTheFileAtTheEndAndStay)
{
	const LinkCase &links = GetParam();
	std::filesystem::create_directory(scratch_ / "sub");
	if (links.old_content != nullptr) {
		std::ofstream(scratch_ / links.written) << links.old_content;
	}
	for (const auto &[link, target] : links.links) {
		std::filesystem::create_symlink(target, scratch_ / link);
	}
	write_to(scratch_ / links.links.front().first);

	EXPECT_EQ(speak_sentence(), VELMARITH_OK);

	expect_speech_file(scratch_ / links.written);
	for (const auto &[link, target] : links.links) {
		EXPECT_EQ(std::filesystem::read_symlink(scratch_ / link), target);
	}
	EXPECT_EQ(tree_of(scratch_.path()), links.tree);
}

INSTANTIATE_TEST_SUITE_P(
	Links, FollowedLinks,
	::testing::Values(LinkCase{"ToAFile",
				   {{"link.wav", "speech.wav"}},
				   "old",
				   "speech.wav",
				   {"link.wav", "speech.wav", "sub"}},
			  LinkCase{"ToNothingYet",
				   {{"link.wav", "speech.wav"}},
				   nullptr,
				   "speech.wav",
				   {"link.wav", "speech.wav", "sub"}},
			  LinkCase{"ThroughAChainIntoAnotherFolder",
				   {{"link.wav", "sub/second.wav"},
				    {"sub/second.wav", "../sub/speech.wav"}},
				   "old",
				   "sub/speech.wav",
				   {"link.wav", "sub", "sub/second.wav", "sub/speech.wav"}}),
	[](const ::testing::TestParamInfo<LinkCase> &row) { return std::string(row.param.name); });

// Modes no umask gives a new file, which is made 0666 less the umask: execute
// bits, and set-user-ID, which giving the file its owner clears.
class ReplacedFileMode : public SpeechLibrary, public ::testing::WithParamInterface<mode_t> {};

TEST_P(ReplacedFileMode, AReplacedFileKeepsItsModeAndOwnerAndHardLinksKeepTheOldContent)
{
	const mode_t mode = GetParam();
	const std::string path = scratch_ / "speech.wav";
	std::ofstream(path) << "old";
	const bool as_root = geteuid() == 0;
	if (as_root) {
		ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
	}
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
	ASSERT_EQ(link(path.c_str(), (scratch_ / "hard.wav").c_str()), 0);
	write_to(path);

	EXPECT_EQ(speak_sentence(), VELMARITH_OK);

	const struct stat replaced = status_of(path);
	EXPECT_EQ(replaced.st_mode & 07777, mode);
	EXPECT_EQ(replaced.st_uid, as_root ? 65534U : getuid());
	EXPECT_EQ(replaced.st_gid, as_root ? 65534U : status_of(scratch_.path()).st_gid);
	expect_speech_file(path);
	EXPECT_EQ(read_file(scratch_ / "hard.wav"), "old");
	EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"hard.wav", "speech.wav"}));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReplacedFileMode, ::testing::Values(0741, 04750),
			 [](const ::testing::TestParamInfo<mode_t> &row) {
				 char octal[8];
				 std::snprintf(octal, sizeof octal, "%04o", row.param);
				 return std::string("Mode") + octal;
			 });

TEST_F(SpeechLibrary, ARelativePathMeansTheFolderItNamedAtInit)
{
	const std::filesystem::path before = std::filesystem::current_path();
	std::filesystem::current_path(scratch_.path());
	write_to("speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	std::filesystem::current_path(other_.path());
	EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	std::filesystem::current_path(before);

	expect_speech_file(scratch_ / "speech.wav");
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

TEST_F(SpeechLibrary, TheLongestNameAFolderTakesIsWritten)
{
	const std::string name = std::string(251, 'n') + ".wav";
	write_to(scratch_ / name);

	EXPECT_EQ(speak_sentence(), VELMARITH_OK);

	expect_speech_file(scratch_ / name);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{name});
}

TEST_F(SpeechLibrary, AFileWithoutANameReachedThroughProcIsRefused)
{
	const std::string path = scratch_ / "deleted.wav";
	const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
	ASSERT_GE(fd, 0);
	unlink(path.c_str());
	write_to("/proc/self/fd/" + std::to_string(fd));

	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_OUTPUT_FILE);
	close(fd);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{});
}

// Reads everything a stream output sends, on a thread of its own.
class Reader {
public:
	explicit Reader(int fd)
	    : thread_([this, fd] {
		      char block[4096];
		      ssize_t count = 0;
		      while ((count = read(fd, block, sizeof block)) > 0) {
			      received_.append(block, std::size_t(count));
		      }
		      close(fd);
	      })
	{
	}
	~Reader() { join(); }
	Reader(const Reader &) = delete;
	Reader &operator=(const Reader &) = delete;

	const std::string &join()
	{
		if (thread_.joinable()) {
			thread_.join();
		}
		return received_;
	}

private:
	std::string received_;
	std::thread thread_;
};

// A WAV stream, saved so that it can be read back like a file.
void expect_speech_stream(const std::string &received, const std::string &saved_as)
{
	ASSERT_GT(received.size(), 44U);
	EXPECT_TRUE(is_exact_speech_wav(received, sample_rate, WavLengths::unknown));
	std::ofstream(saved_as, std::ios::binary) << received;
	expect_speech_wav(summarise_wav(saved_as));
}

TEST_F(SpeechLibrary, AFifoGetsTheSpeechAsAStreamAndStaysAFifo)
{
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	write_to(fifo);
	std::thread opener; // the reader comes a little after InitSpeech starts waiting
	int reading_end = -1;
	opener = std::thread([&] {
		std::this_thread::sleep_for(std::chrono::milliseconds(100));
		reading_end = open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
	});
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	opener.join();
	ASSERT_GE(reading_end, 0);
	Reader reader(reading_end);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	expect_speech_stream(reader.join(), other_ / "received.wav");
	EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"fifo"});
}

TEST_F(SpeechLibrary, AFifoWithoutAReaderFailsInitWithinTwoSeconds)
{
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	write_to(fifo);

	const TimedCall started = timed(InitSpeech);

	EXPECT_EQ(started.status, VELMARITH_ERROR_OUTPUT_FILE);
	EXPECT_GE(started.took_ms, 2000);
	EXPECT_LT(started.took_ms, started.bound_ms(std::chrono::seconds(2)));
	EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
}

// A stream whose reader stops reading, or goes away, mid-speech.
struct LostReader {
	const char *name;
	bool reader_closes; // otherwise it holds the FIFO open and reads no more
};

class FifoReaderLost : public SpeechLibrary, public ::testing::WithParamInterface<LostReader> {};

TEST_P(FifoReaderLost, NeitherHangsNorSignalsTheHost)
{
	const std::string fifo = scratch_ / "fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reading_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reading_end, 0);
	write_to(fifo);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	if (GetParam().reader_closes) {
		close(reading_end);
	}
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);

	if (GetParam().reader_closes) {
		// The write fails with EPIPE: no SIGPIPE ends this process.
		EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_ERROR_OUTPUT_WRITE);
	} else {
		EXPECT_EQ(WaitUntilSpeechIsDone(200), VELMARITH_STILL_SPEAKING);
	}
	const TimedCall cleaned = timed(CleanupSpeech);
	EXPECT_EQ(cleaned.status, VELMARITH_OK);
	EXPECT_LT(cleaned.took_ms, cleaned.bound_ms(release_bound));
	if (!GetParam().reader_closes) {
		close(reading_end);
	}
	EXPECT_TRUE(S_ISFIFO(status_of(fifo).st_mode));
}

INSTANTIATE_TEST_SUITE_P(Readers, FifoReaderLost,
			 ::testing::Values(LostReader{"Closes", true}, LostReader{"Stalls", false}),
			 [](const ::testing::TestParamInfo<LostReader> &row) {
				 return std::string(row.param.name);
			 });

// A listening socket at `path`, or -1.
int listening_socket(const std::string &path)
{
	const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (listener < 0 || path.size() >= sizeof address.sun_path) {
		return -1;
	}
	std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
	if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
	    listen(listener, 1) != 0) {
		close(listener);
		return -1;
	}
	return listener;
}

TEST_F(SpeechLibrary, ASocketGetsTheSpeechAsAStream)
{
	const std::string path = scratch_ / "socket";
	const int listener = listening_socket(path);
	ASSERT_GE(listener, 0);
	write_to(path);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	close(listener);
	ASSERT_GE(connection, 0);
	Reader reader(connection);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	expect_speech_stream(reader.join(), other_ / "received.wav");
	EXPECT_TRUE(S_ISSOCK(status_of(path).st_mode));
}

TEST_F(SpeechLibrary, ASocketNoOneListensOnAnyMoreFailsInitAndStays)
{
	const std::string path = scratch_ / "socket";
	const int listener = listening_socket(path);
	ASSERT_GE(listener, 0);
	close(listener);
	write_to(path);
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_OUTPUT_FILE);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_TRUE(S_ISSOCK(status_of(path).st_mode));
}

TEST_F(SpeechLibrary, ASocketReaderThatLeavesFailsTheSpeechNotTheHost)
{
	// This host keeps SIGPIPE's default action, which ends the process.
	struct sigaction pipe_action = {};
	ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
	ASSERT_EQ(pipe_action.sa_handler, SIG_DFL);
	const std::string path = scratch_ / "socket";
	const int listener = listening_socket(path);
	ASSERT_GE(listener, 0);
	write_to(path);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
	close(listener);
	ASSERT_GE(connection, 0);
	close(connection);

	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_ERROR_OUTPUT_WRITE);
	const TimedCall cleaned = timed(CleanupSpeech);
	EXPECT_EQ(cleaned.status, VELMARITH_OK);
	EXPECT_LT(cleaned.took_ms, cleaned.bound_ms(release_bound));
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"socket"});
}

TEST_F(SpeechLibrary, ATerminalGetsTheSpeechAsAStream)
{
	// A pseudo-terminal in raw mode passes the bytes through unchanged.
	const int terminal = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (terminal < 0) {
		GTEST_SKIP() << "no pseudo-terminal here (a chroot or container without "
				"/dev/pts, say): posix_openpt: "
			     << std::strerror(errno);
	}
	ASSERT_EQ(grantpt(terminal), 0);
	ASSERT_EQ(unlockpt(terminal), 0);
	const std::string device = ptsname(terminal);
	// Held open here too, so that the terminal's far end keeps its settings
	// and reads end only when the library's side is closed as well.
	const int settings = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
	if (settings < 0) {
		const int error = errno;
		close(terminal);
		GTEST_SKIP() << "the pseudo-terminal " << device
			     << " cannot be opened here (no /dev/pts of this system's own): "
			     << std::strerror(error);
	}
	termios raw = {};
	ASSERT_EQ(tcgetattr(settings, &raw), 0);
	cfmakeraw(&raw);
	ASSERT_EQ(tcsetattr(settings, TCSANOW, &raw), 0);
	write_to(device);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	Reader reader(terminal);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	close(settings); // the reader sees the end of the terminal's output now

	expect_speech_stream(reader.join(), other_ / "received.wav");
}

// Copies of the machine's own null and full devices, made in the scratch
// folder: what the library does to a device is never tried on the real ones.
struct DeviceCase {
	const char *name;
	unsigned int minor; // of the memory devices, major 1
	int wait_status;
};

class DeviceCopy : public SpeechLibrary, public ::testing::WithParamInterface<DeviceCase> {};

TEST_P(DeviceCopy, IsWrittenIntoAndStaysADevice)
{
	const std::string path = scratch_ / GetParam().name;
	if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, GetParam().minor)) != 0) {
		GTEST_SKIP() << "device files cannot be made here: " << std::strerror(errno);
	}
	write_to(path);

	EXPECT_EQ(speak_sentence(), GetParam().wait_status);

	const struct stat device = status_of(path);
	EXPECT_TRUE(S_ISCHR(device.st_mode));
	EXPECT_EQ(device.st_rdev, makedev(1, GetParam().minor));
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{GetParam().name});
}

INSTANTIATE_TEST_SUITE_P(Devices, DeviceCopy,
			 ::testing::Values(DeviceCase{"null", 3, VELMARITH_OK},
					   DeviceCase{"full", 7, VELMARITH_ERROR_OUTPUT_WRITE}),
			 [](const ::testing::TestParamInfo<DeviceCase> &row) {
				 return std::string(row.param.name);
			 });

TEST_F(SpeechLibrary, AChildForkedAfterACycleEndsAndSpeaksOnItsOwn)
{
#ifdef __SANITIZE_THREAD__
	GTEST_SKIP() << "ThreadSanitizer cannot follow threads started in the child of a "
			"threaded process";
#endif
	write_to(scratch_ / "parent.wav");
	EXPECT_EQ(speak_sentence(), VELMARITH_OK);

	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		setenv("VELMARITH_OUTPUT", (scratch_ / "child.wav").c_str(), 1);
		const bool spoke = InitSpeech() == VELMARITH_OK &&
				   SpeakText(sentence) == VELMARITH_OK &&
				   WaitUntilSpeechIsDone(10000) == VELMARITH_OK &&
				   CleanupSpeech() == VELMARITH_OK;
		// What a sanitizer says as this copy of a threaded process exits.
		freopen((other_ / "child.err").c_str(), "w", stderr);
		std::exit(spoke ? 0 : 1);
	}
	EXPECT_EQ(exit_status_within(child, std::chrono::seconds(5)), 0);
	expect_speech_file(scratch_ / "child.wav");
	EXPECT_EQ(scratch_.entries(), (std::vector<std::string>{"child.wav", "parent.wav"}));
}

// Waits up to 5 s until every thread of this process but the calling one is
// asleep in a poll without a timeout, as the speaking thread is while its
// output takes nothing more: none of them is inside the allocator or the C
// library then, holding one of their locks, nor about to be, and a child
// forked now may call them.
// Whether the call NUMBER, its third argument TIMEOUT, is a poll that waits
// without a timeout: poll with -1 where the architecture has it, ppoll (or a
// 32-bit architecture's ppoll_time64) with none.
bool polls_without_timeout(long number, unsigned long long timeout)
{
#ifdef SYS_poll
	if (number == SYS_poll) {
		return (timeout & 0xffffffffU) == 0xffffffffU;
	}
#endif
#ifdef SYS_ppoll_time64
	if (number == SYS_ppoll_time64) {
		return timeout == 0;
	}
#endif
	return number == SYS_ppoll && timeout == 0;
}

bool other_threads_wait_for_ever()
{
#ifdef __SANITIZE_THREAD__
	// ThreadSanitizer's own thread never waits in poll, and its fork takes
	// its allocator's locks itself.
	return true;
#endif
	const std::string self = std::to_string(gettid());
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
	do {
		bool waiting = true;
		for (const auto &task : std::filesystem::directory_iterator("/proc/self/task")) {
			if (task.path().filename() == self) {
				continue;
			}
			const std::string stat = read_file(task.path() / "stat");
			const std::string::size_type name_end = stat.rfind(')');
			// The call's number and its arguments, in hexadecimal.
			std::istringstream call(read_file(task.path() / "syscall"));
			long number = -1;
			unsigned long long arguments[3] = {};
			call >> number >> std::hex >> arguments[0] >> arguments[1] >> arguments[2];
			waiting = waiting && name_end != std::string::npos &&
				  stat.compare(name_end, 3, ") S") == 0 &&
				  polls_without_timeout(number, arguments[2]);
		}
		if (waiting) {
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	} while (std::chrono::steady_clock::now() < deadline);
	return false;
}

#ifdef __SANITIZE_ADDRESS__
// Set in a child forked mid-speech: what the parent's speaking thread held
// is copied into it, and reachable from no thread of its own.
bool copies_of_the_parents_threads = false;
// LeakSanitizer asks this before its check at exit.
extern "C" int __lsan_is_turned_off()
{
	return copies_of_the_parents_threads ? 1 : 0;
}
#endif

TEST_F(SpeechLibrary, AChildForkedMidSpeechLeavesTheParentsSpeechAlone)
{
	// The parent's speech is held mid-way, its stream filling a FIFO that is
	// read only once the child has ended, so that the fork meets the
	// speaking thread asleep: a sanitizer's allocator is not safe to call in
	// the child of a thread that was inside it.
	const std::string fifo = scratch_ / "speech.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reading_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reading_end, 0);
	write_to(fifo);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	ASSERT_TRUE(other_threads_wait_for_ever());

	const pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
#ifdef __SANITIZE_ADDRESS__
		copies_of_the_parents_threads = true;
#endif
		// Released as far as the child can tell; its exit touches nothing.
		bool fine = SpeakText(sentence) == VELMARITH_ERROR_NOT_INITIALISED &&
			    CleanupSpeech() == VELMARITH_OK;
#ifndef __SANITIZE_THREAD__
		// A cycle of its own speaks its own text, none of the parent's.
		setenv("VELMARITH_OUTPUT", (other_ / "child.wav").c_str(), 1);
		fine = fine && InitSpeech() == VELMARITH_OK && SpeakText("Yes.") == VELMARITH_OK &&
		       WaitUntilSpeechIsDone(10000) == VELMARITH_OK &&
		       CleanupSpeech() == VELMARITH_OK;
#endif
		freopen((other_ / "child.err").c_str(), "w", stderr);
		std::exit(fine ? 0 : 1);
	}
	EXPECT_EQ(exit_status_within(child, std::chrono::seconds(10)), 0);
	ASSERT_EQ(fcntl(reading_end, F_SETFL, 0), 0);
	Reader reader(reading_end);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	expect_speech_stream(reader.join(), other_ / "received.wav");
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.fifo"});
#ifndef __SANITIZE_THREAD__
	write_to(other_ / "yes.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText("Yes."), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	const std::string spoken_by_child = read_file(other_ / "child.wav");
	const std::string yes = read_file(other_ / "yes.wav");
	EXPECT_EQ(spoken_by_child.size(), yes.size()) << "the child spoke more than its own text";
	EXPECT_TRUE(spoken_by_child == yes);
#endif
}

TEST_F(SpeechLibrary, TwoCleanupsAtOnceBothReturnPromptly)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);

	int statuses[2] = {-1, -1};
	const TimedCall both = timed([&statuses] {
		std::thread other([&] { statuses[1] = CleanupSpeech(); });
		statuses[0] = CleanupSpeech();
		other.join();
		return 0;
	});

	EXPECT_LT(both.took_ms, both.bound_ms(release_bound));
	for (const int status : statuses) {
		EXPECT_TRUE(status == VELMARITH_OK || status == VELMARITH_ERROR_BUSY) << status;
	}
	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{});
}

// SpeakText copies the host's text without the lock, so that a text of any
// size holds no other call; the state may change meanwhile. Each row holds
// the copy halfway and changes the state from another thread, then lets the
// copy finish: SpeakText refuses, and the library goes on working.
struct ChangeDuringTheCopy {
	const char *name;
	// Run while the copy is held, with the FIFO that a new InitSpeech waits
	// for; returns what the change needs once the copy has gone on (a
	// thread to join).
	std::thread (*change)(const std::string &fifo);
};

// Released while the copy is held: SpeakText finds no session.
std::thread release_only(const std::string & /*fifo*/)
{
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	return {};
}

// Released, then a new InitSpeech that is still opening its output (a FIFO
// with no reader yet) as the copy goes on: SpeakText finds a session that
// has no output yet.
std::thread release_and_init_again(const std::string &fifo)
{
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	setenv("VELMARITH_OUTPUT", fifo.c_str(), 1);
	std::thread init([] { EXPECT_EQ(InitSpeech(), VELMARITH_OK); });
	// CleanupSpeech refuses while InitSpeech is opening the session.
	const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
	bool opening = false;
	while (!opening && std::chrono::steady_clock::now() < deadline) {
		opening = CleanupSpeech() == VELMARITH_ERROR_BUSY;
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	}
	EXPECT_TRUE(opening) << "InitSpeech did not start";
	return init;
}

class CopyOfAHugeText : public SpeechLibrary,
			public ::testing::WithParamInterface<ChangeDuringTheCopy> {};

TEST_P(CopyOfAHugeText, IsRefusedWhenTheStateChangedMeanwhile)
{
#ifdef __SANITIZE_THREAD__
	// Starting the engine copies this process's page tables, which under
	// ThreadSanitizer's shadow memory can take most of InitSpeech's 2 s for
	// its FIFO's reader: that row is left to the other builds.
	if (GetParam().change == release_and_init_again) {
		GTEST_SKIP() << "under ThreadSanitizer, starting the engine takes most of "
				"InitSpeech's bound";
	}
#endif
	// Large enough to take a while to copy; how long does not matter, as
	// the copy is held.
	const std::string huge(32 << 20, 'a');
	// Held near its end: what is left once the copy goes on is supplied
	// within InitSpeech's wait for its FIFO's reader, even under a
	// sanitizer.
	FrozenText text(huge, huge.size() - (1 << 20));
	if (!text.unavailable().empty()) {
		GTEST_SKIP() << text.unavailable();
	}
	const std::string fifo = scratch_ / "speech.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	int spoken = -1;
	std::thread speaker([&] { spoken = SpeakText(text.c_str()); });
	const bool reached = text.wait_until_reached(std::chrono::seconds(5));
	std::thread changed;
	if (reached) {
		changed = GetParam().change(fifo);
	}
	text.let_go();
	speaker.join();
	ASSERT_TRUE(reached) << "SpeakText never read the text";
	// A new session's InitSpeech goes on once its FIFO has a reader.
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	if (changed.joinable()) {
		changed.join();
	}
	EXPECT_EQ(spoken, VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	close(reader);
	write_to(scratch_ / "speech.wav");
	EXPECT_EQ(speak_sentence(), VELMARITH_OK) << "the library still works";
	expect_speech_file(scratch_ / "speech.wav");
}

INSTANTIATE_TEST_SUITE_P(Changes, CopyOfAHugeText,
			 ::testing::Values(ChangeDuringTheCopy{"Cleanup", release_only},
					   ChangeDuringTheCopy{"CleanupThenInit",
							       release_and_init_again}),
			 [](const ::testing::TestParamInfo<ChangeDuringTheCopy> &row) {
				 return std::string(row.param.name);
			 });

// Released while its text is held mid-copy, a SpeakText to an ALSA device
// gives the device back as it returns: the next InitSpeech takes it.
TEST_F(SpeechLibrary, ADeviceReleasedMidCopyIsFreeOnceSpeakTextReturns)
{
	const std::string long_one = sentence_repeated(20000);
	FrozenText text(long_one, long_one.size() / 2);
	if (!text.unavailable().empty()) {
		GTEST_SKIP() << text.unavailable();
	}
	setenv("VELMARITH_ALSA_DEVICE",
	       ("file:FILE=" + (scratch_ / "played.raw") + ",FORMAT=raw").c_str(), 1);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	int spoken = -1;
	std::thread speaker([&] { spoken = SpeakText(text.c_str()); });
	const bool reached = text.wait_until_reached(std::chrono::seconds(5));
	const int released = reached ? CleanupSpeech() : -1;
	text.let_go();
	speaker.join();
	ASSERT_TRUE(reached) << "SpeakText never read the text";
	EXPECT_EQ(released, VELMARITH_OK);
	EXPECT_EQ(spoken, VELMARITH_ERROR_NOT_INITIALISED);
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

// While one thread's SpeakText hands its text over (held mid-copy), another
// thread's is refused as busy, and the first speaks once it goes on.
TEST_F(SpeechLibrary, ASecondSpeakTextWhileOneHandsItsTextOverIsBusy)
{
	const std::string long_one = sentence_repeated(20000);
	FrozenText text(long_one, long_one.size() / 2);
	if (!text.unavailable().empty()) {
		GTEST_SKIP() << text.unavailable();
	}
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	int first = -1;
	std::thread speaker([&] { first = SpeakText(text.c_str()); });
	const bool reached = text.wait_until_reached(std::chrono::seconds(5));
	const int second = reached ? SpeakText(sentence) : -1;
	text.let_go();
	speaker.join();
	ASSERT_TRUE(reached) << "SpeakText never read the text";
	EXPECT_EQ(second, VELMARITH_ERROR_BUSY);
	EXPECT_EQ(first, VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(200), VELMARITH_STILL_SPEAKING);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

TEST_F(SpeechLibrary, CyclesFromSeveralThreadsAtOnceOnlyGetStatuses)
{
	write_to(scratch_ / "speech.wav");
	const std::vector<int> allowed = {VELMARITH_OK, VELMARITH_ERROR_ALREADY_INITIALISED,
					  VELMARITH_ERROR_NOT_INITIALISED, VELMARITH_ERROR_BUSY,
					  VELMARITH_STILL_SPEAKING};
	std::vector<std::vector<int>> seen(4);
	std::vector<std::thread> threads;
	for (std::size_t i = 0; i < seen.size(); ++i) {
		threads.emplace_back([&seen, i] {
			for (int cycle = 0; cycle < 10; ++cycle) {
				seen[i].push_back(InitSpeech());
				seen[i].push_back(SpeakText("Go."));
				seen[i].push_back(WaitUntilSpeechIsDone(5));
				seen[i].push_back(CleanupSpeech());
			}
		});
	}
	for (std::thread &thread : threads) {
		thread.join();
	}
	for (const std::vector<int> &statuses : seen) {
		for (const int status : statuses) {
			EXPECT_NE(std::find(allowed.begin(), allowed.end(), status), allowed.end())
				<< status;
		}
	}
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_EQ(speak_sentence(), VELMARITH_OK) << "the library still works";
}

TEST_F(SpeechLibrary, SpeaksNonAsciiTextAsEspeakNgDoesWhateverTheHostsCharacterType)
{
	// Letters beyond ASCII, in UTF-8, which a host's "C" character type
	// does not know as letters.
	const char text[] = "Crème brûlée, naïve café, Grüße.";
	ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
	write_to(scratch_ / "speech.wav");

	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(text), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);

	const std::string reference = other_ / "reference.wav";
	const ProcessOutcome made = run_process({ESPEAK_NG_COMMAND, "-w", reference, text}, {});
	ASSERT_EQ(made.exit_status, 0) << made.err;
	const std::string spoken = read_file(scratch_ / "speech.wav");
	const std::string expected = read_file(reference);
	EXPECT_TRUE(spoken == expected) << "the library's " << spoken.size()
					<< " bytes are not espeak-ng's " << expected.size();
}

TEST_F(SpeechLibrary, InitLeavesTheHostsLocaleAsItWas)
{
	// Each test runs in a process of its own: this InitSpeech is the one
	// that loads eSpeak NG.
	ASSERT_NE(setlocale(LC_ALL, "C"), nullptr);
	write_to(scratch_ / "speech.wav");

	EXPECT_EQ(speak_sentence(), VELMARITH_OK);

	EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
	EXPECT_STREQ(setlocale(LC_ALL, nullptr), "C");
	expect_speech_file(scratch_ / "speech.wav");
}

// What of the process a library call may change and must give back: ALSA's
// error handler (silenced while the library holds an output), the calling
// thread's signal mask, every signal's disposition, the umask and the locale.
struct ProcessState {
	snd_lib_error_handler_t alsa_error_handler = nullptr;
	std::vector<int> blocked;
	std::vector<std::string> dispositions;
	std::string umask;
	std::string locale;

	static ProcessState now()
	{
		ProcessState state;
		state.alsa_error_handler = snd_lib_error;
		sigset_t mask;
		pthread_sigmask(SIG_BLOCK, nullptr, &mask);
		for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
			struct sigaction action = {};
			if (sigismember(&mask, signal_number) == 1) {
				state.blocked.push_back(signal_number);
			}
			if (sigaction(signal_number, nullptr, &action) == 0) {
				std::ostringstream disposition;
				disposition << signal_number << ": "
					    << reinterpret_cast<void *>(action.sa_handler) << " "
					    << action.sa_flags;
				state.dispositions.push_back(disposition.str());
			}
		}
		std::ifstream status("/proc/self/status");
		for (std::string line; std::getline(status, line);) {
			if (line.rfind("Umask:", 0) == 0) {
				state.umask = line;
			}
		}
		state.locale = setlocale(LC_ALL, nullptr);
		return state;
	}
};

// ALSA's handler as a host may set its own.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void hosts_alsa_error_handler(const char * /*file*/, int /*line*/, const char * /*function*/,
			      int /*err*/, const char * /*fmt*/, ...)
{
}

// How a host may have set its process, and what it then calls.
struct HostState {
	const char *name;
	snd_lib_error_handler_t alsa_error_handler; // null: ALSA's own
	void (*calls)(const std::string &scratch);
};

void a_cycle_to_a_file(const std::string &scratch)
{
	setenv("VELMARITH_OUTPUT", (scratch + "/speech.wav").c_str(), 1);
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

void a_cycle_to_an_alsa_device(const std::string &scratch)
{
	setenv("VELMARITH_ALSA_DEVICE", ("file:FILE=" + scratch + "/played.raw,FORMAT=raw").c_str(),
	       1);
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

void an_init_that_fails(const std::string & /*scratch*/)
{
	setenv("VELMARITH_ALSA_DEVICE", "velmarith_no_such_device", 1);
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_AUDIO_DEVICE);
}

void a_speech_cancelled_by_cleanup(const std::string &scratch)
{
	setenv("VELMARITH_OUTPUT", (scratch + "/speech.wav").c_str(), 1);
	EXPECT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(200), VELMARITH_STILL_SPEAKING);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

class ProcessStateOnRelease : public SpeechLibrary,
			      public ::testing::WithParamInterface<HostState> {};

TEST_P(ProcessStateOnRelease, IsAsTheHostSetIt)
{
	// A host with a signal of its own blocked and a umask of its own.
	sigset_t host_mask;
	sigemptyset(&host_mask);
	sigaddset(&host_mask, SIGUSR2);
	sigset_t old_mask;
	pthread_sigmask(SIG_BLOCK, &host_mask, &old_mask);
	const mode_t old_umask = umask(027);
	snd_lib_error_set_handler(GetParam().alsa_error_handler);
	const ProcessState before = ProcessState::now();

	GetParam().calls(scratch_.path());
	const ProcessState after = ProcessState::now();
	snd_lib_error_set_handler(nullptr);
	umask(old_umask);
	pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

	EXPECT_TRUE(after.alsa_error_handler == before.alsa_error_handler)
		<< "ALSA's error handler is not the host's";
	EXPECT_EQ(after.blocked, before.blocked);
	EXPECT_EQ(after.dispositions, before.dispositions);
	EXPECT_EQ(after.umask, before.umask);
	EXPECT_EQ(after.locale, before.locale);
}

INSTANTIATE_TEST_SUITE_P(
	Hosts, ProcessStateOnRelease,
	::testing::Values(
		HostState{"AlsasOwnHandlerACycleToAFile", nullptr, a_cycle_to_a_file},
		HostState{"AlsasOwnHandlerAFailedInit", nullptr, an_init_that_fails},
		HostState{"HostsHandlerACycleToAFile", hosts_alsa_error_handler, a_cycle_to_a_file},
		HostState{"HostsHandlerACycleToAnAlsaDevice", hosts_alsa_error_handler,
			  a_cycle_to_an_alsa_device},
		HostState{"HostsHandlerAFailedInit", hosts_alsa_error_handler, an_init_that_fails},
		HostState{"HostsHandlerASpeechCancelled", hosts_alsa_error_handler,
			  a_speech_cancelled_by_cleanup}),
	[](const ::testing::TestParamInfo<HostState> &row) { return std::string(row.param.name); });

// An ALSA device is played to whenever no WAV file is named: with
// VELMARITH_OUTPUT unset, and set but empty.
struct UnnamedFile {
	const char *name;
	const char *output; // VELMARITH_OUTPUT, or nullptr for unset
};

class DeviceStuckInAWrite : public SpeechLibrary,
			    public ::testing::WithParamInterface<UnnamedFile> {};

TEST_P(DeviceStuckInAWrite, CleanupLeavesItBehindWithin100Ms)
{
	if (GetParam().output != nullptr) {
		setenv("VELMARITH_OUTPUT", GetParam().output, 1);
	}
	int reader = -1;
	ASSERT_NO_FATAL_FAILURE(speak_into_a_stuck_device(reader));

	const TimedCall cleaned = timed(CleanupSpeech);
	EXPECT_EQ(cleaned.status, VELMARITH_OK);
	EXPECT_LT(cleaned.took_ms, cleaned.bound_ms(release_bound));

	// The thread left behind still holds the device; once the FIFO's
	// reader goes, its write fails and it ends, and the library starts
	// again.
	EXPECT_EQ(InitSpeech(), VELMARITH_ERROR_BUSY);
	ASSERT_EQ(init_once_the_device_is_let_go(reader), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	expect_speech_file(scratch_ / "speech.wav");
}

INSTANTIATE_TEST_SUITE_P(Outputs, DeviceStuckInAWrite,
			 ::testing::Values(UnnamedFile{"OutputUnset", nullptr},
					   UnnamedFile{"OutputEmpty", ""}),
			 [](const ::testing::TestParamInfo<UnnamedFile> &row) {
				 return std::string(row.param.name);
			 });

// A host's other thread that waits for the speech CleanupSpeech leaves
// behind in a device is told it is over as the release ends, not at its
// limit.
TEST_F(SpeechLibrary, AWaitForASpeechLeftBehindEndsWithTheRelease)
{
	int reader = -1;
	ASSERT_NO_FATAL_FAILURE(speak_into_a_stuck_device(reader));

	const std::chrono::milliseconds waiting_first(50);
	TimedCall waited{};
	std::thread waiter([&] { waited = timed([] { return WaitUntilSpeechIsDone(10000); }); });
	std::this_thread::sleep_for(waiting_first);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	waiter.join();
	EXPECT_NE(waited.status, VELMARITH_STILL_SPEAKING);
	EXPECT_LT(waited.took_ms, waited.bound_ms(waiting_first + release_bound));

	EXPECT_EQ(init_once_the_device_is_let_go(reader), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
}

// The output's file system stops answering once a speech is complete (the
// file in place, or written in place): closing it, and making a second
// speech's file, wait for it on threads of the library's own, within the
// calls' bounds; InitSpeech with its output elsewhere works meanwhile, and
// once the file system answers nothing is left but the speech.
struct PausedOutput {
	const char *name;
	bool in_place; // the file mounted over its own name
};

class OutputThatStopsAnswering : public SpeechLibrary,
				 public ::testing::WithParamInterface<PausedOutput> {};

TEST_P(OutputThatStopsAnswering, HoldsUpNoCallPastItsBound)
{
	const std::string refusal = fuse_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	const std::string files = scratch_ / "files";
	const std::string view = scratch_ / "view";
	std::filesystem::create_directory(files);
	std::filesystem::create_directory(view);
	std::ofstream(files + "/speech.wav") << "the old file";
	const std::string elsewhere = other_ / "elsewhere.wav";
	const bool in_place = GetParam().in_place;
	const int failed_step = in_child(
		[&](Steps &check) {
			PausableFileSystem output;
			check(output.set_up(files, view));
			check.on_failure = [&output] { output.pause(false); };
			const std::string path = view + "/speech.wav";
			check(!in_place ||
			      mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0);
			const auto within = [&check](std::chrono::milliseconds bound,
						     const std::function<bool()> &call) {
				const TimedCall made = timed([&call] { return call() ? 0 : 1; });
				check(made.status == 0);
				check(made.took_ms <= made.bound_ms(bound));
			};
			const auto spoken_to = [&check](const std::string &to) {
				setenv("VELMARITH_OUTPUT", to.c_str(), 1);
				check(InitSpeech() == VELMARITH_OK);
				check(SpeakText(sentence) == VELMARITH_OK);
				check(WaitUntilSpeechIsDone(10000) == VELMARITH_OK);
			};

			spoken_to(path);
			output.pause(true);
			within(release_bound, [] { return CleanupSpeech() == VELMARITH_OK; });
			// The close still waits: another output starts beside it.
			setenv("VELMARITH_OUTPUT", elsewhere.c_str(), 1);
			within(std::chrono::milliseconds(2000),
			       [] { return InitSpeech() == VELMARITH_OK; });
			check(CleanupSpeech() == VELMARITH_OK);
			output.pause(false);

			// A second speech, whose new file (or whose first samples
			// written in place) the paused file system holds.
			spoken_to(path);
			output.pause(true);
			within(std::chrono::milliseconds(2000), [] {
				const int status = SpeakText(sentence);
				return status == VELMARITH_OK ||
				       status == VELMARITH_ERROR_OUTPUT_FILE;
			});
			within(release_bound, [] { return CleanupSpeech() == VELMARITH_OK; });
			output.pause(false);

			spoken_to(path);
			check(CleanupSpeech() == VELMARITH_OK);
			// What the threads left to end on their own made, they remove.
			const auto deadline =
				std::chrono::steady_clock::now() + std::chrono::seconds(2);
			while (folder_entries(files) != std::vector<std::string>{"speech.wav"} &&
			       std::chrono::steady_clock::now() < deadline) {
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			check(folder_entries(files) == std::vector<std::string>{"speech.wav"});
			check(is_exact_speech_wav(read_file(files + "/speech.wav"), sample_rate,
						  WavLengths::of_the_file));
		},
		std::chrono::seconds(120));
	if (failed_step == 1) {
		GTEST_SKIP() << "no mount namespace and FUSE file system of the test's own here";
	}
	EXPECT_EQ(failed_step, 0);
}

INSTANTIATE_TEST_SUITE_P(Targets, OutputThatStopsAnswering,
			 ::testing::Values(PausedOutput{"Replaced", false},
					   PausedOutput{"WrittenInPlace", true}),
			 [](const ::testing::TestParamInfo<PausedOutput> &row) {
				 return std::string(row.param.name);
			 });

// Closes that file systems hold are bounded: while 8 are still under way,
// InitSpeech says busy, but starts in a child forked meanwhile (not checked
// under ThreadSanitizer, which cannot follow threads started in the child of
// a threaded process); once the file systems answer it starts again.
TEST_F(SpeechLibrary, EightClosesHeldUpMakeInitBusyUntilTheyEnd)
{
	const std::string refusal = fuse_refusal();
	if (!refusal.empty()) {
		GTEST_SKIP() << refusal;
	}
	const int held = 8;
	for (int system = 0; system < held; ++system) {
		const std::string files = scratch_ / ("files-" + std::to_string(system));
		std::filesystem::create_directory(files);
		std::filesystem::create_directory(scratch_ / ("view-" + std::to_string(system)));
		std::ofstream(files + "/speech.wav") << "the old file";
	}
	const std::string elsewhere = other_ / "elsewhere.wav";
	const int failed_step = in_child(
		[&](Steps &check) {
			// Mounted before the library starts a thread: a process with
			// threads cannot have a mount namespace of its own.
			PausableFileSystem systems[held];
			std::string paths[held];
			for (int system = 0; system < held; ++system) {
				const std::string name = std::to_string(system);
				check(systems[system].set_up(scratch_ / ("files-" + name),
							     scratch_ / ("view-" + name)));
				// Written in place, whose close the paused file system
				// holds in its flush.
				paths[system] = scratch_ / ("view-" + name + "/speech.wav");
				check(mount(paths[system].c_str(), paths[system].c_str(), nullptr,
					    MS_BIND, nullptr) == 0);
			}
			check.on_failure = [&systems] {
				for (const PausableFileSystem &system : systems) {
					system.pause(false);
				}
			};
			for (int system = 0; system < held; ++system) {
				write_to(paths[system]);
				check(speak_sentence_held_at_release(systems[system]));
			}
			write_to(elsewhere);
			check(InitSpeech() == VELMARITH_ERROR_BUSY);
#ifndef __SANITIZE_THREAD__
			// The closes are the parent's: a child forked meanwhile
			// starts with none under way, and its library starts.
			const pid_t child = fork();
			if (child == 0) {
				write_to(other_ / "child.wav");
				const bool started = InitSpeech() == VELMARITH_OK &&
						     CleanupSpeech() == VELMARITH_OK;
				_exit(started ? 0 : 1);
			}
			check(child > 0 && exit_status_within(child, std::chrono::seconds(5)) == 0);
#endif
			for (const PausableFileSystem &system : systems) {
				system.pause(false);
			}
			const auto deadline =
				std::chrono::steady_clock::now() + std::chrono::seconds(2);
			int status = InitSpeech();
			while (status == VELMARITH_ERROR_BUSY &&
			       std::chrono::steady_clock::now() < deadline) {
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
				status = InitSpeech();
			}
			check(status == VELMARITH_OK);
			check(CleanupSpeech() == VELMARITH_OK);
		},
		std::chrono::seconds(120));
	if (failed_step == 1) {
		GTEST_SKIP() << "no mount namespace and FUSE file system of the test's own here";
	}
	EXPECT_EQ(failed_step, 0);
}

// Processes that speak to one path at once, cycle after cycle: every speech
// succeeds, and the file is one whole speech at the end.
TEST_F(SpeechLibrary, ProcessesSpeakingToOnePathAllSucceed)
{
	const std::string folder = scratch_ / "shared";
	std::filesystem::create_directory(folder);
	write_to(folder + "/speech.wav");
	std::vector<pid_t> speakers;
	for (int process = 0; process < 4; ++process) {
		const pid_t speaker = fork();
		ASSERT_GE(speaker, 0);
		if (speaker == 0) {
			for (int cycle = 0; cycle < 15; ++cycle) {
				int status = InitSpeech();
				if (status == VELMARITH_OK) {
					status = SpeakText(sentence);
				}
				if (status == VELMARITH_OK) {
					status = WaitUntilSpeechIsDone(10000);
				}
				if (CleanupSpeech() != VELMARITH_OK || status != VELMARITH_OK) {
					_exit(100 + status);
				}
			}
			_exit(0);
		}
		speakers.push_back(speaker);
	}
	for (const pid_t speaker : speakers) {
		EXPECT_EQ(exit_status_within(speaker, std::chrono::seconds(120)), 0);
	}
	EXPECT_EQ(folder_entries(folder), std::vector<std::string>{"speech.wav"});
	expect_speech_file(folder + "/speech.wav");
}

// Set to make the next realpath() of this process rename `renamed_from`
// over `renamed_to` first.
std::atomic<const char *> renamed_from{nullptr};
std::atomic<const char *> renamed_to{nullptr};

#if !SANITIZED_BUILD

} // namespace

// Every caller's realpath() in this process, the library's included, comes
// here first. The library resolves the output's folder with it after it has
// opened the file at the path and before it checks that the path leads to
// that file: where another process's rename is to come.
extern "C" char *realpath(const char *path, char *resolved)
{
	const char *const from = renamed_from.exchange(nullptr);
	if (from != nullptr) {
		rename(from, renamed_to);
	}
	using Realpath = char *(*)(const char *, char *);
	static const auto real = reinterpret_cast<Realpath>(dlsym(RTLD_NEXT, "realpath"));
	return real(path, resolved);
}

namespace {

#endif

// Another process renames its file over the path between the library's
// open and its look at the name: the path is looked at again, and the file
// now there is the one the speech replaces.
TEST_F(SpeechLibrary, AFileRenamedOverThePathAsItOpensIsLookedAtAgain)
{
	if (SANITIZED_BUILD) {
		GTEST_SKIP() << "the sanitizers' runtimes replace realpath() themselves";
	}
	const std::string path = scratch_ / "speech.wav";
	const std::string other = scratch_ / "other.wav";
	std::ofstream(path) << "the first file";
	std::ofstream(other) << "another process's speech";
	ASSERT_EQ(chmod(other.c_str(), 0640), 0);
	write_to(path);
	renamed_to = path.c_str();
	renamed_from = other.c_str();

	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(renamed_from.load(), nullptr) << "no rename came";
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	expect_speech_file(path);
	// The model of the replacement was the file renamed there.
	EXPECT_EQ(status_of(path).st_mode & 0777, 0640U);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

} // namespace
