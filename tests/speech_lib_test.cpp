// The Linux speech library, called in-process as a program would call it.

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

const char sentence[] = "Hello, this is a test of the Velmarith for C++.";

std::size_t thread_count()
{
	const std::filesystem::directory_iterator tasks("/proc/self/task");
	return std::size_t(std::distance(begin(tasks), end(tasks)));
}

// Enough text that synthesising all of it takes far longer than any wait in
// these tests.
std::string long_text()
{
	std::string text;
	for (int i = 0; i < 2000; ++i) {
		text += sentence;
		text += ' ';
	}
	return text;
}

void expect_speech_wav(const WavSummary &wav)
{
	ASSERT_TRUE(wav.readable);
	EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
	EXPECT_EQ(wav.channels, 1);
	EXPECT_EQ(wav.sample_rate, 22050);
	EXPECT_GT(wav.seconds(), 2.0);
	EXPECT_LT(wav.seconds(), 5.0);
	EXPECT_GT(wav.rms, 0.01) << "silence";
}

// Each test starts with the library released and no output chosen, and must
// leave nothing on standard error.
class SpeechLibrary : public ::testing::Test {
protected:
	void SetUp() override
	{
		unsetenv("VELMARITH_OUTPUT");
		unsetenv("VELMARITH_ALSA_DEVICE");
		std::fflush(stderr);
		saved_stderr_ = dup(2);
		const int capture = open((streams_ / "stderr").c_str(),
					 O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
		ASSERT_GE(capture, 0);
		dup2(capture, 2);
		close(capture);
	}

	void TearDown() override
	{
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
		std::fflush(stderr);
		dup2(saved_stderr_, 2);
		close(saved_stderr_);
		EXPECT_EQ(read_file(streams_ / "stderr"), "")
			<< "the library wrote to standard error";
	}

	void write_to(const std::string &path) { setenv("VELMARITH_OUTPUT", path.c_str(), 1); }

	ScratchDir scratch_;

private:
	ScratchDir streams_;
	int saved_stderr_ = -1;
};

TEST_F(SpeechLibrary, WritesTheSentenceAsAWavFileInPlaceWhenTheWaitEnds)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);

	expect_speech_wav(summarise_wav(scratch_ / "speech.wav"));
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

	const WavSummary written = summarise_wav(scratch_ / "speech.wav");
	expect_speech_wav(written);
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
	EXPECT_GT(second.frames, 0);
	EXPECT_LT(second.frames, first.frames);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

TEST_F(SpeechLibrary, CleanupCancelsALongSpeechPromptlyAndKeepsTheOldFile)
{
	const std::string path = scratch_ / "speech.wav";
	std::ofstream(path) << "an earlier file";
	write_to(path);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	// Counted once eSpeak NG is loaded: its own idle thread stays.
	const std::size_t threads_before = thread_count();
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);

	const auto waited_from = std::chrono::steady_clock::now();
	EXPECT_EQ(WaitUntilSpeechIsDone(50), VELMARITH_STILL_SPEAKING);
	const auto cleaned_from = std::chrono::steady_clock::now();
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	const auto cleaned_at = std::chrono::steady_clock::now();

	// Synthesising the whole text takes tens of seconds: these bounds only
	// tell a cancelled speech from one that was waited for.
	EXPECT_LT(cleaned_from - waited_from, std::chrono::seconds(2));
	EXPECT_LT(cleaned_at - cleaned_from, std::chrono::seconds(2));
	EXPECT_EQ(thread_count(), threads_before);
	EXPECT_EQ(read_file(path), "an earlier file");
	EXPECT_EQ(scratch_.entries(), std::vector<std::string>{"speech.wav"});
}

TEST_F(SpeechLibrary, WaitWithoutALimitOnlyTellsWhetherTheSpeechEnded)
{
	write_to(scratch_ / "speech.wav");
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(0), VELMARITH_OK) << "nothing is speaking";
	EXPECT_EQ(WaitUntilSpeechIsDone(60000), VELMARITH_OK) << "nothing is speaking";
	ASSERT_EQ(SpeakText(long_text().c_str()), VELMARITH_OK);
	EXPECT_EQ(WaitUntilSpeechIsDone(0), VELMARITH_STILL_SPEAKING);
	EXPECT_EQ(WaitUntilSpeechIsDone(-1), VELMARITH_STILL_SPEAKING);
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

} // namespace
