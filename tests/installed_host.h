// SPDX-License-Identifier: MIT
// A host of the user's own (debian/tests/host/ in the sources), built against
// an installed library with pkg-config or with CMake as the README shows, and
// run: what the tests of a prefix install and of the packages share.
#ifndef TESTS_INSTALLED_HOST_H
#define TESTS_INSTALLED_HOST_H

#include <string>
#include <vector>

#include "harness.h"

enum class BuildSystem { pkg_config, cmake };

// What a host is built with.
struct HostTools {
	std::string source_dir; // the project's sources, which hold the host
	std::string c_compiler;
	std::string cmake;
	std::string sanitizers; // what the library was built with, as for -fsanitize=
};

struct HostBuild {
	BuildSystem system = BuildSystem::pkg_config;
	std::string prefix; // where the library is installed
	std::string libdir; // the library's folder under the prefix
	std::string folder; // where the host is built: its program is folder/host
};

// Builds the host with `environment`, asking CMake for the library's major
// version `asked_major` (pkg-config asks for none): the outcome of the step
// that failed, or of the last.
ProcessOutcome build_host(const HostTools &tools, const HostBuild &build, int asked_major,
			  const std::vector<std::string> &environment);

// Runs the host built, with `environment` and what it needs to find the
// library (a pkg-config host carries no run path).
ProcessOutcome run_host(const HostBuild &build, std::vector<std::string> environment);

#endif
