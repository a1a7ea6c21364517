// SPDX-License-Identifier: MIT
// The release that tools/make-release writes, read as a user gets it: the
// zip, the Debian source package and the binary packages dpkg-buildpackage
// built of it.
//
// Arguments after GoogleTest's own:
//   --release-dir=DIR   where the packages are
//   --version=X.Y.Z     the version they are to carry
//   --unpacked-dir=DIR  where the Windows zip has been unpacked
//   --source-dir=DIR    the source tree, whose last commit dates them
//   --readelf=PATH      readelf, for the Linux binaries' sections
//   --objdump=PATH      MinGW-w64's i686 objdump, for the Windows program's
//   --lintian=PATH      lintian (empty where it cannot be had)
//   --c-compiler=PATH   the C compiler a host is built with
//   --cmake=PATH        the cmake a host is built with

#include <unistd.h>

#include <algorithm>
#include <ctime>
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
	std::string release_dir;
	std::string version;
	std::string unpacked_dir;
	std::string source_dir;
	std::string readelf;
	std::string objdump;
	std::string lintian;
	std::string c_compiler;
	std::string cmake;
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

// The library folder, as "usr/lib/<multiarch>".
std::string library_dir()
{
	return "usr/lib/" + output_of({"/usr/bin/dpkg-architecture", "-qDEB_HOST_MULTIARCH"});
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

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Little-endian numbers, as zip and PE files hold them.
unsigned int little_endian(const std::string &bytes, std::size_t at, std::size_t size)
{
	unsigned int value = 0;
	for (std::size_t byte = size; byte-- > 0;) {
		value = value << 8 | static_cast<unsigned char>(bytes.at(at + byte));
	}
	return value;
}

const char *const packages[] = {"libvelmarith1", "libvelmarith-dev", "velmarith-test"};
// The debug symbols that dh_strip took out of the packages' binaries.
const char *const debug_packages[] = {"libvelmarith1-dbgsym", "velmarith-test-dbgsym"};

class Release : public ::testing::Test {
protected:
	void SetUp() override
	{
		if (!std::filesystem::exists(parameters.release_dir + "/SHA256SUMS")) {
			GTEST_SKIP() << "no release in " << parameters.release_dir
				     << ": MinGW-w64 or dpkg-dev could not be installed";
		}
	}

	static std::string zip()
	{
		return parameters.release_dir + "/velmarith-test-" + parameters.version +
		       "-win32.zip";
	}
	static std::string deb(const std::string &package)
	{
		return parameters.release_dir + "/" + package + "_" + parameters.version + "_" +
		       architecture() + ".deb";
	}
	static std::string source_tarball()
	{
		return parameters.release_dir + "/velmarith-test_" + parameters.version + ".tar.xz";
	}
	// What the .changes and the .buildinfo of the build are named after.
	static std::string build_record()
	{
		return "velmarith-test_" + parameters.version + "_" + architecture();
	}
	static std::string changes()
	{
		return parameters.release_dir + "/" + build_record() + ".changes";
	}
	// Unpacks the package's files into `root`, as dpkg would install them.
	static void unpack(const std::string &package, const std::string &root)
	{
		const ProcessOutcome unpacked =
			run_process({"/usr/bin/dpkg-deb", "--extract", deb(package), root}, {});
		ASSERT_EQ(unpacked.exit_status, 0) << unpacked.err;
	}
	// The package's files and links, as "usr/..." (folders left out).
	static std::vector<std::string> files_of(const std::string &package)
	{
		const ProcessOutcome listed =
			run_process({"/usr/bin/dpkg-deb", "--contents", deb(package)}, {});
		EXPECT_EQ(listed.exit_status, 0) << listed.err;
		std::vector<std::string> files;
		for (const std::string &line : lines_of(listed.out)) {
			// "-rw-r--r-- root/root 282 2026-12-15 09:20 ./usr/include/velmarith.h"
			EXPECT_TRUE(contains(line, " root/root ")) << line;
			if (line[0] != 'd') {
				const std::string path = line.substr(line.find("./") + 2);
				files.push_back(path.substr(0, path.find(" -> ")));
			}
		}
		return files;
	}
	// The time of the commit the release was made from.
	static std::time_t commit_time()
	{
		return std::stoll(output_of({"/usr/bin/git", "-C", parameters.source_dir, "log",
					     "-1", "--format=%ct"}));
	}
};

// The owner and time of an entry as `tar --list --verbose --full-time`
// prints it ("drwxr-xr-x root/root 0 2026-12-15 11:21:23 ./usr/"), as
// "root/root 2026-12-15 11:21:23".
std::string owner_and_time(const std::string &entry)
{
	std::istringstream fields(entry);
	std::string mode;
	std::string owner;
	std::string size;
	std::string date;
	std::string time;
	fields >> mode >> owner >> size >> date >> time;
	owner += ' ';
	owner += date;
	owner += ' ';
	owner += time;
	return owner;
}

// The zip's text files have Windows line ends, the last line's too.
void expect_windows_text(const std::string &text, const std::string &name)
{
	std::size_t bare_line_ends = 0;
	for (std::size_t at = 0; at < text.size(); ++at) {
		if (text[at] == '\n' && (at == 0 || text[at - 1] != '\r')) {
			++bare_line_ends;
		}
	}
	EXPECT_EQ(bare_line_ends, 0U) << name;
	EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << name;
}

TEST_F(Release, TheZipHoldsTheProgramAReadmeAndTheLicenceWithWindowsLineEnds)
{
	EXPECT_EQ(folder_entries(parameters.unpacked_dir),
		  (std::vector<std::string>{"LICENSE.txt", "README.txt", "velmarith-test.exe"}));

	const std::string readme = read_file(parameters.unpacked_dir + "/README.txt");
	EXPECT_TRUE(contains(readme, "velmarith-test " + parameters.version));
	EXPECT_TRUE(contains(readme, "Copy velmarith-test.exe next to Velmarith.dll"));
	EXPECT_TRUE(contains(readme, "\"Failed to initialize Velmarith.\""));
	EXPECT_TRUE(contains(readme, "\"Failed to speak text.\""));
	expect_windows_text(readme, "README.txt");

	const std::string licence = read_file(parameters.unpacked_dir + "/LICENSE.txt");
	EXPECT_EQ(licence.rfind(
			  "MIT License\r\n\r\nCopyright (c) 2026 The velmarith-test developers", 0),
		  0U);
	expect_windows_text(licence, "LICENSE.txt");
}

TEST_F(Release, EachDebianPackageHoldsItsPartInDebiansPlaces)
{
	const std::string lib = library_dir();
	const auto documents = [](const std::string &package) {
		return std::vector<std::string>{"usr/share/doc/" + package + "/changelog.gz",
						"usr/share/doc/" + package + "/copyright"};
	};
	struct Case {
		std::string package;
		std::vector<std::string> own_files;
	};
	const std::vector<Case> cases = {
		{"libvelmarith1",
		 {lib + "/libvelmarith.so.1", lib + "/velmarith/velmarith-engine",
		  lib + "/velmarith/libpcaudio.so.0", "usr/share/lintian/overrides/libvelmarith1"}},
		{"libvelmarith-dev",
		 {"usr/include/velmarith.h", "usr/include/velmarith_espeak.h",
		  lib + "/libvelmarith.so", lib + "/pkgconfig/velmarith.pc",
		  lib + "/cmake/Velmarith/VelmarithConfig.cmake",
		  lib + "/cmake/Velmarith/VelmarithConfigVersion.cmake",
		  lib + "/cmake/Velmarith/VelmarithTargets.cmake",
		  // debhelper builds with CMAKE_BUILD_TYPE=None
		  lib + "/cmake/Velmarith/VelmarithTargets-none.cmake"}},
		{"velmarith-test",
		 {"usr/bin/velmarith-test", "usr/share/man/man1/velmarith-test.1.gz"}},
	};
	for (const Case &each : cases) {
		std::vector<std::string> expected = each.own_files;
		const std::vector<std::string> docs = documents(each.package);
		expected.insert(expected.end(), docs.begin(), docs.end());
		std::sort(expected.begin(), expected.end());
		std::vector<std::string> files = files_of(each.package);
		std::sort(files.begin(), files.end());
		EXPECT_EQ(files, expected) << each.package;
	}
}

TEST_F(Release, EachDebianPackageNamesWhatItNeeds)
{
	const std::string same_library = "libvelmarith1 (= " + parameters.version + ")";
	struct Case {
		std::string package;
		std::string section;
		std::vector<std::string> depends;
	};
	const std::vector<Case> cases = {
		{"libvelmarith1",
		 "libs",
		 {"libc6 (>= ", "libespeak-ng1 (>= ", "libasound2", "libacl1", "libattr1"}},
		{"libvelmarith-dev", "libdevel", {same_library}},
		{"velmarith-test", "sound", {same_library, "libc6 (>= "}},
	};
	for (const Case &each : cases) {
		const auto field = [&](const std::string &name) {
			return output_of({"/usr/bin/dpkg-deb", "--field", deb(each.package), name});
		};
		EXPECT_EQ(field("Package"), each.package);
		EXPECT_EQ(field("Version"), parameters.version);
		EXPECT_EQ(field("Architecture"), architecture());
		EXPECT_EQ(field("Section"), each.section);
		// "Name <address>"
		EXPECT_TRUE(contains(field("Maintainer"), "@")) << field("Maintainer");
		const std::string depends = field("Depends");
		for (const std::string &needed : each.depends) {
			EXPECT_TRUE(contains(depends, needed)) << each.package << ": " << depends;
		}
		// The C++ runtime is linked in.
		EXPECT_FALSE(contains(depends, "libstdc++")) << each.package << ": " << depends;
	}
}

TEST_F(Release, TheLibraryPackageDeclaresItsSymbolsAndHasTheLoaderCacheUpdated)
{
	const ScratchDir scratch;
	const ProcessOutcome extracted = run_process(
		{"/usr/bin/dpkg-deb", "--control", deb("libvelmarith1"), scratch / "control"}, {});
	ASSERT_EQ(extracted.exit_status, 0) << extracted.err;

	EXPECT_EQ(read_file(scratch / "control/symbols"),
		  "libvelmarith.so.1 libvelmarith1 #MINVER#\n"
		  "* Build-Depends-Package: libvelmarith-dev\n"
		  " CleanupSpeech@Base 1.0.0\n"
		  " InitSpeech@Base 1.0.0\n"
		  " SpeakText@Base 1.0.0\n"
		  " WaitUntilSpeechIsDone@Base 1.0.0\n");
	std::vector<std::string> triggers = lines_of(read_file(scratch / "control/triggers"));
	triggers.erase(
		std::remove_if(triggers.begin(), triggers.end(),
			       [](const std::string &line) { return line.rfind('#', 0) == 0; }),
		triggers.end());
	EXPECT_EQ(triggers, std::vector<std::string>{"activate-noawait ldconfig"});
}

// A crash report from a user's machine names addresses in the stripped
// binaries; the debug packages hold, under each binary's build ID, the
// symbols and line tables that turn them into functions and lines.
TEST_F(Release, TheDebugPackagesHoldTheSymbolsOfEachReleasedBinary)
{
	const ScratchDir scratch;
	const std::string lib = library_dir();
	struct Case {
		std::string package;
		std::string binary;
		std::string function;
	};
	const std::vector<Case> cases = {
		{"libvelmarith1", lib + "/libvelmarith.so.1", "InitSpeech"},
		{"libvelmarith1", lib + "/velmarith/velmarith-engine", "main"},
		{"libvelmarith1", lib + "/velmarith/libpcaudio.so.0", "audio_object_open"},
		{"velmarith-test", "usr/bin/velmarith-test", "main"},
	};
	for (const char *package : packages) {
		unpack(package, scratch / "root");
	}
	for (const char *package : debug_packages) {
		unpack(package, scratch / "root");
	}
	for (const Case &each : cases) {
		SCOPED_TRACE(each.binary);
		const ProcessOutcome notes = run_process(
			{parameters.readelf, "--notes", scratch / ("root/" + each.binary)}, {});
		ASSERT_EQ(notes.exit_status, 0) << notes.err;
		const std::size_t at = notes.out.find("Build ID: ");
		ASSERT_NE(at, std::string::npos) << notes.out;
		const std::string id =
			notes.out.substr(at + 10, notes.out.find('\n', at) - at - 10);
		const std::string debug = "usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" +
					  id.substr(2) + ".debug";
		const std::vector<std::string> files = files_of(each.package + "-dbgsym");
		EXPECT_NE(std::find(files.begin(), files.end(), debug), files.end()) << id;

		const ProcessOutcome symbols =
			run_process({parameters.readelf, "--syms", "--section-headers", "--wide",
				     scratch / ("root/" + debug)},
				    {});
		ASSERT_EQ(symbols.exit_status, 0) << symbols.err;
		EXPECT_TRUE(contains(symbols.out, " .debug_line ")) << symbols.out;
		EXPECT_TRUE(contains(symbols.out, " FUNC    GLOBAL DEFAULT ")) << symbols.out;
		EXPECT_TRUE(contains(symbols.out, " " + each.function + "\n")) << symbols.out;
	}
}

// The source package that dpkg-buildpackage built the binary packages from:
// the files git tracks, and nothing of the build folders beside them.
TEST_F(Release, TheSourcePackageHoldsTheFilesGitTracks)
{
	const ProcessOutcome listed =
		run_process({"/bin/tar", "--list", "--xz", "--file", source_tarball()}, {});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;
	const std::string top = "velmarith-test-" + parameters.version + "/";
	std::vector<std::string> files;
	for (const std::string &entry : lines_of(listed.out)) {
		ASSERT_EQ(entry.rfind(top, 0), 0U) << entry;
		if (entry.back() != '/') {
			files.push_back(entry.substr(top.size()));
		}
	}
	std::sort(files.begin(), files.end());
	// git's own files (.gitignore) are no part of a source package.
	std::vector<std::string> tracked =
		lines_of(output_of({"/usr/bin/git", "-C", parameters.source_dir, "ls-files",
				    ":(exclude,glob)**/.git*"}));
	std::sort(tracked.begin(), tracked.end());
	EXPECT_EQ(files, tracked);
	EXPECT_NE(std::find(files.begin(), files.end(), "debian/rules"), files.end());
}

TEST_F(Release, EveryTimeStampIsTheCommits)
{
	const std::time_t commit = commit_time();
	std::tm utc{};
	ASSERT_NE(gmtime_r(&commit, &utc), nullptr);
	char commit_utc[32];
	ASSERT_NE(std::strftime(commit_utc, sizeof commit_utc, "%Y-%m-%d %H:%M:%S", &utc), 0U);
	std::vector<std::string> all_packages(std::begin(packages), std::end(packages));
	all_packages.insert(all_packages.end(), std::begin(debug_packages),
			    std::end(debug_packages));
	for (const std::string &package : all_packages) {
		SCOPED_TRACE(package);
		// The archive's members: "!<arch>\n", then a 60-byte header each,
		// its time at byte 16.
		const std::string archive = read_file(deb(package));
		for (std::size_t header = 8; header + 60 <= archive.size();) {
			EXPECT_EQ(std::stoll(archive.substr(header + 16, 12)), commit)
				<< archive.substr(header, 16);
			const std::size_t size = std::stoull(archive.substr(header + 48, 10));
			header += 60 + size + size % 2;
		}
		// Every file, link and folder of the package, and its control files,
		// owned by root.
		for (const char *part : {"--fsys-tarfile", "--ctrl-tarfile"}) {
			const ProcessOutcome listed = run_process(
				{"/bin/sh", "-c",
				 "dpkg-deb \"$0\" \"$1\" | tar -t -v --full-time --utc -f -", part,
				 deb(package)},
				{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
			ASSERT_EQ(listed.exit_status, 0) << listed.err;
			const std::vector<std::string> entries = lines_of(listed.out);
			EXPECT_FALSE(entries.empty());
			for (const std::string &entry : entries) {
				EXPECT_EQ(owner_and_time(entry),
					  std::string("root/root ") + commit_utc)
					<< entry;
			}
		}
	}
	// The source package's files and folders, owned by root (by number).
	const ProcessOutcome listed = run_process({"/bin/tar", "--list", "--verbose", "--full-time",
						   "--utc", "--xz", "--file", source_tarball()},
						  {"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
	ASSERT_EQ(listed.exit_status, 0) << listed.err;
	for (const std::string &entry : lines_of(listed.out)) {
		EXPECT_EQ(owner_and_time(entry), std::string("0/0 ") + commit_utc) << entry;
	}

	// The zip's entries: MS-DOS times, in two-second steps, of the commit in
	// UTC. Each central directory entry starts "PK\1\2", its time at byte 12.
	const unsigned int dos_time =
		unsigned(utc.tm_hour) << 11 | unsigned(utc.tm_min) << 5 | unsigned(utc.tm_sec) / 2;
	const unsigned int dos_date = unsigned(utc.tm_year - 80) << 9 |
				      unsigned(utc.tm_mon + 1) << 5 | unsigned(utc.tm_mday);
	const std::string archive = read_file(zip());
	std::size_t entries = 0;
	for (std::size_t at = archive.find("PK\1\2"); at != std::string::npos;
	     at = archive.find("PK\1\2", at + 4)) {
		const std::string name =
			archive.substr(at + 46, little_endian(archive, at + 28, 2));
		EXPECT_EQ(little_endian(archive, at + 12, 2), dos_time) << name;
		EXPECT_EQ(little_endian(archive, at + 14, 2), dos_date) << name;
		++entries;
	}
	EXPECT_EQ(entries, 3U);
}

TEST_F(Release, TheReleasedProgramsAndLibraryCarryNoSymbolTable)
{
	const ScratchDir scratch;
	unpack("libvelmarith1", scratch.path());
	unpack("velmarith-test", scratch.path());
	for (const std::string &binary : {scratch / "usr/bin/velmarith-test",
					  scratch / (library_dir() + "/libvelmarith.so.1")}) {
		const ProcessOutcome sections = run_process(
			{parameters.readelf, "--section-headers", "--wide", binary}, {});
		ASSERT_EQ(sections.exit_status, 0) << sections.err;
		EXPECT_TRUE(contains(sections.out, " .dynsym ")) << binary;
		EXPECT_FALSE(contains(sections.out, " .symtab ")) << binary;
	}

	const std::string program = parameters.unpacked_dir + "/velmarith-test.exe";
	if (access(parameters.objdump.c_str(), X_OK) != 0) {
		GTEST_SKIP() << parameters.objdump
			     << " is missing: the Windows program is not read";
	}
	const ProcessOutcome symbols = run_process({parameters.objdump, "--syms", program}, {});
	ASSERT_EQ(symbols.exit_status, 0) << symbols.err;
	EXPECT_TRUE(contains(symbols.out, "SYMBOL TABLE:\nno symbols")) << symbols.out;
}

// The upload as a whole: the source package and every binary package the
// .changes names.
TEST_F(Release, LintianFindsNoErrorNoWarningAndNoHardeningFault)
{
	if (access(parameters.lintian.c_str(), X_OK) != 0) {
		GTEST_SKIP() << "lintian could not be installed";
	}
	const ProcessOutcome checked = run_process(
		{parameters.lintian, "--fail-on", "error,warning", "--display-info", changes()},
		{"PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8"});
	EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
	EXPECT_FALSE(contains(checked.out, "hardening-")) << checked.out;
}

TEST_F(Release, TheManualPageHasTheSectionsUsersLookFor)
{
	const ScratchDir scratch;
	for (const char *package : packages) {
		unpack(package, scratch.path());
	}
	const std::string page = output_of({"/bin/gzip", "--decompress", "--stdout",
					    scratch / "usr/share/man/man1/velmarith-test.1.gz"});

	std::size_t after = 0;
	for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "ENVIRONMENT",
				    "FILES", "EXAMPLES", "SEE ALSO"}) {
		const std::size_t at = page.find(std::string("\n.SH ") + section + "\n", after);
		EXPECT_NE(at, std::string::npos) << section << " missing or out of order";
		after = at == std::string::npos ? after : at;
	}
	for (const char *named : {"VELMARITH_OUTPUT", "VELMARITH_ALSA_DEVICE"}) {
		EXPECT_TRUE(contains(page, named)) << named;
	}
	// The files it names are where the packages put them, under /usr.
	const std::vector<std::string> files = manual_page_files(page);
	const std::string library = "/" + library_dir() + "/libvelmarith.so.1";
	EXPECT_NE(std::find(files.begin(), files.end(), library), files.end()) << library;
	EXPECT_EQ(files.size(), 3U);
	for (const std::string &file : files) {
		EXPECT_TRUE(std::filesystem::exists(scratch.path() + file)) << file;
	}
}

// What a user does with the packages: runs the program, which finds the
// library through its run path, and builds a host of their own against the
// development package, with pkg-config and with CMake. Unpacked elsewhere
// than /usr, the packages' tree is one moved as a whole.
class ReleaseHost : public Release, public ::testing::WithParamInterface<BuildSystem> {};

TEST_P(ReleaseHost, TheProgramAndAHostSpeakFromTheUnpackedPackages)
{
	const ScratchDir scratch;
	const std::string root = scratch / "root";
	for (const char *package : packages) {
		unpack(package, root);
	}
	std::filesystem::create_directory(scratch / "home");
	const std::vector<std::string> environment = {"PATH=/usr/bin:/bin",
						      "HOME=" + (scratch / "home")};
	const auto with = [&environment](const std::string &variable) {
		std::vector<std::string> variables = environment;
		variables.push_back(variable);
		return variables;
	};

	const ProcessOutcome program =
		run_process({root + "/usr/bin/velmarith-test"},
			    with("VELMARITH_OUTPUT=" + (scratch / "program.wav")));
	EXPECT_EQ(program.exit_status, 0) << program.err;
	EXPECT_EQ(program.err, "");
	EXPECT_GT(summarise_wav(scratch / "program.wav").sound_seconds, 1.0);

	const HostBuild build = {GetParam(), root + "/usr", library_dir().substr(4),
				 scratch / "host"};
	const ProcessOutcome built =
		build_host({parameters.source_dir, parameters.c_compiler, parameters.cmake, ""},
			   build, std::stoi(parameters.version), environment);
	ASSERT_EQ(built.exit_status, 0) << built.out << built.err;
	const ProcessOutcome host =
		run_host(build, with("VELMARITH_OUTPUT=" + (scratch / "host.wav")));
	EXPECT_EQ(host.exit_status, VELMARITH_OK) << host.err;
	EXPECT_EQ(host.out + host.err, "");
	EXPECT_GT(summarise_wav(scratch / "host.wav").sound_seconds, 0.5);
	// A folder is no WAV file.
	const ProcessOutcome refused = run_host(build, with("VELMARITH_OUTPUT=" + scratch.path()));
	EXPECT_EQ(refused.exit_status, VELMARITH_ERROR_OUTPUT_FILE) << refused.err;
}

INSTANTIATE_TEST_SUITE_P(BuildSystems, ReleaseHost,
			 ::testing::Values(BuildSystem::pkg_config, BuildSystem::cmake),
			 [](const ::testing::TestParamInfo<BuildSystem> &row) {
				 return row.param == BuildSystem::cmake ? "CMake" : "PkgConfig";
			 });

TEST_F(Release, TheChecksumsNameEveryPackageAndMatchIt)
{
	const ProcessOutcome checked =
		run_process({"/bin/sh", "-c", "cd \"$0\" && sha256sum --check --strict SHA256SUMS",
			     parameters.release_dir},
			    {"PATH=/usr/bin:/bin"});
	EXPECT_EQ(checked.exit_status, 0) << checked.err;

	std::vector<std::string> named;
	for (const std::string &line :
	     lines_of(read_file(parameters.release_dir + "/SHA256SUMS"))) {
		named.push_back(line.substr(line.find("  ") + 2));
	}
	std::sort(named.begin(), named.end());
	// The .buildinfo records the build (its date, the machine's packages),
	// and the .changes lists it: neither is the same in another build.
	const std::string record = build_record();
	std::vector<std::string> made = folder_entries(parameters.release_dir);
	for (const std::string &unsummed :
	     {std::string("SHA256SUMS"), record + ".buildinfo", record + ".changes"}) {
		const auto at = std::find(made.begin(), made.end(), unsummed);
		ASSERT_NE(at, made.end()) << unsummed;
		made.erase(at);
	}
	EXPECT_EQ(named, made);
	// The zip; the source package's .dsc and tarball; three packages and
	// two of debug symbols.
	EXPECT_EQ(made.size(), 8U);

	// What the .changes uploads: all of it but the zip, and the .buildinfo.
	std::vector<std::string> uploaded;
	bool in_files = false;
	for (const std::string &line : lines_of(read_file(changes()))) {
		if (line.rfind("Files:", 0) == 0 || (in_files && line.rfind(' ', 0) != 0)) {
			in_files = line.rfind("Files:", 0) == 0;
		} else if (in_files) {
			uploaded.push_back(line.substr(line.rfind(' ') + 1));
		}
	}
	std::sort(uploaded.begin(), uploaded.end());
	std::vector<std::string> expected = made;
	expected.erase(
		std::remove_if(expected.begin(), expected.end(),
			       [](const std::string &file) { return contains(file, ".zip"); }),
		expected.end());
	expected.push_back(record + ".buildinfo");
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(uploaded, expected);
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--release-dir", &parameters.release_dir},
			   {"--version", &parameters.version},
			   {"--unpacked-dir", &parameters.unpacked_dir},
			   {"--source-dir", &parameters.source_dir},
			   {"--readelf", &parameters.readelf},
			   {"--objdump", &parameters.objdump},
			   {"--lintian", &parameters.lintian},
			   {"--c-compiler", &parameters.c_compiler},
			   {"--cmake", &parameters.cmake}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
