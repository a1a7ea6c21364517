// SPDX-License-Identifier: MIT
// The library's side of its engine, tried with an engine double that sends
// what the real engine never does: every way an engine can break the message
// format, go silent or end ends the call with its status within its bound,
// and leaves the host's descriptors, memory and file as they were.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "library_copy.h"
#include "protocol.h"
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

const std::string max_samples = std::to_string(engine_protocol::max_samples);
const std::string above_max_samples = std::to_string(engine_protocol::max_samples + 1);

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
struct StartFault {
	const char *name;
	std::string script;
	int status;
	std::chrono::milliseconds within;
};

class EngineStart : public EngineDouble, public ::testing::WithParamInterface<StartFault> {};

TEST_P(EngineStart, FailsInitWithItsStatusWithinItsBound)
{
	library.script(GetParam().script);
	const auto started = Clock::now();
	EXPECT_EQ(library.InitSpeech(), GetParam().status);
	EXPECT_LT(Clock::now() - started, GetParam().within);
	expect_engines_gone();
	EXPECT_EQ(read_file(wav_), "the old file");
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(
	Faults, EngineStart,
	::testing::Values(
		StartFault{"NeverReady", "hang", VELMARITH_ERROR_TIMED_OUT, after_silence},
		StartFault{"StopsItself", "stop", VELMARITH_ERROR_TIMED_OUT, after_silence},
		StartFault{"HalfAHeaderThenSilence", "half-header\nhang", VELMARITH_ERROR_TIMED_OUT,
			   after_silence},
		StartFault{"FailsItsVoice", "failed 2", VELMARITH_ERROR_VOICE, at_once},
		StartFault{"RunsOutOfMemory", "failed 12", VELMARITH_ERROR_NO_MEMORY, at_once},
		// An engine's word is taken only for what an engine can know.
		StartFault{"FailsWithAStatusNotItsOwn", "failed 4", VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		StartFault{"Exits", "exit 0", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"Crashes", "raise 11", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"HalfAHeaderThenExit", "half-header\nexit 0", VELMARITH_ERROR_SYNTHESIS,
			   at_once},
		StartFault{"SamplesFirst", "samples 10", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"DoneFirst", "done 0", VELMARITH_ERROR_SYNTHESIS, at_once},
		StartFault{"UnknownKind", "header 99 0", VELMARITH_ERROR_SYNTHESIS, at_once}),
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
};

class EngineSpeechFault : public EngineDouble, public ::testing::WithParamInterface<SpeechFault> {};

TEST_P(EngineSpeechFault, FailsTheSpeechWithinItsBoundAndTheNextEngineSpeaks)
{
	// The engine started for the next speech speaks it whole.
	library.script("ready\n" + GetParam().script + "\n---\nready\nspeak 5000\n");
	const std::string text =
		GetParam().text_bytes == 0 ? sentence : std::string(GetParam().text_bytes, 'a');
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(text.c_str()), VELMARITH_OK);
	const auto started = Clock::now();
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_ERROR_SYNTHESIS);
	EXPECT_LT(Clock::now() - started, GetParam().within);
	expect_engines_gone();
	EXPECT_EQ(read_file(wav_), "the old file");

	ASSERT_EQ(library.SpeakText(sentence), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	EXPECT_EQ(library.engine_pids().size(), 2U);
	EXPECT_EQ(wav_samples(read_file(wav_)).size(), 5000 * sizeof(short));
	expect_host_intact();
}

INSTANTIATE_TEST_SUITE_P(
	Faults, EngineSpeechFault,
	::testing::Values(
		SpeechFault{"SamplesAboveTheMaximum", "read\nsamples " + above_max_samples,
			    at_once},
		SpeechFault{"ACountOfFourGigaSamples", "read\nheader 4 4294967295", at_once},
		SpeechFault{"UnknownKind", "read\nsamples 100\nheader 99 0", at_once},
		SpeechFault{"ReadyTwice", "read\nready", at_once},
		SpeechFault{"FailedMidSpeech", "read\nsamples 100\nfailed 1", at_once},
		SpeechFault{"ItsTextSentBack", "read\nheader 3 5", at_once},
		SpeechFault{"DoneWithAFailure", "read\nsamples 100\ndone 1", at_once},
		SpeechFault{"Exits", "read\nsamples 100\nexit 0", at_once},
		SpeechFault{"Crashes", "read\nsamples 100\nraise 11", at_once},
		SpeechFault{"HalfAHeaderThenExit", "read\nhalf-header\nexit 0", at_once},
		SpeechFault{"SamplesCutShortThenExit", "read\nheader 4 1000\nbytes 1999\nexit 0",
			    at_once},
		SpeechFault{"SilentOnceItHasTheText", "read\nhang", after_silence},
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
		SpeechFault{"SamplesOfNone", "read\nsamples 0\nhang", at_once},
		SpeechFault{"MoreSoundThanAnyTextOfItsLength",
			    "read\n" + most_samples_times(past_one_byte) + "hang", at_once, 1}),
	[](const ::testing::TestParamInfo<SpeechFault> &row) {
		return std::string(row.param.name);
	});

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
					    "text " + std::to_string(sizeof sentence - 1)}));
	expect_host_intact();
}

} // namespace
