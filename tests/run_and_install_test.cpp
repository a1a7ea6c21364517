// SPDX-License-Identifier: MIT
// What a user runs besides the program's own build: `make run`, which speaks
// on a device or falls back to a WAV file, the program as `cmake --install`
// puts it, finding its library through its run path, and a CMake host built
// against the installed library with find_package.
//
// Arguments after GoogleTest's own:
//   --source-dir=DIR    the project's sources (its Makefile and tools/)
//   --program=PATH      the program, as built
//   --library-dir=DIR   the folder of the speech library it is to bind
//   --prefix=DIR        where the install fixture put the program and library
//   --libdir=NAME       the library's folder under the prefix
//   --cmake=PATH        the cmake that builds a host against the prefix
//   --version=X.Y.Z     the version the library was installed with
//   --sanitizers=LIST   what the library was built with, as for -fsanitize=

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
	std::string cmake;
	std::string version;
	std::string sanitizers;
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

// A CMake host of the user's own against a copy of the whole prefix elsewhere:
// find_package(Velmarith) with the version it asks for, the imported target
// Velmarith::velmarith, and the speech it makes.
struct CMakeHostCase {
	const char *name;
	int major_version_over_installed; // what the host asks for, against what is installed
	bool found;
};

class CMakeHost : public UserCommand, public ::testing::WithParamInterface<CMakeHostCase> {};

TEST_P(CMakeHost, FindsTheInstalledLibraryWhereverThePrefixIsAndSpeaks)
{
	const std::string copy = scratch_ / "moved";
	std::filesystem::copy(parameters.prefix, copy, std::filesystem::copy_options::recursive);
	const std::string package_dir = copy + "/" + parameters.libdir + "/cmake/Velmarith";
	ASSERT_TRUE(std::filesystem::exists(package_dir)) << "not installed: " << package_dir;
	// Relocatable: nothing in the package names where it was installed.
	for (const auto &file : std::filesystem::directory_iterator(package_dir)) {
		EXPECT_EQ(read_file(file.path()).find(parameters.prefix), std::string::npos)
			<< file.path() << " names " << parameters.prefix;
	}
	const int asked = std::stoi(parameters.version) + GetParam().major_version_over_installed;
	const std::string host = scratch_ / "host";
	std::filesystem::create_directory(host);
	std::ofstream(host + "/CMakeLists.txt")
		<< "cmake_minimum_required(VERSION 3.25)\n"
		   "project(host LANGUAGES C)\n"
		   "find_package(Velmarith "
		<< asked
		<< " REQUIRED)\n"
		   "add_executable(host host.c)\n"
		   "target_link_libraries(host PRIVATE Velmarith::velmarith)\n";
	std::ofstream(host + "/host.c")
		<< "#include <velmarith.h>\n"
		   "int main(void)\n"
		   "{\n"
		   "\tif (InitSpeech() != 0) return 1;\n"
		   "\tint spoken = SpeakText(\"Hello from a CMake host.\");\n"
		   "\tWaitUntilSpeechIsDone(10000);\n"
		   "\tCleanupSpeech();\n"
		   "\treturn spoken == 0 ? 0 : 2;\n"
		   "}\n";
	const std::string build = scratch_ / "host-build";
	std::vector<std::string> configure = {
		parameters.cmake, "-S", host, "-B", build, "-DCMAKE_PREFIX_PATH=" + copy};
	if (!parameters.sanitizers.empty()) {
		// A sanitized library runs only in a host built with the same runtime.
		configure.push_back("-DCMAKE_C_FLAGS=-fsanitize=" + parameters.sanitizers);
	}
	const std::vector<std::string> variables = environment({});

	const ProcessOutcome configured = run_process(configure, variables);

	if (!GetParam().found) {
		EXPECT_NE(configured.exit_status, 0);
		// CMake wraps its message to the terminal's width.
		std::istringstream words(configured.err);
		std::string word;
		std::string said;
		while (words >> word) {
			said += " " + word;
		}
		EXPECT_NE(
			said.find(" Could not find a configuration file for package \"Velmarith\" "
				  "that is compatible with requested version \"" +
				  std::to_string(asked) + "\""),
			std::string::npos)
			<< configured.err;
		return;
	}
	ASSERT_EQ(configured.exit_status, 0) << configured.out << configured.err;
	const ProcessOutcome built = run_process({parameters.cmake, "--build", build}, variables);
	ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
	const std::string wav = scratch_ / "host.wav";
	const ProcessOutcome spoken =
		run_process({build + "/host"}, environment({"VELMARITH_OUTPUT=" + wav}));
	EXPECT_EQ(spoken.exit_status, 0) << spoken.err;
	EXPECT_EQ(spoken.err, "");
	const std::string bytes = read_file(wav);
	ASSERT_TRUE(is_exact_speech_wav(bytes, sample_rate, WavLengths::of_the_file));
	EXPECT_GT(double(wav_samples(bytes).size()) / 2 / sample_rate, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
	Versions, CMakeHost,
	::testing::Values(CMakeHostCase{"InstalledMajorVersion", 0, true},
			  // The soname, and the four functions, may change with it.
			  CMakeHostCase{"NextMajorVersion", 1, false}),
	[](const ::testing::TestParamInfo<CMakeHostCase> &row) {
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
			   {"--libdir", &parameters.libdir},
			   {"--cmake", &parameters.cmake},
			   {"--version", &parameters.version},
			   {"--sanitizers", &parameters.sanitizers}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
