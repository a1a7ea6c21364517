// SPDX-License-Identifier: MIT
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Starts and reaps child processes for tests, and offers helpers for files, options and scratch
// folders. run_process() redirects the child's streams, waits for its end and returns its status
// and output, while BackgroundProcess keeps a child until end() or the destructor reaps it. Both
// build their argument arrays with c_strings(). Errors reported through errno are thrown by way of
// last_error(), which has to run before another call changes errno.
std::system_error last_error(const std::string &what)
{
	return {errno, std::generic_category(), what};
}

// A file in memory that the child writes one of its streams to.
class Capture {
public:
	// Close-on-exec keeps this descriptor out of the child; the copy that dup2 makes on stream 1
	// or 2 stays open there.
	Capture() : fd_(memfd_create("capture", MFD_CLOEXEC))
	{
		if (fd_ < 0) {
			throw last_error("memfd_create");
		}
	}
	~Capture() { close(fd_); }
	Capture(const Capture &) = delete;
	Capture &operator=(const Capture &) = delete;

	int fd() const { return fd_; }

	std::string contents() const
	{
		std::string text;
		char block[4096];
		ssize_t count = 0;
		off_t offset = 0;
		// The child's copy shares this file's offset, which its writes move forward, so pread
		// takes its own offset from 0 instead.
		while ((count = pread(fd_, block, sizeof block, offset)) > 0) {
			text.append(block, static_cast<std::size_t>(count));
			offset += count;
		}
		return text;
	}

private:
	int fd_;
};

// The pointers borrow from `words`, which must outlive the result unchanged. The closing null
// marks the end of the array for posix_spawn.
std::vector<char *> c_strings(const std::vector<std::string> &words)
{
	std::vector<char *> pointers;
	pointers.reserve(words.size() + 1);
	for (const std::string &word : words) {
		pointers.push_back(const_cast<char *>(word.c_str()));
	}
	pointers.push_back(nullptr);
	return pointers;
}

} // namespace

ProcessOutcome run_process(const std::vector<std::string> &command,
			   const std::vector<std::string> &environment,
			   const StderrTarget &stderr_target, const Interruption &interruption)
{
	const Capture out;
	const Capture err;
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_adddup2(&actions, out.fd(), 1);
	int pipe_ends[2] = {-1, -1};
	switch (stderr_target.kind) {
	case StderrTarget::capture:
		posix_spawn_file_actions_adddup2(&actions, err.fd(), 2);
		break;
	case StderrTarget::append_to:
		posix_spawn_file_actions_addopen(&actions, 2, stderr_target.path.c_str(),
						 O_WRONLY | O_CREAT | O_APPEND, 0600);
		break;
	case StderrTarget::closed:
		posix_spawn_file_actions_addclose(&actions, 2);
		break;
	case StderrTarget::broken_pipe:
		// The reading end is closed before the child starts, so its first
		// write to standard error meets a pipe with no reader.
		if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
			throw last_error("pipe");
		}
		close(pipe_ends[0]);
		posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
		break;
	}

	std::vector<char *> argv = c_strings(command);
	std::vector<char *> envp = c_strings(environment);
	pid_t pid = 0;
	const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	// Only broken_pipe sets this; the child has its own copy by now.
	if (pipe_ends[1] != -1) {
		close(pipe_ends[1]);
	}
	// posix_spawn returns its error number, so the exception is built from that and not from
	// errno.
	if (spawned != 0) {
		throw std::system_error(spawned, std::generic_category(),
					"cannot start " + command[0]);
	}
	if (interruption.signal_number != 0) {
		// Sleeps the full time even if the child ends sooner. The pid cannot pass to another
		// process meanwhile, as the child is not yet waited for.
		std::this_thread::sleep_for(interruption.after);
		kill(pid, interruption.signal_number);
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid) {
		throw last_error("waitpid");
	}
	ProcessOutcome outcome;
	// Death by a signal is folded into the same number as an exit status: SIGKILL, 9, gives 128 +
	// 9 = 137. The output is read only after the wait, when the child has finished writing.
	outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	outcome.out = out.contents();
	outcome.err = err.contents();
	return outcome;
}

