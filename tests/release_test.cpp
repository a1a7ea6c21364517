// The release packages that tools/make-release writes, read as a user gets
// them.
//
// Arguments after GoogleTest's own:
//   --release-dir=DIR   where the packages are
//   --version=X.Y.Z     the version they are to carry
//   --unpacked-dir=DIR  where the Windows zip has been unpacked

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Parameters {
	std::string release_dir;
	std::string version;
	std::string unpacked_dir;
};
Parameters parameters;

// What `command` prints, without its last line end.
std::string output_of(const std::vector<std::string> &command)
{
	std::string output = run_process(command, {}).out;
	output.erase(output.find_last_not_of('\n') + 1);
	return output;
}

std::string architecture()
{
	return output_of({"/usr/bin/dpkg", "--print-architecture"});
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream stream(text);
	for (std::string line; std::getline(stream, line);) {
		lines.push_back(line);
	}
	return lines;
}

class Release : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!std::filesystem::exists(parameters.release_dir + "/SHA256SUMS")) {
			GTEST_SKIP() << "no release in " << parameters.release_dir
				     << ": MinGW-w64 could not be installed, or make release "
					"was not run";
		}
	}

	std::string zip() const
	{
		return parameters.release_dir + "/velmarith-test-" + parameters.version +
		       "-win32.zip";
	}
	std::string deb() const
	{
		return parameters.release_dir + "/velmarith-test_" + parameters.version + "_" +
		       architecture() + ".deb";
	}
};

TEST_F(Release, TheZipHoldsTheProgramAndAReadmeWithWindowsLineEnds)
{
	EXPECT_EQ(folder_entries(parameters.unpacked_dir),
		  (std::vector<std::string>{"README.txt", "velmarith-test.exe"}));

	const std::string readme = read_file(parameters.unpacked_dir + "/README.txt");
	EXPECT_NE(readme.find("velmarith-test " + parameters.version), std::string::npos);
	EXPECT_NE(readme.find("Copy velmarith-test.exe next to Velmarith.dll"), std::string::npos);
	EXPECT_NE(readme.find("\"Failed to initialize Velmarith.\""), std::string::npos);
	EXPECT_NE(readme.find("\"Failed to speak text.\""), std::string::npos);
	std::size_t bare_line_ends = 0;
	for (std::size_t at = 0; at < readme.size(); ++at) {
		if (readme[at] == '\n' && (at == 0 || readme[at - 1] != '\r')) {
			++bare_line_ends;
		}
	}
	EXPECT_EQ(bare_line_ends, 0U);
	EXPECT_EQ(readme.substr(readme.size() - 2), "\r\n");
}

TEST_F(Release, TheDebianPackageHoldsTheProgramAndLibraryInDebiansPlaces)
{
	const ProcessOutcome listed = run_process({"/usr/bin/dpkg-deb", "--contents", deb()}, {});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;
	std::vector<std::string> paths;
	for (const std::string &line : lines_of(listed.out)) {
		// "drwxr-xr-x root/root 0 2026-12-15 09:20 ./usr/"
		EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
		paths.push_back(line.substr(line.find("./")));
	}
	const std::string libdir =
		"./usr/lib/" + output_of({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"}) +
		"/";
	EXPECT_EQ(paths, (std::vector<std::string>{"./", "./usr/", "./usr/bin/",
						   "./usr/bin/velmarith-test", "./usr/lib/", libdir,
						   libdir + "libvelmarith.so.1"}));
}

TEST_F(Release, TheDebianPackageNamesWhatItNeeds)
{
	const auto field = [&](const std::string &name) {
		return output_of({"/usr/bin/dpkg-deb", "--field", deb(), name});
	};

	EXPECT_EQ(field("Package"), "velmarith-test");
	EXPECT_EQ(field("Version"), parameters.version);
	EXPECT_EQ(field("Architecture"), architecture());
	const std::string depends = field("Depends");
	for (const char *package : {"libc6 (>= ", "libespeak-ng1 (>= ", "libasound2 (>= "}) {
		EXPECT_NE(depends.find(package), std::string::npos) << depends;
	}
	// The C++ runtime is linked in; the library itself comes with the package.
	EXPECT_EQ(depends.find("libstdc++"), std::string::npos) << depends;
	EXPECT_EQ(depends.find("velmarith"), std::string::npos) << depends;
}

TEST_F(Release, TheChecksumsAreThoseOfBothPackages)
{
	const ProcessOutcome checked =
		run_process({"/bin/sh", "-c", "cd \"$0\" && sha256sum --check --strict SHA256SUMS",
			     parameters.release_dir},
			    {"PATH=/usr/bin:/bin"});

	EXPECT_EQ(checked.exit_status, 0) << checked.err;
	EXPECT_EQ(lines_of(checked.out).size(), 2U) << checked.out;
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--release-dir", &parameters.release_dir},
			   {"--version", &parameters.version},
			   {"--unpacked-dir", &parameters.unpacked_dir}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
