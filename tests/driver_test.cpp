// SPDX-License-Identifier: MIT
// Runs the built program as a process against the scripted speech library and
// checks what its users see: standard output, standard error, exit status,
// and the library calls it made.
//
// Arguments after GoogleTest's own:
//   --program=PATH            the program under test (required)
//   --library-dir=DIR         put on the loader's path, so DIR's library is bound
//   --library-path-variable=NAME
//                             the loader's path variable (default LD_LIBRARY_PATH)
//   --launcher=PATH           run the program through PATH (an emulator, say)
//   --line-ending=lf|crlf     how the program ends its lines (default lf)
//   --incomplete-library-dir=DIR
//                             a library that lacks a function (load-time tests)
//   --getenv-log=PATH         a library that logs the variables the program
//                             looks up (environment tests)

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"

namespace {

struct Parameters {
	std::string program;
	std::string library_dir;
	std::string library_path_variable = "LD_LIBRARY_PATH";
	std::string launcher;
	std::string end_of_line;
	std::string incomplete_library_dir;
	std::string getenv_log;
};
Parameters parameters;

// The sentence as the scripted library logs it: 47 bytes, the final full stop
// last, no end-of-line.
const char sentence_call[] = "SpeakText 47 "
			     "48656c6c6f2c207468697320697320612074657374206f66207468"
			     "652056656c6d617269746820666f7220432b2b2e";

std::vector<std::string> read_lines(const std::string &path)
{
	std::vector<std::string> lines;
	std::istringstream text(read_file(path));
	for (std::string line; std::getline(text, line);) {
		lines.push_back(line);
	}
	return lines;
}

struct Outcome : ProcessOutcome {
	std::vector<std::string> calls;
};

// Each test has a scratch folder of its own for the call log.
class ProgramRun : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(parameters.program.empty()) << "no --program given";
		for (const std::string &path : {parameters.launcher, parameters.program}) {
			if (!path.empty() && access(path.c_str(), X_OK) != 0) {
				GTEST_SKIP() << path
					     << " is missing: its toolchain or emulator could "
						"not be installed, or it was not built";
			}
		}
	}

	// Runs the program with the scripted statuses (SCRIPTED_*=value) and
	// arguments given, and collects what it left behind.
	Outcome run(std::vector<std::string> environment, const std::vector<std::string> &arguments,
		    const StderrTarget &stderr_target = {},
		    const std::string &library_dir = parameters.library_dir) const
	{
		const std::vector<std::string> inherited = inherited_environment(
			{"SCRIPTED_", parameters.library_path_variable + "="});
		environment.insert(environment.end(), inherited.begin(), inherited.end());
		environment.push_back("SCRIPTED_SPEECH_LOG=" + log_path());
		if (!library_dir.empty()) {
			environment.push_back(parameters.library_path_variable + "=" + library_dir);
		}
		std::vector<std::string> command;
		if (!parameters.launcher.empty()) {
			command.push_back(parameters.launcher);
		}
		command.push_back(parameters.program);
		command.insert(command.end(), arguments.begin(), arguments.end());

		Outcome outcome;
		static_cast<ProcessOutcome &>(outcome) =
			run_process(command, environment, stderr_target);
		outcome.calls = read_lines(log_path());
		return outcome;
	}

	std::string log_path() const { return scratch_ / "calls.log"; }

private:
	ScratchDir scratch_;
};

template <typename Row> std::string case_name(const ::testing::TestParamInfo<Row> &row)
{
	return row.param.name;
}

// One run of the program: the scripted statuses and the arguments it is given,
// and what it must show for them.
struct Case {
	const char *name;
	std::vector<std::string> statuses;
	std::vector<std::string> arguments;
	const char *message; // the one line on standard error, or nullptr
	int exit_status;
	std::vector<std::string> calls;
};

const char init_failed[] = "Failed to initialize Velmarith.";
const char speak_failed[] = "Failed to speak text.";
const std::vector<std::string> full_cycle = {"InitSpeech", sentence_call,
					     "WaitUntilSpeechIsDone 10000", "CleanupSpeech"};
const std::vector<std::string> refused_text = {"InitSpeech", sentence_call, "CleanupSpeech"};

