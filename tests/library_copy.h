// SPDX-License-Identifier: MIT
// A copy of the speech library in a folder of its own, loaded into this
// process with dlopen, with an engine of the test's choosing beside it as
// velmarith/velmarith-engine, where the library looks for its engine: the
// real engine, none at all, or the engine double (tests/engine_double.cpp,
// whose header comment gives its script's format), which sends the library
// whatever a test scripts. A test program that uses it must not link the
// library itself: the copy's calls to its own functions would reach the
// linked one.
#ifndef TESTS_LIBRARY_COPY_H
#define TESTS_LIBRARY_COPY_H

#include <string>
#include <vector>

#include "harness.h"
#include "library_test.h"

enum class EngineChoice { scripted_double, real, missing };

class LibraryCopy {
public:
	// The process's one copy, loaded at the first call and kept until the
	// process ends (unloaded, its state would look like leaks).
	static LibraryCopy &instance();

	// Puts `engine` in place for the engines the library starts from now on,
	// with an empty script and log.
	void use_engine(EngineChoice engine) const;
	// Writes the double's script.
	void script(const std::string &steps) const;
	// What the doubles started so far have logged, a line each.
	std::vector<std::string> log() const;
	// The pids the doubles started so far have logged, in order.
	std::vector<int> engine_pids() const;
	const std::string &folder() const { return folder_.path(); }

	// The copy's four functions.
	int (*InitSpeech)() = nullptr;
	int (*SpeakText)(const char *) = nullptr;
	int (*WaitUntilSpeechIsDone)(int) = nullptr;
	int (*CleanupSpeech)() = nullptr;

private:
	LibraryCopy();
	ScratchDir folder_;
};

// A test of the library's copy, whose engine each test chooses; the double,
// with an empty script, until it does.
class LibraryCopyTest : public QuietLibraryTest {
protected:
	void SetUp() override
	{
		QuietLibraryTest::SetUp();
		library.use_engine(EngineChoice::scripted_double);
	}
	int release() override { return library.CleanupSpeech(); }

	LibraryCopy &library = LibraryCopy::instance();
};

#endif
