// SPDX-License-Identifier: MIT
// What the tests that run programs as processes share: running a program as
// its users do and collecting its streams and exit status, scratch folders,
// and the harness's own command-line options.
#ifndef TESTS_HARNESS_H
#define TESTS_HARNESS_H

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Where the child's standard error goes.
struct StderrTarget {
	enum Kind {
		capture,     // collected into ProcessOutcome::err
		append_to,   // appended to the file at `path`
		closed,      // no standard error at all
		broken_pipe, // a pipe whose reading end is already closed
	};
	Kind kind = capture;
	std::string path;
};

struct ProcessOutcome {
	std::string out;
	std::string err;
	int exit_status = -1; // as a POSIX shell shows it: 128 + n for signal n
};

// A signal sent to the child a while after it starts.
struct Interruption {
	int signal_number = 0; // 0: none
	std::chrono::microseconds after{0};
};

// Runs `command` (its first word a path) with exactly `environment`, standard
// input from /dev/null, and waits for it. Throws when it cannot be started.
ProcessOutcome run_process(const std::vector<std::string> &command,
			   const std::vector<std::string> &environment,
			   const StderrTarget &stderr_target = {},
			   const Interruption &interruption = {});

// This process's environment, less the variables whose names begin with one of
// `dropped_prefixes`.
std::vector<std::string> inherited_environment(const std::vector<std::string> &dropped_prefixes);

// A process that runs beside the test, its standard streams on /dev/null,
// until it is ended (at the latest when this goes).
class BackgroundProcess {
public:
	// Starts `command` (its first word a path) with exactly `environment`;
	// nothing runs when it cannot be started.
	BackgroundProcess(const std::vector<std::string> &command,
			  const std::vector<std::string> &environment);
	~BackgroundProcess();
	BackgroundProcess(const BackgroundProcess &) = delete;
	BackgroundProcess &operator=(const BackgroundProcess &) = delete;

	void signal(int signal_number) const;
	// Sends `signal_number` (a stopped process is continued first) and waits
	// for the process to end.
	void end(int signal_number);

private:
	int pid_ = -1;
};

std::string read_file(const std::string &path);

// Waits at most `bound` for the child `pid` to end: its exit status as a
// POSIX shell shows it (128 + n for signal n), or -1 when it did not end in
// time (it is killed then).
int exit_status_within(pid_t pid, std::chrono::milliseconds bound);

// The names of what `folder` holds, sorted.
std::vector<std::string> folder_entries(const std::string &folder);

// Takes the harness's own options, "--NAME=VALUE" each, from what is left of
// the command line once GoogleTest has taken its own, into the strings that
// `options` names. Returns false, having said why, on any other argument.
bool take_options(int argc, char **argv, const std::map<std::string, std::string *> &options);

// What the program speaks, and every test of the library with it.
inline constexpr char sentence[] = "Hello, this is a test of the Velmarith for C++.";

// The sentence `times` over, as one text.
std::string sentence_repeated(int times);

// A folder of the test's own, removed with everything in it.
class ScratchDir {
public:
	ScratchDir();
	~ScratchDir();
	ScratchDir(const ScratchDir &) = delete;
	ScratchDir &operator=(const ScratchDir &) = delete;

	const std::string &path() const { return path_; }
	std::string operator/(const std::string &name) const { return path_ + "/" + name; }
	// The names of what the folder holds, sorted.
	std::vector<std::string> entries() const;

private:
	std::string path_;
};

#endif
