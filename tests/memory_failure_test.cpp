// SPDX-License-Identifier: MIT
// Memory that runs out at each allocation of a cycle in turn, to each kind of
// output: the host is never aborted, nothing reaches its standard error, each
// call returns a status its contract gives, and the next cycle, with memory
// back, works.

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "velmarith_espeak.h"

namespace {

std::string host;
// Where the library is taken from, when not the one the host was linked with.
std::string library_dir;

struct Case {
	const char *name;
	const char *mode; // "once": only the Nth allocation fails; "onwards": all from it
	// "warm": after a cycle with memory to spare. A device's first cycle
	// loads libasound's configuration, thousands of allocations of its own,
	// and with it libpulse, which ends the process when memory runs out.
	const char *start;
	const char *output; // "file", "fifo" or "device"
};

const Case cases[] = {
	{"FileOnce", "once", "cold", "file"},     {"FileOnwards", "onwards", "cold", "file"},
	{"StreamOnce", "once", "cold", "fifo"},   {"StreamOnwards", "onwards", "cold", "fifo"},
	{"DeviceOnce", "once", "warm", "device"}, {"DeviceOnwards", "onwards", "warm", "device"},
};

class MemoryFailure : public ::testing::TestWithParam<Case> {};

// What each call may return when memory runs out beneath it: a device that
// cannot be set up without memory says so as the device's failure.
const std::map<std::string, std::vector<std::set<int>>> allowed = {
	{"file",
	 {{VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY, VELMARITH_ERROR_THREAD},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY},
	  {VELMARITH_OK}}},
	{"fifo",
	 {{VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY, VELMARITH_ERROR_THREAD},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY},
	  {VELMARITH_OK}}},
	{"device",
	 {{VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY, VELMARITH_ERROR_AUDIO_DEVICE},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY, VELMARITH_ERROR_THREAD},
	  {VELMARITH_OK, VELMARITH_ERROR_NO_MEMORY},
	  {VELMARITH_OK}}},
};

TEST_P(MemoryFailure, EachAllocationOfACycleFailsIntoAStatus)
{
	const Case &test = GetParam();
	const ScratchDir scratch;
	std::vector<std::string> environment =
		inherited_environment({"VELMARITH_", "ESPEAK_DATA_PATH", "LD_LIBRARY_PATH"});
	if (!library_dir.empty()) {
		environment.push_back("LD_LIBRARY_PATH=" + library_dir);
	}
	std::vector<std::string> command = {host, "", test.mode, test.start};
	const std::string output = std::string(test.output);
	if (output == "file") {
		environment.push_back("VELMARITH_OUTPUT=" + scratch / "speech.wav");
	} else if (output == "fifo") {
		environment.push_back("VELMARITH_OUTPUT=" + scratch / "speech.fifo");
		command.push_back(scratch / "speech.fifo");
	} else {
		environment.push_back("VELMARITH_ALSA_DEVICE=null");
	}
	const std::vector<std::set<int>> &statuses = allowed.at(output);
	std::vector<std::string> faults;
	int aborted = 0;
	int runs = 0;
	// Bounded, should every run abort before it can say.
	for (bool reached = true; reached && runs < 5000; ++runs) {
		command[1] = std::to_string(runs + 1);
		if (output == "fifo") {
			std::remove(command[4].c_str());
		}
		const ProcessOutcome outcome = run_process(command, environment);
		std::istringstream report(outcome.out);
		std::string line;
		std::getline(report, line);
		reached = line == "reached";
		int starved[4] = {-2, -2, -2, -2};
		int fed[4] = {-2, -2, -2, -2};
		report >> starved[0] >> starved[1] >> starved[2] >> starved[3] >> fed[0] >>
			fed[1] >> fed[2] >> fed[3];
		bool documented = true;
		for (int call = 0; call < 4; ++call) {
			documented = documented &&
				     (starved[call] == -1 ||
				      statuses[std::size_t(call)].count(starved[call]) == 1) &&
				     fed[call] == VELMARITH_OK;
		}
		if (outcome.exit_status != 0) {
			++aborted;
			// An abort ends the run before it says whether it was reached.
			reached = true;
		}
		if (outcome.exit_status != 0 || !outcome.err.empty() || !documented) {
			faults.push_back("allocation " + command[1] + ": exit " +
					 std::to_string(outcome.exit_status) + ", statuses " +
					 outcome.out.substr(outcome.out.find('\n') + 1) +
					 ", stderr: " + outcome.err);
		}
	}
	std::cout << test.output << ", " << test.mode << ": " << aborted << " aborts in " << runs
		  << " runs\n";
	EXPECT_GT(runs, 1) << "the cycle made no allocation";
	for (const std::string &fault : faults) {
		ADD_FAILURE() << fault;
	}
}

INSTANTIATE_TEST_SUITE_P(Cycles, MemoryFailure, ::testing::ValuesIn(cases),
			 [](const ::testing::TestParamInfo<Case> &row) { return row.param.name; });

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	return take_options(argc, argv, {{"--host", &host}, {"--library-dir", &library_dir}})
		       ? RUN_ALL_TESTS()
		       : 2;
}
