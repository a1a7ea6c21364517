// SPDX-License-Identifier: MIT
// What a user runs besides the program's own build: `make run`, which speaks
// on a device or falls back to a WAV file, the program as `cmake --install`
// puts it, finding its library through its run path, and a host of the
// user's own built against the installed library with pkg-config and CMake.
//
// Arguments after GoogleTest's own:
//   --source-dir=DIR    the project's sources (its Makefile and tools/)
//   --program=PATH      the program, as built
//   --library-dir=DIR   the folder of the speech library it is to bind
//   --prefix=DIR        where the install fixture put the program and library
//   --libdir=NAME       the library's folder under the prefix
//   --moved-prefix=DIR  where a second install was moved to as a whole
//   --moved-from=DIR    where that install was made, which no longer exists
//   --cmake=PATH        the cmake that builds a host against the prefix
//   --c-compiler=PATH   the C compiler a host is built with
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
#include "installed_host.h"
#include "manual_page.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

struct Parameters {
	std::string source_dir;
	std::string program;
	std::string library_dir;
	std::string prefix;
	std::string libdir;
	std::string moved_prefix;
	std::string moved_from;
	std::string cmake;
	std::string c_compiler;
	std::string version;
	std::string sanitizers;
};
Parameters parameters;

HostTools tools()
{
	return {parameters.source_dir, parameters.c_compiler, parameters.cmake,
		parameters.sanitizers};
}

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

// The installed manual page names the files where this install put them,
// whatever prefix the build was configured with.
TEST(InstalledManualPage, NamesTheFilesUnderTheInstallsPrefix)
{
	const std::string page = read_file(parameters.prefix + "/share/man/man1/velmarith-test.1");

	const std::vector<std::string> files = manual_page_files(page);

	EXPECT_EQ(files, (std::vector<std::string>{
				 parameters.prefix + "/" + parameters.libdir + "/libvelmarith.so.1",
				 parameters.prefix + "/include/velmarith.h",
				 parameters.prefix + "/include/velmarith_espeak.h"}));
	for (const std::string &file : files) {
		EXPECT_TRUE(std::filesystem::exists(file)) << file;
	}
	EXPECT_EQ(page.find('@'), std::string::npos) << "a variable left unset";
}

// A host of the user's own (debian/tests/host/), built against the installed
// library with pkg-config and with CMake, from the prefix as installed and
// from one moved as a whole after its install: it speaks, and ends with the
// header's statuses.
struct HostCase {
	const char *name;
	bool moved;
	BuildSystem system;
};

class InstalledHost : public UserCommand, public ::testing::WithParamInterface<HostCase> {};

TEST_P(InstalledHost, BuildsWhereverThePrefixIsAndEndsWithTheStatusByName)
{
	const HostBuild build = {GetParam().system,
				 GetParam().moved ? parameters.moved_prefix : parameters.prefix,
				 parameters.libdir, scratch_ / "host"};
	if (GetParam().moved) {
		// Relocatable: nothing a host is built with names where it was
		// installed, which is no longer there.
		ASSERT_FALSE(std::filesystem::exists(parameters.moved_from));
		for (const std::string folder : {"/pkgconfig", "/cmake/Velmarith"}) {
			const std::string files = build.prefix + "/" + build.libdir + folder;
			for (const auto &file : std::filesystem::directory_iterator(files)) {
				EXPECT_EQ(read_file(file.path()).find(parameters.moved_from),
					  std::string::npos)
					<< file.path() << " names " << parameters.moved_from;
			}
		}
	}
	const ProcessOutcome built =
		build_host(tools(), build, std::stoi(parameters.version), environment({}));
	ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
	const std::string wav = scratch_ / "host.wav";

	const ProcessOutcome spoken = run_host(build, environment({"VELMARITH_OUTPUT=" + wav}));
	const ProcessOutcome refused =
		run_host(build, environment({"VELMARITH_OUTPUT=" + scratch_.path()}));

	EXPECT_EQ(spoken.exit_status, VELMARITH_OK) << spoken.err;
	EXPECT_EQ(spoken.out + spoken.err, "");
	const std::string bytes = read_file(wav);
	ASSERT_TRUE(is_exact_speech_wav(bytes, sample_rate, WavLengths::of_the_file));
	EXPECT_GT(double(wav_samples(bytes).size()) / 2 / sample_rate, 0.5);
	// A folder is no WAV file.
	EXPECT_EQ(refused.exit_status, VELMARITH_ERROR_OUTPUT_FILE) << refused.err;
	EXPECT_EQ(refused.out + refused.err, "");
}

INSTANTIATE_TEST_SUITE_P(
	InstallsAndBuildSystems, InstalledHost,
	::testing::Values(HostCase{"PrefixWithPkgConfig", false, BuildSystem::pkg_config},
			  HostCase{"PrefixWithCMake", false, BuildSystem::cmake},
			  HostCase{"MovedPrefixWithPkgConfig", true, BuildSystem::pkg_config},
			  HostCase{"MovedPrefixWithCMake", true, BuildSystem::cmake}),
	[](const ::testing::TestParamInfo<HostCase> &row) { return std::string(row.param.name); });

// The package answers a request for its own major version (the table above),
// and refuses the next: the soname, and the four functions, may change with it.
class CMakeHost : public UserCommand {};

TEST_F(CMakeHost, IsRefusedTheNextMajorVersion)
{
	const int asked = std::stoi(parameters.version) + 1;

	const ProcessOutcome configured = build_host(
		tools(),
		{BuildSystem::cmake, parameters.prefix, parameters.libdir, scratch_ / "host"},
		asked, environment({}));

	EXPECT_NE(configured.exit_status, 0);
	// CMake wraps its message to the terminal's width.
	std::istringstream words(configured.err);
	std::string word;
	std::string said;
	while (words >> word) {
		said += " " + word;
	}
	EXPECT_NE(said.find(" Could not find a configuration file for package \"Velmarith\" "
			    "that is compatible with requested version \"" +
			    std::to_string(asked) + "\""),
		  std::string::npos)
		<< configured.err;
}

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
			   {"--moved-prefix", &parameters.moved_prefix},
			   {"--moved-from", &parameters.moved_from},
			   {"--cmake", &parameters.cmake},
			   {"--c-compiler", &parameters.c_compiler},
			   {"--version", &parameters.version},
			   {"--sanitizers", &parameters.sanitizers}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
