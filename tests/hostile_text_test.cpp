// SPDX-License-Identifier: MIT
// Texts that break eSpeak NG, or that are hostile in other ways, spoken
// through the real library by one host process in a row: the host goes on,
// each speech ends with the status the library documents for it, a failed
// speech leaves the file as it was, and the sentence spoken after each is
// whole: as long as eSpeak NG's own command makes it, and as loud.
//
// Options, after GoogleTest's own:
//   --hostile-texts=DIR  the folder of texts that break eSpeak NG 1.51
//   --espeak-ng=PATH     the espeak-ng command, for the reference recording

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "library_test.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

struct {
	std::string hostile_texts;
	std::string espeak_ng;
} parameters;

// A text that no machine synthesises within the program's 10 s wait: about
// 18 hours of speech, which eSpeak NG takes minutes to make.
std::string text_too_long_to_finish()
{
	return sentence_repeated(20000);
}

struct HostileText {
	const char *file; // in --hostile-texts; empty for the text too long to finish
	// What WaitUntilSpeechIsDone(10000) may return for it. A text that
	// may run on past the wait is spoken to /dev/null, not to disk.
	std::vector<int> statuses;
};

// Each text that eSpeak NG 1.51 dies on is a fault of its own (told apart by
// the stack it dies with, see tools/fuzz), and ends its speech as a failed
// synthesis. The others are spoken, or as much of them as the wait allows.
const HostileText hostile_texts[] = {
	// 170 bytes of ASCII letters and full stops: "*** stack smashing
	// detected ***" (espeak-ng -w: status 134).
	{"stack-smashing-dotted-letters.txt", {VELMARITH_ERROR_SYNTHESIS}},
	// A control-A (eSpeak NG's mark for an embedded command) that the text
	// ends on, after a letter: a read far past the text (status 139).
	{"segfault-control-a-then-letter.txt", {VELMARITH_ERROR_SYNTHESIS}},
	// The same mark after lines of letters and control characters, which
	// breaks eSpeak NG in another of its functions: it reads on past the
	// text, and speaks what it reads, until it meets memory that is not
	// there. espeak-ng -w dies of it (status 139); where other memory lies
	// past the text, eSpeak NG speaks on without end (tens of minutes of
	// sound a second), until it has sent more than any text of its length
	// makes.
	{"segfault-control-a-after-lines.txt", {VELMARITH_ERROR_SYNTHESIS}},
	// An Armenian letter and a hyphen: eSpeak NG compares past the end of a
	// heap block. Silent without AddressSanitizer, so the speech is spoken.
	{"heap-over-read-letter-then-hyphen.txt", {VELMARITH_OK}},
	// eSpeak NG's embedded commands for speed, volume and pitch: they must
	// not carry over into the next speech.
	{"embedded-commands.txt", {VELMARITH_OK}},
	// Every control character but control-A, line ends and NUL.
	{"odd-bytes.txt", {VELMARITH_OK}},
	// Stray continuation bytes, overlong forms, surrogates, cut-short
	// sequences, bytes UTF-8 never uses.
	{"invalid-utf-8.txt", {VELMARITH_OK}},
	{"", {VELMARITH_STILL_SPEAKING}},
};

// eSpeak NG's speech of a text depends a little on what it spoke before
// (about 1% in length), so a speech is compared with the reference by its
// length, the length of its sound and its loudness. A speech cut short, or
// spoken at another speed, is not whole.
void expect_whole(const WavSummary &speech, const WavSummary &reference)
{
	ASSERT_TRUE(speech.readable);
	EXPECT_EQ(speech.sample_rate, reference.sample_rate);
	EXPECT_NEAR(speech.seconds(), reference.seconds(), 0.05 * reference.seconds());
	EXPECT_NEAR(speech.sound_seconds, reference.sound_seconds, 0.05 * reference.sound_seconds);
	EXPECT_GT(speech.rms, 0.5 * reference.rms) << "near silence";
}

// The library in one host, with standard error captured: nothing may reach
// it, whatever the engine does.
class HostileTexts : public LibraryTest {
protected:
	void SetUp() override
	{
		LibraryTest::SetUp();
		unsetenv("VELMARITH_ALSA_DEVICE");
	}

	static void write_to(const std::string &path)
	{
		setenv("VELMARITH_OUTPUT", path.c_str(), 1);
	}

	ScratchDir scratch_;
};

TEST_F(HostileTexts, NeverEndTheHostAndLeaveTheNextSentenceWhole)
{
	const std::string speech = scratch_ / "speech.wav";
	const std::string reference_path = scratch_ / "reference.wav";
	const ProcessOutcome made =
		run_process({parameters.espeak_ng, "-w", reference_path, sentence}, {});
	ASSERT_EQ(made.exit_status, 0) << made.err;
	const WavSummary reference = summarise_wav(reference_path);
	ASSERT_TRUE(reference.readable);

	// The file holds the sentence before the first hostile text.
	write_to(speech);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	ASSERT_EQ(CleanupSpeech(), VELMARITH_OK);
	expect_whole(summarise_wav(speech), reference);

	for (const HostileText &hostile : hostile_texts) {
		const std::string file = hostile.file;
		SCOPED_TRACE(file.empty() ? "a text too long to finish" : file);
		const std::string text = file.empty()
						 ? text_too_long_to_finish()
						 : read_file(parameters.hostile_texts + "/" + file);
		ASSERT_FALSE(text.empty());
		// What may not finish is not written to disk: the output is
		// chosen when the library starts.
		const std::vector<int> &statuses = hostile.statuses;
		const bool may_run_on = std::find(statuses.begin(), statuses.end(),
						  VELMARITH_STILL_SPEAKING) != statuses.end();
		write_to(may_run_on ? "/dev/null" : speech);
		const std::string before = read_file(speech);
		ASSERT_EQ(InitSpeech(), VELMARITH_OK);
		ASSERT_EQ(SpeakText(text.c_str()), VELMARITH_OK);
		const int waited = WaitUntilSpeechIsDone(10000);
		EXPECT_NE(std::find(statuses.begin(), statuses.end(), waited), statuses.end())
			<< "WaitUntilSpeechIsDone returned " << waited;
		if (may_run_on) {
			EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
			write_to(speech);
			ASSERT_EQ(InitSpeech(), VELMARITH_OK);
		} else if (waited != VELMARITH_OK) {
			EXPECT_TRUE(read_file(speech) == before)
				<< "a failed speech replaced the file";
		}

		// The same session speaks on, with a new engine where the old
		// one died.
		ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
		EXPECT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
		EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
		expect_whole(summarise_wav(speech), reference);
	}
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--hostile-texts", &parameters.hostile_texts},
			   {"--espeak-ng", &parameters.espeak_ng}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
