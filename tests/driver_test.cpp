// Runs the built program as a process against the scripted speech library and
// checks what its users see: standard output, standard error, exit status,
// and the library calls it made.
//
// Arguments after GoogleTest's own:
//   --program=PATH            the program under test (required)
//   --library-dir=DIR         put on the loader's path, so DIR's library is bound
//   --launcher=PATH           run the program through PATH (an emulator, say)
//   --crlf                    the program ends its lines with "\r\n"
//   --incomplete-library-dir=DIR
//                             a library that lacks a function (load-time tests)

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace
{

struct Parameters {
	std::string program;
	std::string library_dir;
	std::string launcher;
	std::string end_of_line = "\n";
	std::string incomplete_library_dir;
};
Parameters parameters;

// The sentence as the scripted library logs it: 47 bytes, the final full stop
// last, no end-of-line.
const char sentence_call[] = "SpeakText 47 "
			     "48656c6c6f2c207468697320697320612074657374206f66207468"
			     "652056656c6d617269746820666f7220432b2b2e";

std::string read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::vector<std::string> read_lines(const std::string &path)
{
	std::vector<std::string> lines;
	std::istringstream text(read_file(path));
	for (std::string line; std::getline(text, line);) {
		lines.push_back(line);
	}
	return lines;
}

// Where the program's standard error goes.
enum class StderrTarget { file, call_log, closed, broken_pipe };

struct Outcome {
	std::string out;
	std::string err;
	int exit_status = -1; // as a POSIX shell shows it; 128 + n for signal n
	std::vector<std::string> calls;
};

// One scratch folder per test, holding the call log and the captured streams.
class ProgramRun : public ::testing::Test
{
protected:
	void SetUp() override
	{
		char pattern[] = "/tmp/velmarith-test.XXXXXX";
		ASSERT_NE(mkdtemp(pattern), nullptr);
		dir_ = pattern;
	}

	void TearDown() override
	{
		for (const char *name : {"calls.log", "stdout", "stderr"}) {
			unlink((dir_ + "/" + name).c_str());
		}
		rmdir(dir_.c_str());
	}

	// Runs the program with the scripted statuses (SCRIPTED_*=value) and
	// arguments given, and collects what it left behind.
	Outcome run(std::vector<std::string> environment, const std::vector<std::string> &arguments,
		    StderrTarget stderr_target = StderrTarget::file,
		    const std::string &library_dir = parameters.library_dir) const
	{
		environment.push_back("SCRIPTED_SPEECH_LOG=" + log_path());
		if (!library_dir.empty()) {
			environment.push_back("LD_LIBRARY_PATH=" + library_dir);
		}
		for (char **variable = environ; *variable != nullptr; ++variable) {
			if (std::strncmp(*variable, "SCRIPTED_", 9) != 0 &&
			    std::strncmp(*variable, "LD_LIBRARY_PATH=", 16) != 0) {
				environment.emplace_back(*variable);
			}
		}
		std::vector<std::string> command;
		if (!parameters.launcher.empty()) {
			command.push_back(parameters.launcher);
		}
		command.push_back(parameters.program);
		command.insert(command.end(), arguments.begin(), arguments.end());
		return spawn(command, environment, stderr_target);
	}

	std::string log_path() const { return dir_ + "/calls.log"; }

private:
	Outcome spawn(const std::vector<std::string> &command,
		      const std::vector<std::string> &environment, StderrTarget stderr_target) const
	{
		const std::string out_path = dir_ + "/stdout";
		const std::string err_path = dir_ + "/stderr";
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
						 O_WRONLY | O_CREAT | O_TRUNC, 0600);
		int pipe_ends[2] = {-1, -1};
		switch (stderr_target) {
		case StderrTarget::file:
			posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
							 O_WRONLY | O_CREAT | O_TRUNC, 0600);
			break;
		case StderrTarget::call_log:
			posix_spawn_file_actions_addopen(&actions, 2, log_path().c_str(),
							 O_WRONLY | O_CREAT | O_APPEND, 0600);
			break;
		case StderrTarget::closed:
			posix_spawn_file_actions_addclose(&actions, 2);
			break;
		case StderrTarget::broken_pipe:
			// The reading end is closed before the program starts, so its
			// first write to standard error meets a pipe with no reader.
			EXPECT_EQ(pipe(pipe_ends), 0);
			close(pipe_ends[0]);
			posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
			posix_spawn_file_actions_addclose(&actions, pipe_ends[1]);
			break;
		}

		std::vector<char *> argv;
		argv.reserve(command.size() + 1);
		for (const std::string &word : command) {
			argv.push_back(const_cast<char *>(word.c_str()));
		}
		argv.push_back(nullptr);
		std::vector<char *> envp;
		envp.reserve(environment.size() + 1);
		for (const std::string &variable : environment) {
			envp.push_back(const_cast<char *>(variable.c_str()));
		}
		envp.push_back(nullptr);

		Outcome outcome;
		pid_t pid = 0;
		const int spawned =
			posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
		posix_spawn_file_actions_destroy(&actions);
		if (pipe_ends[1] != -1) {
			close(pipe_ends[1]);
		}
		EXPECT_EQ(spawned, 0)
			<< "cannot start " << argv[0] << ": " << std::strerror(spawned);
		if (spawned != 0) {
			return outcome;
		}
		int status = 0;
		EXPECT_EQ(waitpid(pid, &status, 0), pid);
		outcome.exit_status =
			WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		outcome.out = read_file(out_path);
		if (stderr_target == StderrTarget::file) {
			outcome.err = read_file(err_path);
		}
		outcome.calls = read_lines(log_path());
		return outcome;
	}

	std::string dir_;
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

