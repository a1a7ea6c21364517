// SPDX-License-Identifier: MIT
#include "installed_host.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace {

std::string host_sources(const HostTools &tools)
{
	return tools.source_dir + "/debian/tests/host";
}

// The host's CMake project, asking for `asked_major` where it asks for 1.
std::string cmake_project(const HostTools &tools, int asked_major)
{
	std::string project = read_file(host_sources(tools) + "/CMakeLists.txt");
	// The space after the 1 is part of the match, so a request for 10 or 1.2 is not taken for it.
	// With `asked_major` 2, the text found becomes "find_package(Velmarith 2 " and what follows it
	// stays. Throwing when it is absent keeps a build from going ahead with a version nobody asked
	// for.
	const std::string asked = "find_package(Velmarith 1 ";
	const std::size_t at = project.find(asked);
	if (at == std::string::npos) {
		throw std::runtime_error("the host's CMakeLists.txt has no " + asked);
	}
	return project.replace(at, asked.size(),
			       "find_package(Velmarith " + std::to_string(asked_major) + " ");
}

// Works on a copy in `folder`/project, so the sources keep their own CMakeLists.txt whatever
// version is asked for.
ProcessOutcome build_with_cmake(const HostTools &tools, const HostBuild &build, int asked_major,
				const std::vector<std::string> &environment)
{
	const std::string project = build.folder + "/project";
	std::filesystem::create_directories(project);
	// Throws when the copy is already there, so each build needs a fresh folder.
	std::filesystem::copy_file(host_sources(tools) + "/host.c", project + "/host.c");
	// The temporary stream closes at the end of this statement, so the file is complete before
	// CMake reads it.
	std::ofstream(project + "/CMakeLists.txt") << cmake_project(tools, asked_major);
	std::vector<std::string> configure = {tools.cmake,
					      "-S",
					      project,
					      "-B",
					      build.folder,
					      "-DCMAKE_C_COMPILER=" + tools.c_compiler,
					      "-DCMAKE_PREFIX_PATH=" + build.prefix};
	if (!tools.sanitizers.empty()) {
		// A sanitized library runs only in a host built with the same runtime.
		configure.push_back("-DCMAKE_C_FLAGS=-fsanitize=" + tools.sanitizers);
	}
	ProcessOutcome configured = run_process(configure, environment);
	if (configured.exit_status != 0) {
		return configured;
	}
	return run_process({tools.cmake, "--build", build.folder}, environment);
}

ProcessOutcome build_with_pkg_config(const HostTools &tools, const HostBuild &build,
				     std::vector<std::string> environment)
{
	std::filesystem::create_directories(build.folder);
	// Only the installed library's velmarith.pc, none of the machine's.
	environment.push_back("PKG_CONFIG_LIBDIR=" + build.prefix + "/" + build.libdir +
			      "/pkgconfig");
	// The compiler, its sanitizers, the folder and the source, then
	// pkg-config's words.
	const std::string script = "\"$0\" ${1:+-fsanitize=$1} -o \"$2/host\" \"$3\" "
				   "$(pkg-config --cflags --libs velmarith)";
	// After the script, sh takes its words as $0, $1 and so on: compiler, sanitizers, folder,
	// source. Empty sanitizers must still be passed to hold their place; `${1:+...}` then adds no
	// word, while "address" gives -fsanitize=address.
	return run_process({"/bin/sh", "-c", script, tools.c_compiler, tools.sanitizers,
			    build.folder, host_sources(tools) + "/host.c"},
			   environment);
}

} // namespace

ProcessOutcome build_host(const HostTools &tools, const HostBuild &build, int asked_major,
			  const std::vector<std::string> &environment)
{
	if (build.system == BuildSystem::cmake) {
		return build_with_cmake(tools, build, asked_major, environment);
	}
	return build_with_pkg_config(tools, build, environment);
}

ProcessOutcome run_host(const HostBuild &build, std::vector<std::string> environment)
{
	// CMake by default gives a program in its build tree a run path to the libraries it links, so
	// that host needs no variable.
	if (build.system == BuildSystem::pkg_config) {
		environment.push_back("LD_LIBRARY_PATH=" + build.prefix + "/" + build.libdir);
	}
	return run_process({build.folder + "/host"}, environment);
}
