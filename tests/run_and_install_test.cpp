// SPDX-License-Identifier: MIT
// What a user runs besides the program's own build: `make run`, which speaks
// on a device or falls back to a WAV file, and the program as `cmake
// --install` puts it, finding its library through its run path.
//
// Arguments after GoogleTest's own:
//   --source-dir=DIR    the project's sources (its Makefile and tools/)
//   --program=PATH      the program, as built
//   --library-dir=DIR   the folder of the speech library it is to bind
//   --prefix=DIR        where the install fixture put the program and library
//   --libdir=NAME       the library's folder under the prefix

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "wav.h"

namespace {

struct Parameters {
	std::string source_dir;
	std::string program;
	std::string library_dir;
	std::string prefix;
	std::string libdir;
};
Parameters parameters;

const int sample_rate = 22050;

// Each run gets a home of its own, whose .asoundrc decides what ALSA's
// "default" device is, and none of the variables the library reads.
class UserCommand : public ::testing::Test {
protected:
	void SetUp() override { std::filesystem::create_directory(scratch_ / "home"); }

	std::vector<std::string> environment(std::vector<std::string> extra) const
	{
		const std::vector<std::string> inherited =
			inherited_environment({"VELMARITH_", "HOME=", "LD_LIBRARY_PATH=", "ALSA_"});
		extra.insert(extra.end(), inherited.begin(), inherited.end());
		extra.push_back("HOME=" + (scratch_ / "home"));
		return extra;
	}

	ScratchDir scratch_;
};

// make run's helper, tools/speak PROGRAM WAV_FILE, where an ALSA device can
// be opened and where none can.
struct SpeakCase {
	const char *name;
	bool device_opens;
};

class MakeRun : public UserCommand, public ::testing::WithParamInterface<SpeakCase> {};

TEST_P(MakeRun, SpeaksOnTheDeviceOrSaysWhereTheWavFileIsAndHowLong)
{
	const std::string played = scratch_ / "played.raw";
	const std::string wav = scratch_ / "speech.wav";
	std::vector<std::string> device;
	if (GetParam().device_opens) {
		std::ofstream(scratch_ / "home/.asoundrc")
			<< "pcm.!default { type file slave.pcm \"null\" file \"" << played
			<< "\" format \"raw\" }\n";
	} else {
		device = {"VELMARITH_ALSA_DEVICE=velmarith_no_such_device"};
	}
	std::vector<std::string> variables = environment(device);
	variables.push_back("LD_LIBRARY_PATH=" + parameters.library_dir);

	const ProcessOutcome outcome = run_process(
		{parameters.source_dir + "/tools/speak", parameters.program, wav}, variables);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	if (GetParam().device_opens) {
		EXPECT_EQ(outcome.out, "");
		EXPECT_GT(std::filesystem::file_size(played), 2U * sample_rate)
			<< "a second of speech";
		EXPECT_FALSE(std::filesystem::exists(wav));
		return;
	}
	const std::string bytes = read_file(wav);
	ASSERT_TRUE(is_exact_speech_wav(bytes, sample_rate, WavLengths::of_the_file));
	const double seconds = double(wav_samples(bytes).size()) / 2 / sample_rate;
	const std::string said_at = "No audio device could be opened (velmarith_no_such_device): "
				    "the speech goes to " +
				    wav + ".\nThe speech is in " + wav + ", ";
	ASSERT_EQ(outcome.out.substr(0, said_at.size()), said_at) << outcome.out;
	std::istringstream rest(outcome.out.substr(said_at.size()));
	double said_seconds = 0.0;
	std::string words;
	ASSERT_TRUE(rest >> said_seconds) << outcome.out;
	std::getline(rest, words);
	EXPECT_EQ(words, " seconds long.");
	EXPECT_NEAR(said_seconds, seconds, 0.001);
	EXPECT_GT(seconds, 2.0);
}

INSTANTIATE_TEST_SUITE_P(Devices, MakeRun,
			 ::testing::Values(SpeakCase{"DeviceOpens", true},
					   SpeakCase{"NoDevice", false}),
			 [](const ::testing::TestParamInfo<SpeakCase> &row) {
				 return std::string(row.param.name);
			 });

TEST(MakeRunTarget, FallsBackToBuildSpeechWav)
{
	const ProcessOutcome planned =
		run_process({"/usr/bin/make", "-n", "-C", parameters.source_dir, "run"},
			    {"PATH=/usr/bin:/bin"});

	ASSERT_EQ(planned.exit_status, 0) << planned.err;
	EXPECT_NE(planned.out.find("\ntools/speak build/default/driver/velmarith-test "
				   "build/speech.wav\n"),
		  std::string::npos)
		<< planned.out;
}

// The installed program, run from a copy of the whole prefix elsewhere, with
// its library beside it or without it.
struct InstalledCase {
	const char *name;
	bool library_kept;
	int exit_status;
	const char *message; // found in standard error, when not empty
};

class InstalledProgram : public UserCommand, public ::testing::WithParamInterface<InstalledCase> {};

TEST_P(InstalledProgram, FindsItsLibraryBesideItThroughItsRunPath)
{
	const std::string copy = scratch_ / "moved";
	std::filesystem::copy(parameters.prefix, copy, std::filesystem::copy_options::recursive);
	const std::string library = copy + "/" + parameters.libdir + "/libvelmarith.so.1";
	ASSERT_TRUE(std::filesystem::exists(library)) << "not installed: " << library;
	if (!GetParam().library_kept) {
		std::filesystem::remove(library);
	}
	const std::string wav = scratch_ / "speech.wav";

	const ProcessOutcome outcome = run_process({copy + "/bin/velmarith-test"},
						   environment({"VELMARITH_OUTPUT=" + wav}));

	EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
	EXPECT_EQ(outcome.out, "");
	if (*GetParam().message == '\0') {
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(
			is_exact_speech_wav(read_file(wav), sample_rate, WavLengths::of_the_file));
	} else {
		EXPECT_NE(outcome.err.find(GetParam().message), std::string::npos) << outcome.err;
		EXPECT_FALSE(std::filesystem::exists(wav));
	}
}

INSTANTIATE_TEST_SUITE_P(
	Libraries, InstalledProgram,
	::testing::Values(InstalledCase{"LibraryBesideIt", true, 0, ""},
			  // The loader stops the program before it starts.
			  InstalledCase{"LibraryFileMissing", false, 127,
					"libvelmarith.so.1: cannot open shared object file"}),
	[](const ::testing::TestParamInfo<InstalledCase> &row) {
		return std::string(row.param.name);
	});

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--source-dir", &parameters.source_dir},
			   {"--program", &parameters.program},
			   {"--library-dir", &parameters.library_dir},
			   {"--prefix", &parameters.prefix},
			   {"--libdir", &parameters.libdir}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