std::vector<std::string> inherited_environment(const std::vector<std::string> &dropped_prefixes)
{
	std::vector<std::string> environment;
	for (char **variable = environ; *variable != nullptr; ++variable) {
		const std::string entry = *variable;
		if (std::none_of(dropped_prefixes.begin(), dropped_prefixes.end(),
				 [&](const std::string &prefix) {
					 // Matches at position 0 only. A prefix "LANG" also drops "LANGUAGE=en", while
					 // "LANG=" drops just the one variable.
					 return entry.rfind(prefix, 0) == 0;
				 })) {
			environment.push_back(entry);
		}
	}
	return environment;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string> &command,
				     const std::vector<std::string> &environment)
{
	std::vector<char *> argv = c_strings(command);
	std::vector<char *> envp = c_strings(environment);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
	pid_t pid = 0;
	// A failed start throws nothing; pid_ is simply not set from it, and signal() and end() act
	// only on a positive pid_.
	if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
		pid_ = pid;
	}
	posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess()
{
	end(SIGKILL);
}

void BackgroundProcess::signal(int signal_number) const
{
	if (pid_ > 0) {
		kill(pid_, signal_number);
	}
}

void BackgroundProcess::end(int signal_number)
{
	if (pid_ > 0) {
		// A stopped child would leave a signal such as SIGTERM pending, and the wait below would
		// not return, so it is resumed first.
		kill(pid_, SIGCONT);
		kill(pid_, signal_number);
		waitpid(pid_, nullptr, 0);
		// Makes a second end(), such as the destructor's, do nothing instead of signalling a pid
		// that may have been reused.
		pid_ = -1;
	}
}

int exit_status_within(pid_t pid, std::chrono::milliseconds bound)
{
	const auto deadline = std::chrono::steady_clock::now() + bound;
	int status = 0;
	// With WNOHANG, 0 means the child is still running, so it is asked again every 5 ms until the
	// deadline.
	while (waitpid(pid, &status, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() > deadline) {
			kill(pid, SIGKILL);
			waitpid(pid, &status, 0);
			// Distinct from every real result, as those are not negative. The child has been
			// killed and reaped by then.
			return -1;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string sentence_repeated(int times)
{
	std::string text;
	for (int i = 0; i < times; ++i) {
		text += sentence;
		text += ' ';
	}
	return text;
}

std::string read_file(const std::string &path)
{
	std::ifstream file(path, std::ios::binary);
	// A file that cannot be opened gives an empty string, not an error.
	return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

bool take_options(int argc, char **argv, const std::map<std::string, std::string *> &options)
{
	for (int i = 1; i < argc; ++i) {
		const std::string argument = argv[i];
		const std::string::size_type equals = argument.find('=');
		// Splits at the first '=', so "--a=b=c" sets "--a" to "b=c". Keys in `options` must be
		// spelled with their dashes. Values stored before an unknown argument stay stored.
		const auto option = options.find(argument.substr(0, equals));
		if (equals == std::string::npos || option == options.end()) {
			std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
			return false;
		}
		*option->second = argument.substr(equals + 1);
	}
	return true;
}

ScratchDir::ScratchDir()
{
	std::string pattern = (std::filesystem::temp_directory_path() / "velmarith-test.XXXXXX");
	// mkdtemp replaces the X's in place, so `pattern` then holds the real path.
	if (mkdtemp(pattern.data()) == nullptr) {
		throw last_error("mkdtemp");
	}
	path_ = pattern;
}

ScratchDir::~ScratchDir()
{
	std::error_code ignored;
	// The error_code form keeps a failed removal from throwing out of the destructor.
	std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> folder_entries(const std::string &folder)
{
	std::vector<std::string> names;
	for (const auto &entry : std::filesystem::directory_iterator(folder)) {
		names.push_back(entry.path().filename());
	}
	// Directory iteration has no set order; sorting lets tests compare against a fixed list.
	std::sort(names.begin(), names.end());
	return names;
}

std::vector<std::string> ScratchDir::entries() const
{
	return folder_entries(path_);
}
