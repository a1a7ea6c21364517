// SPDX-License-Identifier: MIT
// The descriptors a host's children are given: a host that speaks through
// each kind of output execs a child before, during and after a cycle, and
// the child has only its standard streams each time.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

std::string host;

struct Case {
	const char *name;
	const char *variable; // VELMARITH_OUTPUT or VELMARITH_ALSA_DEVICE
	// Its value, "@" standing for the scratch folder.
	const char *value;
	const char *made; // "file", "fifo" or nothing: what is at the path first
};

const Case cases[] = {
	{"NewWavFile", "VELMARITH_OUTPUT", "@/speech.wav", ""},
	{"ReplacedWavFile", "VELMARITH_OUTPUT", "@/speech.wav", "file"},
	{"WavStreamIntoAFifo", "VELMARITH_OUTPUT", "@/speech.fifo", "fifo"},
	{"NullDevice", "VELMARITH_ALSA_DEVICE", "null", ""},
	{"FilePluginDevice", "VELMARITH_ALSA_DEVICE", "file:FILE=@/played.raw,FORMAT=raw", ""},
};

class ChildDescriptors : public ::testing::TestWithParam<Case> {};

TEST_P(ChildDescriptors, AreOnlyTheStandardStreams)
{
	const Case &test = GetParam();
	const ScratchDir scratch;
	std::string value = test.value;
	if (value.find('@') != std::string::npos) {
		value.replace(value.find('@'), 1, scratch.path());
	}
	int reader = -1;
	if (std::string(test.made) == "file") {
		std::ofstream(value) << "old";
	} else if (std::string(test.made) == "fifo") {
		ASSERT_EQ(mkfifo(value.c_str(), 0600), 0);
		reader = open(value.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0);
	}
	std::atomic<bool> ended{false};
	// Reads the stream as it comes, so that the speech never waits for it.
	std::thread drain([&] {
		char bytes[65536];
		while (reader >= 0 && !ended) {
			pollfd readable = {reader, POLLIN, 0};
			if (poll(&readable, 1, 10) > 0 && read(reader, bytes, sizeof bytes) == 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			}
		}
	});
	std::vector<std::string> environment =
		inherited_environment({"VELMARITH_", "ESPEAK_DATA_PATH"});
	environment.push_back(std::string(test.variable) + "=" + value);

	const ProcessOutcome outcome = run_process({host}, environment);
	ended = true;
	drain.join();
	if (reader >= 0) {
		close(reader);
	}

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.out, "0 1 2\n0 1 2\n0 1 2\n0 1 2\n0 0 0\n");
}

INSTANTIATE_TEST_SUITE_P(Outputs, ChildDescriptors, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<Case> &row) { return row.param.name; });

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return take_options(argc, argv, {{"--host", &host}}) ? RUN_ALL_TESTS() : 2;
}
