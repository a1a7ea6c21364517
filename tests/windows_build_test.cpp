// SPDX-License-Identifier: MIT
// The 32-bit Windows program, read from its PE headers and resources: the
// build's, and the one in the release zip.
//
// Arguments after GoogleTest's own:
//   --program=PATH   velmarith-test.exe of the win32 build
//   --objdump=PATH   MinGW-w64's i686 objdump
//   --objcopy=PATH   MinGW-w64's i686 objcopy
//   --version=X.Y.Z  the version the program is to carry

#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Parameters {
	std::string program;
	std::string objdump;
	std::string objcopy;
	std::string version;
};
Parameters parameters;

class Win32Program : public ::testing::Test {
protected:
	void SetUp() override
	{
		for (const std::string &path :
		     {parameters.program, parameters.objdump, parameters.objcopy}) {
			if (access(path.c_str(), F_OK) != 0) {
				GTEST_SKIP() << path
					     << " is missing: the MinGW-w64 toolchain could "
						"not be installed, or the win32 build was not made";
			}
		}
		const ProcessOutcome dumped =
			run_process({parameters.objdump, "-p", parameters.program}, {});
		ASSERT_EQ(dumped.exit_status, 0) << dumped.err;
		headers_ = dumped.out;
	}

	// The resource section's bytes.
	std::string resources() const
	{
		const ScratchDir scratch;
		const std::string section = scratch / "rsrc.bin";
		const ProcessOutcome copied = run_process({parameters.objcopy, "-O", "binary", "-j",
							   ".rsrc", parameters.program, section},
							  {});
		EXPECT_EQ(copied.exit_status, 0) << copied.err;
		return read_file(section);
	}

	// The import table: each DLL with the names imported from it.
	std::map<std::string, std::set<std::string>> imports() const
	{
		std::map<std::string, std::set<std::string>> by_dll;
		std::istringstream lines(headers_);
		std::string dll;
		for (std::string line; std::getline(lines, line);) {
			const std::string::size_type name_at = line.find("DLL Name: ");
			if (name_at != std::string::npos) {
				dll = line.substr(name_at + 10);
				by_dll[dll];
			} else if (line.empty()) {
				dll.clear();
			} else if (!dll.empty() && line.find("Hint/Ord") == std::string::npos) {
				// "\t<vma>\t<hint>  <name>"
				std::istringstream fields(line);
				std::string vma;
				std::string hint;
				std::string name;
				fields >> vma >> hint >> name;
				by_dll[dll].insert(name);
			}
		}
		return by_dll;
	}

	// The resource directory: each type's ID with the IDs of its resources.
	std::map<unsigned long, std::set<unsigned long>> resource_ids() const
	{
		std::map<unsigned long, std::set<unsigned long>> by_type;
		const std::string::size_type directory =
			headers_.find("The .rsrc Resource Directory");
		std::istringstream lines(
			directory == std::string::npos ? "" : headers_.substr(directory));
		// "010   Entry: ID: 0x000010, Value: 0x80000020": the deeper the
		// indent, the lower the level (type, then ID, then language).
		std::string::size_type type_indent = std::string::npos;
		unsigned long type = 0;
		for (std::string line; std::getline(lines, line) && !line.empty();) {
			const std::string::size_type entry = line.find("Entry: ID: ");
			if (entry == std::string::npos) {
				continue;
			}
			const unsigned long id = std::stoul(line.substr(entry + 11), nullptr, 16);
			if (entry <= type_indent) {
				type_indent = entry;
				type = id;
				by_type[type];
			} else if (entry == type_indent + 2) {
				by_type[type].insert(id);
			}
		}
		return by_type;
	}

	std::string headers_;
};

TEST_F(Win32Program, IsA32BitConsoleProgram)
{
	EXPECT_NE(headers_.find("file format pei-i386"), std::string::npos);
	EXPECT_NE(headers_.find("(PE32)"), std::string::npos);
	EXPECT_NE(headers_.find("Subsystem\t\t00000003\t(Windows CUI)"), std::string::npos);
}

