// SPDX-License-Identifier: MIT
#include "library_copy.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

// Indexed by use_engine: 0 for the double, 1 for the real engine. A missing engine has no entry.
const char *const engine_files[] = {VELMARITH_ENGINE_DOUBLE, VELMARITH_ENGINE};

// The caller's `Function` must match the symbol's real signature, since dlsym returns an untyped
// address and nothing checks the cast.
template <typename Function> Function find(void *library, const char *name)
{
	void *const found = dlsym(library, name);
	if (found == nullptr) {
		throw std::runtime_error(std::string("the library's copy lacks ") + name);
	}
	return reinterpret_cast<Function>(found);
}

} // namespace

LibraryCopy &LibraryCopy::instance()
{
	static LibraryCopy copy;
	return copy;
}

LibraryCopy::LibraryCopy()
{
	namespace fs = std::filesystem;
	// use_engine copies into this folder and does not create it.
	fs::create_directory(folder_ / "velmarith");
	const std::string library_file = folder_ / "libvelmarith.so.1";
	fs::copy_file(VELMARITH_LIBRARY, library_file);
	// Never closed: see instance().
	void *const library = dlopen(library_file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (library == nullptr) {
		throw std::runtime_error(dlerror());
	}
	InitSpeech = find<int (*)()>(library, "InitSpeech");
	SpeakText = find<int (*)(const char *)>(library, "SpeakText");
	WaitUntilSpeechIsDone = find<int (*)(int)>(library, "WaitUntilSpeechIsDone");
	CleanupSpeech = find<int (*)()>(library, "CleanupSpeech");
}

void LibraryCopy::use_engine(EngineChoice engine) const
{
	namespace fs = std::filesystem;
	const std::string program = folder_ / "velmarith/velmarith-engine";
	// Copied beside it and renamed into place: an engine of an earlier test
	// may still be running from the old file.
	const std::string next = program + ".next";
	// copy_file throws when its target exists, so a copy left by an interrupted call has to go
	// first.
	fs::remove(next);
	if (engine == EngineChoice::missing) {
		fs::remove(program);
	} else {
		fs::copy_file(engine_files[engine == EngineChoice::real ? 1 : 0], next);
		fs::rename(next, program);
	}
	// The libraries the real engine carries beside it, for any engine.
	for (const auto &entry : fs::directory_iterator(fs::path(VELMARITH_ENGINE).parent_path())) {
		const fs::path copy = folder_ / "velmarith" / entry.path().filename();
		// The engine's own name is skipped, or `missing` would get the real engine back here.
		// Files copied by an earlier call stay, as copying over them would throw.
		if (entry.is_regular_file() && entry.path().filename() != "velmarith-engine" &&
		    !fs::exists(copy)) {
			fs::copy_file(entry.path(), copy);
		}
	}
	script("");
	fs::remove(folder_ / "velmarith/engine-log");
}

void LibraryCopy::script(const std::string &steps) const
{
	// Replaces any earlier script. The temporary stream closes at the end of this statement, so
	// the steps are written out before the caller goes on.
	std::ofstream(folder_ / "velmarith/engine-script") << steps;
}

std::vector<std::string> LibraryCopy::log() const
{
	std::vector<std::string> lines;
	// With no log file the loop reads nothing and the result is empty, as just after use_engine.
	std::ifstream log(folder_ / "velmarith/engine-log");
	for (std::string line; std::getline(log, line);) {
		lines.push_back(line);
	}
	return lines;
}

std::vector<int> LibraryCopy::engine_pids() const
{
	std::vector<int> pids;
	for (const std::string &line : log()) {
		std::istringstream words(line);
		std::string word;
		int pid = 0;
		// "start 4242" adds 4242; a line with another first word, or without a number second, is
		// passed over.
		if (words >> word >> pid && word == "start") {
			pids.push_back(pid);
		}
	}
	return pids;
}