const Case cases[] = {
	{"InitFailsWithOne", {"SCRIPTED_INIT_STATUS=1"}, {}, init_failed, 255, {"InitSpeech"}},
	{"InitFailsWithMinusOne",
	 {"SCRIPTED_INIT_STATUS=-1"},
	 {},
	 init_failed,
	 255,
	 {"InitSpeech"}},
	{"InitFailsWithLargest",
	 {"SCRIPTED_INIT_STATUS=2147483647"},
	 {},
	 init_failed,
	 255,
	 {"InitSpeech"}},
	{"InitFailsWithSmallest",
	 {"SCRIPTED_INIT_STATUS=-2147483648"},
	 {},
	 init_failed,
	 255,
	 {"InitSpeech"}},
	{"InitFailsWithZeroLowByte",
	 {"SCRIPTED_INIT_STATUS=256"},
	 {},
	 init_failed,
	 255,
	 {"InitSpeech"}},
	{"SpeakFailsWithOne", {"SCRIPTED_SPEAK_STATUS=1"}, {}, speak_failed, 255, refused_text},
	{"SpeakFailsWithMinusOne",
	 {"SCRIPTED_SPEAK_STATUS=-1"},
	 {},
	 speak_failed,
	 255,
	 refused_text},
	{"SpeakFailsWithSmallest",
	 {"SCRIPTED_SPEAK_STATUS=-2147483648"},
	 {},
	 speak_failed,
	 255,
	 refused_text},
	{"SpeakFailsWithZeroLowByte",
	 {"SCRIPTED_SPEAK_STATUS=512"},
	 {},
	 speak_failed,
	 255,
	 refused_text},
	{"SpeakFailsAndCleanupFails",
	 {"SCRIPTED_SPEAK_STATUS=7", "SCRIPTED_CLEANUP_STATUS=1"},
	 {},
	 speak_failed,
	 255,
	 refused_text},
	{"FullCycle", {}, {}, nullptr, 0, full_cycle},
	{"WaitReportsTheLimitRanOut", {"SCRIPTED_WAIT_STATUS=1"}, {}, nullptr, 0, full_cycle},
	{"WaitReportsFailure", {"SCRIPTED_WAIT_STATUS=-1"}, {}, nullptr, 0, full_cycle},
	{"CleanupFails", {"SCRIPTED_CLEANUP_STATUS=-1"}, {}, nullptr, 0, full_cycle},
	{"ArgumentsAreIgnoredOnSuccess",
	 {},
	 {"--help", "-v", "", "two words"},
	 nullptr,
	 0,
	 full_cycle},
	{"ArgumentsAreIgnoredOnInitFailure",
	 {"SCRIPTED_INIT_STATUS=1"},
	 {"--version"},
	 init_failed,
	 255,
	 {"InitSpeech"}},
	{"ArgumentsAreIgnoredOnSpeakFailure",
	 {"SCRIPTED_SPEAK_STATUS=1"},
	 {"x", "SCRIPTED_SPEAK_STATUS=0"},
	 speak_failed,
	 255,
	 refused_text},
};

class DriverTable : public ProgramRun, public ::testing::WithParamInterface<Case> {};

TEST_P(DriverTable, ShowsOnlyWhatTheCycleDecided)
{
	const Case &expected = GetParam();
	const Outcome outcome = run(expected.statuses, expected.arguments);

	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, expected.message == nullptr
				       ? std::string()
				       : expected.message + parameters.end_of_line);
	EXPECT_EQ(outcome.exit_status, expected.exit_status);
	EXPECT_EQ(outcome.calls, expected.calls);
}

INSTANTIATE_TEST_SUITE_P(Cases, DriverTable, ::testing::ValuesIn(cases), case_name<Case>);

using DriverStreams = ProgramRun;

TEST_F(DriverStreams, MessageIsWrittenBeforeTheLibraryIsReleased)
{
	const Outcome outcome =
		run({"SCRIPTED_SPEAK_STATUS=1"}, {}, {StderrTarget::append_to, log_path()});

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.calls, (std::vector<std::string>{"InitSpeech", sentence_call,
							   speak_failed, "CleanupSpeech"}));
}

// A failure whose message cannot be written: the exit status must still say so.
struct UnwritableStderr {
	const char *name;
	StderrTarget target;
	const char *status;
	std::vector<std::string> calls;
};

class DriverUnwritableStderr : public ProgramRun,
			       public ::testing::WithParamInterface<UnwritableStderr> {};