TEST_F(Win32Program, LoadsAtARandomAddressAndRunsNoData)
{
	// The flags objdump names under DllCharacteristics: ASLR and DEP.
	const std::string::size_type flags = headers_.find("DllCharacteristics");
	ASSERT_NE(flags, std::string::npos);
	const std::string listed =
		headers_.substr(flags, headers_.find("SizeOfStackReserve") - flags);
	EXPECT_NE(listed.find("DYNAMIC_BASE"), std::string::npos) << listed;
	EXPECT_NE(listed.find("NX_COMPAT"), std::string::npos) << listed;
}

TEST_F(Win32Program, ImportsTheFourDecoratedFunctionsAndOnlySystemDlls)
{
	std::map<std::string, std::set<std::string>> by_dll = imports();

	EXPECT_EQ(by_dll["Velmarith.dll"],
		  (std::set<std::string>{"_CleanupSpeech@0", "_InitSpeech@0", "_SpeakText@4",
					 "_WaitUntilSpeechIsDone@4"}));
	by_dll.erase("Velmarith.dll");
	const std::set<std::string> system_dlls = {"KERNEL32.dll", "msvcrt.dll", "USER32.dll",
						   "ADVAPI32.dll", "ntdll.dll"};
	for (const auto &[dll, names] : by_dll) {
		EXPECT_EQ(system_dlls.count(dll), 1U) << dll << " is not a system DLL";
	}
}

TEST_F(Win32Program, ManifestRunsItAsInvokerWithoutUiAccess)
{
	// Resource type 24 (RT_MANIFEST), ID 1: the manifest the loader reads
	// for a program; under any other ID it is not read.
	const std::string::size_type directory = headers_.find("The .rsrc Resource Directory");
	ASSERT_NE(directory, std::string::npos);
	EXPECT_EQ(resource_ids()[24], std::set<unsigned long>{1});

	const std::string manifest = resources();
	EXPECT_NE(
		manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"),
		std::string::npos)
		<< manifest;
}

std::string utf16(const std::string &text)
{
	std::string wide;
	for (const char letter : text) {
		wide += letter;
		wide += '\0';
	}
	return wide;
}

TEST_F(Win32Program, CarriesTheProjectsVersion)
{
	// Resource type 16 (RT_VERSION), ID 1.
	EXPECT_EQ(resource_ids()[16], std::set<unsigned long>{1});
	const std::string section = resources();
	for (const char *field : {"FileVersion", "ProductVersion"}) {
		// The name, its terminating zero, padding to 32 bits, the value.
		std::string::size_type at = section.find(utf16(field) + std::string(2, '\0'));
		ASSERT_NE(at, std::string::npos) << field;
		at = section.find_first_not_of('\0', at + 2 * std::strlen(field) + 2);
		EXPECT_EQ(section.substr(at, 2 * parameters.version.size() + 2),
			  utf16(parameters.version) + std::string(2, '\0'))
			<< field;
	}
	EXPECT_NE(section.find(utf16("velmarith-test.exe")), std::string::npos);
	// The fixed part: its signature and structure version, then the file
	// version and the product version, each as two 32-bit numbers, major
	// and minor in the first, patch and 0 in the second.
	const std::string::size_type fixed = section.find("\xbd\x04\xef\xfe");
	ASSERT_NE(fixed, std::string::npos);
	// "X.Y.Z"
	std::istringstream numbers(parameters.version);
	unsigned int major = 0;
	unsigned int minor = 0;
	unsigned int patch = 0;
	char dot = 0;
	ASSERT_TRUE(numbers >> major >> dot >> minor >> dot >> patch) << parameters.version;
	const auto word = [&](std::size_t at) {
		return unsigned(static_cast<unsigned char>(section[at])) |
		       unsigned(static_cast<unsigned char>(section[at + 1])) << 8;
	};
	for (const std::size_t version_at : {fixed + 8, fixed + 16}) {
		EXPECT_EQ(word(version_at), minor);
		EXPECT_EQ(word(version_at + 2), major);
		EXPECT_EQ(word(version_at + 4), 0U);
		EXPECT_EQ(word(version_at + 6), patch);
	}
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--program", &parameters.program},
			   {"--objdump", &parameters.objdump},
			   {"--objcopy", &parameters.objcopy},
			   {"--version", &parameters.version}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