class DriverTable : public ProgramRun, public ::testing::WithParamInterface<Case>
{
};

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
	const Outcome outcome = run({"SCRIPTED_SPEAK_STATUS=1"}, {}, StderrTarget::call_log);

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
			       public ::testing::WithParamInterface<UnwritableStderr>
{
};

TEST_P(DriverUnwritableStderr, FailureStillEndsWithMinusOne)
{
	const UnwritableStderr &expected = GetParam();
	const Outcome outcome = run({expected.status}, {}, expected.target);

	EXPECT_EQ(outcome.exit_status, 255);
	EXPECT_EQ(outcome.out, "");
	EXPECT_EQ(outcome.calls, expected.calls);
}

const UnwritableStderr unwritable_stderr_cases[] = {
	{"ClosedOnInitFailure", StderrTarget::closed, "SCRIPTED_INIT_STATUS=1", {"InitSpeech"}},
	{"ClosedOnSpeakFailure", StderrTarget::closed, "SCRIPTED_SPEAK_STATUS=1", refused_text},
	{"BrokenPipeOnInitFailure",
	 StderrTarget::broken_pipe,
	 "SCRIPTED_INIT_STATUS=1",
	 {"InitSpeech"}},
	{"BrokenPipeOnSpeakFailure", StderrTarget::broken_pipe, "SCRIPTED_SPEAK_STATUS=1",
	 refused_text},
};

INSTANTIATE_TEST_SUITE_P(Targets, DriverUnwritableStderr,
			 ::testing::ValuesIn(unwritable_stderr_cases), case_name<UnwritableStderr>);

using DriverLoading = ProgramRun;

TEST_F(DriverLoading, LibraryLackingAFunctionStopsTheProcessBeforeItRuns)
{
	if (parameters.incomplete_library_dir.empty()) {
		GTEST_SKIP() << "no --incomplete-library-dir given";
	}
	const Outcome outcome = run({}, {}, StderrTarget::file, parameters.incomplete_library_dir);

	EXPECT_EQ(outcome.exit_status, 127); // the dynamic loader's own failure status
	EXPECT_EQ(outcome.out, "");
	EXPECT_NE(outcome.err.find("undefined symbol: CleanupSpeech"), std::string::npos)
		<< outcome.err;
	EXPECT_EQ(outcome.calls, std::vector<std::string>{});
}

bool take_option(const std::string &argument, const char *name, std::string &value)
{
	const std::string prefix = std::string(name) + "=";
	if (argument.rfind(prefix, 0) != 0) {
		return false;
	}
	value = argument.substr(prefix.size());
	return true;
}

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	for (int i = 1; i < argc; ++i) {
		const std::string argument = argv[i];
		if (argument == "--crlf") {
			parameters.end_of_line = "\r\n";
		} else if (!take_option(argument, "--program", parameters.program) &&
			   !take_option(argument, "--library-dir", parameters.library_dir) &&
			   !take_option(argument, "--launcher", parameters.launcher) &&
			   !take_option(argument, "--incomplete-library-dir",
					parameters.incomplete_library_dir)) {
			std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
			return 2;
		}
	}
	if (parameters.program.empty() && !::testing::GTEST_FLAG(list_tests)) {
		std::fprintf(stderr,
			     "usage: %s --program=PATH [--library-dir=DIR] [--launcher=PATH] "
			     "[--crlf] [--incomplete-library-dir=DIR]\n",
			     argv[0]);
		return 2;
	}
	return RUN_ALL_TESTS();
}
