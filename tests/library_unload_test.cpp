// SPDX-License-Identifier: MIT
// Hosts that load the speech library with dlopen and let it go with dlclose,
// each in a process of its own: a thread the library left behind may still
// run, and a host may load it over and over.
//
// Arguments after GoogleTest's own:
//   --library=PATH   the speech library

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "harness.h"
#include "velmarith_espeak.h"

namespace {

using namespace std::chrono_literals;

std::string library_path;

// The four functions of a loaded library.
struct Library {
	void *handle = nullptr;
	int (*init)() = nullptr;
	int (*speak)(const char *) = nullptr;
	int (*wait)(int) = nullptr;
	int (*cleanup)() = nullptr;

	bool load()
	{
		handle = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
		return handle != nullptr && bind(init, "InitSpeech") && bind(speak, "SpeakText") &&
		       bind(wait, "WaitUntilSpeechIsDone") && bind(cleanup, "CleanupSpeech");
	}

	template <typename Function> bool bind(Function &function, const char *name) const
	{
		function = reinterpret_cast<Function>(dlsym(handle, name));
		return function != nullptr;
	}
};

// The bytes this process has allocated and not freed.
std::size_t allocated_bytes()
{
	const struct mallinfo2 heap = mallinfo2();
	return heap.uordblks + heap.hblkhd;
}

// A FIFO in `folder` for ALSA's "file" plugin, which blocks opening it until
// it has a reader, and writing it while its reader takes nothing.
std::string fifo_device(const ScratchDir &folder)
{
	const std::string fifo = folder / "fifo";
	mkfifo(fifo.c_str(), 0600);
	return "file:FILE=" + fifo + ",FORMAT=raw";
}

// Each host returns 0 once it is done, or the number of the step that failed.
struct UnloadingHost {
	const char *name;
	int (*run)(const ScratchDir &folder);
};

// InitSpeech gives up on a device that does not answer and leaves its
// opening thread behind; once the device answers, the thread runs on.
int unloads_after_a_start_that_gave_up(const ScratchDir &folder)
{
	Library library;
	if (!library.load()) {
		return 1;
	}
	setenv("VELMARITH_ALSA_DEVICE", fifo_device(folder).c_str(), 1);
	if (library.init() != VELMARITH_ERROR_AUDIO_DEVICE) {
		return 2;
	}
	dlclose(library.handle);
	const int reader = open((folder / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	std::this_thread::sleep_for(300ms);
	close(reader);
	std::this_thread::sleep_for(300ms);
	return 0;
}

// CleanupSpeech leaves the speaking thread behind in a write that blocks;
// once the device's reader goes, the write fails and the thread ends.
int unloads_after_a_cleanup_that_left_a_thread(const ScratchDir &folder)
{
	Library library;
	if (!library.load()) {
		return 1;
	}
	const std::string device = fifo_device(folder);
	const int reader = open((folder / "fifo").c_str(), O_RDWR | O_CLOEXEC);
	setenv("VELMARITH_ALSA_DEVICE", device.c_str(), 1);
	if (reader < 0 || library.init() != VELMARITH_OK ||
	    library.speak(sentence_repeated(200).c_str()) != VELMARITH_OK ||
	    library.wait(300) != VELMARITH_STILL_SPEAKING) {
		return 2;
	}
	if (library.cleanup() != VELMARITH_OK) {
		return 3;
	}
	dlclose(library.handle);
	close(reader);
	std::this_thread::sleep_for(500ms);
	return 0;
}

// Loaded and let go 200 times, after a cycle: nothing grows.
int loads_and_unloads_over_and_over(const ScratchDir &folder)
{
	setenv("VELMARITH_OUTPUT", (folder / "speech.wav").c_str(), 1);
	std::size_t before = 0;
	for (int round = 0; round < 220; ++round) {
		if (round == 20) {
			before = allocated_bytes();
		}
		Library library;
		if (!library.load() || (round == 0 && (library.init() != VELMARITH_OK ||
						       library.cleanup() != VELMARITH_OK))) {
			return 1;
		}
		dlclose(library.handle);
	}
	// 200 rounds that each kept 5 KiB would keep a MiB.
	return allocated_bytes() - before < std::size_t(1) << 20 ? 0 : 2;
}

class UnloadingHostRun : public ::testing::TestWithParam<UnloadingHost> {};

TEST_P(UnloadingHostRun, NeverCrashesAndGrowsNothing)
{
	const ScratchDir folder;
	const pid_t host = fork();
	ASSERT_GE(host, 0);
	if (host == 0) {
		_exit(GetParam().run(folder));
	}
	EXPECT_EQ(exit_status_within(host, 30s), 0);
}

INSTANTIATE_TEST_SUITE_P(
	Hosts, UnloadingHostRun,
	::testing::Values(UnloadingHost{"AfterAStartThatGaveUp",
					unloads_after_a_start_that_gave_up},
			  UnloadingHost{"AfterACleanupThatLeftAThread",
					unloads_after_a_cleanup_that_left_a_thread},
			  UnloadingHost{"OverAndOver", loads_and_unloads_over_and_over}),
	[](const ::testing::TestParamInfo<UnloadingHost> &row) {
		return std::string(row.param.name);
	});

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv, {{"--library", &library_path}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