TEST_P(DriverUnwritableStderr, FailureStillEndsWithMinusOne)
{
	const UnwritableStderr &expected = GetParam();
	const Outcome outcome = run({expected.status}, {}, expected.target);

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.calls, expected.calls);
}

const StderrTarget closed_stderr = {StderrTarget::closed, ""};
const StderrTarget broken_pipe = {StderrTarget::broken_pipe, ""};
// Every write fails with "no space left on device".
const StderrTarget full_device = {StderrTarget::append_to, "/dev/full"};

const UnwritableStderr unwritable_stderr_cases[] = {
	{"ClosedOnInitFailure", closed_stderr, "SCRIPTED_INIT_STATUS=1", {"InitSpeech"}},
	{"ClosedOnSpeakFailure", closed_stderr, "SCRIPTED_SPEAK_STATUS=1", refused_text},
	{"BrokenPipeOnInitFailure", broken_pipe, "SCRIPTED_INIT_STATUS=1", {"InitSpeech"}},
	{"BrokenPipeOnSpeakFailure", broken_pipe, "SCRIPTED_SPEAK_STATUS=1", refused_text},
	{"FullDeviceOnInitFailure", full_device, "SCRIPTED_INIT_STATUS=1", {"InitSpeech"}},
	{"FullDeviceOnSpeakFailure", full_device, "SCRIPTED_SPEAK_STATUS=1", refused_text},
};

INSTANTIATE_TEST_SUITE_P(Targets, DriverUnwritableStderr,
			 ::testing::ValuesIn(unwritable_stderr_cases), case_name<UnwritableStderr>);

using DriverEnvironment = ProgramRun;

TEST_F(DriverEnvironment, TheProgramLooksUpNoVariableAndVariablesChangeNothing)
{
	if (parameters.getenv_log.empty() || !parameters.launcher.empty()) {
		GTEST_SKIP()
			<< "needs --getenv-log, and the program run by the system's own loader";
	}
	const std::string looked_up = log_path() + ".getenv";
	// Variables a program might be tempted to read, the loader's
	// preloading, and where the preloaded library logs.
	const Outcome outcome =
		run({"LD_PRELOAD=" + parameters.getenv_log, "GETENV_LOG=" + looked_up,
		     "ASAN_OPTIONS=verify_asan_link_order=0", "LANG=de_DE.UTF-8", "LC_ALL=C.UTF-8",
		     "POSIXLY_CORRECT=1", "VELMARITH_WAIT_LIMIT=1", "VELMARITH_SENTENCE=Other.",
		     "TERM=dumb"},
		    {});

	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.err, "");
	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.calls, full_cycle);
	EXPECT_EQ(read_file(looked_up), "") << "variables the program's own code looked up";
}

using DriverLoading = ProgramRun;

TEST_F(DriverLoading, LibraryLackingAFunctionStopsTheProcessBeforeItRuns)
{
	if (parameters.incomplete_library_dir.empty()) {
		GTEST_SKIP() << "no --incomplete-library-dir given";
	}
	const Outcome outcome = run({}, {}, {}, parameters.incomplete_library_dir);

	EXPECT_EQ(outcome.exit_status, 127); // the dynamic loader's own failure status
	EXPECT_EQ(outcome.out, "");
	EXPECT_NE(outcome.err.find("undefined symbol: CleanupSpeech"), std::string::npos)
		<< outcome.err;
	EXPECT_EQ(outcome.calls, std::vector<std::string>{});
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	std::string line_ending = "lf";
	if (!take_options(argc, argv,
			  {{"--program", &parameters.program},
			   {"--library-dir", &parameters.library_dir},
			   {"--library-path-variable", &parameters.library_path_variable},
			   {"--launcher", &parameters.launcher},
			   {"--line-ending", &line_ending},
			   {"--incomplete-library-dir", &parameters.incomplete_library_dir},
			   {"--getenv-log", &parameters.getenv_log}}) ||
	    (line_ending != "lf" && line_ending != "crlf")) {
		std::fprintf(stderr,
			     "usage: %s --program=PATH [--library-dir=DIR] "
			     "[--library-path-variable=NAME] [--launcher=PATH] "
			     "[--line-ending=lf|crlf] [--incomplete-library-dir=DIR] "
			     "[--getenv-log=PATH]\n",
			     argv[0]);
		return 2;
	}
	parameters.end_of_line = line_ending == "crlf" ? "\r\n" : "\n";
	return RUN_ALL_TESTS();
}
