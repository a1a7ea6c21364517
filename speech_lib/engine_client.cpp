// SPDX-License-Identifier: MIT
#include "engine_client.h"

#include "bounded_call.h"
#include "protocol.h"
#include "velmarith_espeak.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <thread>
#include <vector>

namespace {

using engine_protocol::Header;
using engine_protocol::Kind;

// How long one message from the engine (its header and samples) may take
// before the engine's progress is looked at: eSpeak NG hands over a block
// every few milliseconds, so only an engine that is stuck, or starved of CPU
// time, is this slow. A starved one is given another bound for as long as it
// is working (see Progress).
const std::chrono::milliseconds silence_bound(2000);
// The CPU time an engine may take to load, and to speak a text: far beyond
// what eSpeak NG needs (12 ms to load; at most 1.3 ms a byte of text, for
// long numbers spoken at the slowest speed a text can set), so that only an
// engine that spins ends by them.
const std::chrono::nanoseconds load_cpu_cap = std::chrono::seconds(10);
const std::chrono::nanoseconds speech_cpu_base = std::chrono::seconds(10);
const std::chrono::nanoseconds speech_cpu_per_byte = std::chrono::milliseconds(20);
// The samples an engine may send for a text: at most 26,000 a byte are
// spoken (1.2 s, for long numbers at the slowest speed), and 16,000 for a
// text of one byte. More than this is an engine reading on past its text.
const std::uint64_t speech_samples_base = std::uint64_t(10) * engine_protocol::sample_rate;
const std::uint64_t speech_samples_per_byte = std::uint64_t(5) * engine_protocol::sample_rate;
// How long ending an engine waits for it to go before a thread of its own
// reaps it. One that was killed is gone in a few hundred microseconds, more
// on a machine that gives it little CPU time to end in; one that a host that
// changed its user can no longer signal goes only once it sees its socket's
// end, which a stuck one never does.
const std::chrono::milliseconds killed_reap_bound(1000);
const std::chrono::milliseconds unkilled_reap_bound(50);

class FileActions {
public:
	FileActions() { valid_ = posix_spawn_file_actions_init(&actions_) == 0; }
	~FileActions()
	{
		if (valid_) {
			posix_spawn_file_actions_destroy(&actions_);
		}
	}
	FileActions(const FileActions &) = delete;
	FileActions &operator=(const FileActions &) = delete;

	// The engine's descriptors: its socket at 3, /dev/null for the standard
	// streams (whatever the host did with its own 0-2), and nothing else.
	bool set_up(int engine_end)
	{
		return valid_ &&
		       posix_spawn_file_actions_adddup2(&actions_, engine_end,
							engine_protocol::socket_descriptor) == 0 &&
		       posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) ==
			       0 &&
		       posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) ==
			       0 &&
		       posix_spawn_file_actions_adddup2(&actions_, 1, 2) == 0 &&
		       posix_spawn_file_actions_addclosefrom_np(
			       &actions_, engine_protocol::socket_descriptor + 1) == 0;
	}
	const posix_spawn_file_actions_t *get() const { return &actions_; }

private:
	posix_spawn_file_actions_t actions_{};
	bool valid_ = false;
};

class Attributes {
public:
	Attributes() { valid_ = posix_spawnattr_init(&attributes_) == 0; }
	~Attributes()
	{
		if (valid_) {
			posix_spawnattr_destroy(&attributes_);
		}
	}
	Attributes(const Attributes &) = delete;
	Attributes &operator=(const Attributes &) = delete;

	// Every signal at its default and none blocked, whatever the host set;
	// a session of its own, so that a terminal's signals for the host (^C)
	// leave the engine alone.
	bool set_up()
	{
		sigset_t none;
		sigset_t all;
		sigemptyset(&none);
		sigfillset(&all);
		return valid_ && posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
		       posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
		       posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK |
								      POSIX_SPAWN_SETSIGDEF |
								      POSIX_SPAWN_SETSID) == 0;
	}
	const posix_spawnattr_t *get() const { return &attributes_; }

private:
	posix_spawnattr_t attributes_{};
	bool valid_ = false;
};

// The engine's environment: only where eSpeak NG's data is, when the host
// names it.
std::vector<std::string> engine_environment()
{
	std::vector<std::string> environment;
	const char *data_path = std::getenv("ESPEAK_DATA_PATH");
	if (data_path != nullptr) {
		environment.push_back(std::string("ESPEAK_DATA_PATH=") + data_path);
	}
	return environment;
}

// Waits until `fd` is ready for `events`, `cancel_fd` becomes readable or
// `deadline` passes. Returns 1 when `fd` is ready, 0 on cancellation and -1
// when the deadline passed.
int wait_for(int fd, short events, int cancel_fd, Deadline deadline)
{
	pollfd watched[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
	for (;;) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		if (left.count() <= 0) {
			return -1;
		}
		const int timeout = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
		const int ready = poll(watched, cancel_fd >= 0 ? 2 : 1, timeout);
		if (ready < 0 && errno != EINTR) {
			return -1;
		}
		if (ready > 0 && watched[1].revents != 0) {
			return 0;
		}
		if (ready > 0 && watched[0].revents != 0) {
			return 1;
		}
	}
}

// Whether the engine is still working: its CPU time, read from its CPU-time
// clock (which any process may read, whatever users the two run as), and
// its state. A slow machine gives it little CPU time, but some; an engine
// that is stopped, blocked or asleep gets none, or waits for what will not
// come.
class Progress {
public:
	// Counts the engine's CPU time from now, or from its start.
	Progress(pid_t engine, std::chrono::nanoseconds cap, bool from_now) : engine_(engine)
	{
		has_clock_ = clock_getcpuclockid(engine, &clock_) == 0;
		const std::int64_t now = cpu_time();
		last_ = now;
		cap_at_ = (from_now && now > 0 ? now : 0) + cap.count();
	}

	// Whether the engine has used more CPU time than its cap allows.
	bool over_cap() const { return cpu_time() > cap_at_; }

	// Asked when a bound has passed with the engine silent: true when its
	// CPU time has gone on since it was last asked, within its cap, and one
	// of its threads is running or waiting for the CPU or a disk (not
	// asleep, stopped or ended). A working engine may sleep a moment, as a
	// thread waits for another; one that sleeps on waits for what does not
	// come.
	bool working()
	{
		const std::int64_t now = cpu_time();
		const bool advanced = now > last_;
		last_ = std::max(last_, now);
		if (!advanced || now > cap_at_) {
			return false;
		}
		for (int look = 0; look < 10; ++look) {
			if (look > 0) {
				std::this_thread::sleep_for(std::chrono::milliseconds(10));
			}
			if (runs_or_waits_for_disk()) {
				return true;
			}
		}
		return false;
	}

private:
	// Nanoseconds; -1 when the engine cannot be read (it has been reaped).
	std::int64_t cpu_time() const
	{
		timespec time{};
		if (!has_clock_ || clock_gettime(clock_, &time) != 0) {
			return -1;
		}
		return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
	}

	// Whether one of its threads is in state R or D, from /proc. Where
	// /proc cannot be read, its CPU time alone tells.
	bool runs_or_waits_for_disk() const
	{
		const std::string tasks = "/proc/" + std::to_string(engine_) + "/task";
		DIR *const folder = opendir(tasks.c_str());
		if (folder == nullptr) {
			return true;
		}
		bool found = false;
		while (const dirent *task = readdir(folder)) {
			std::ifstream stat(tasks + "/" + task->d_name + "/stat");
			std::string line;
			// The state follows the program's name, which may hold
			// anything but ends at the line's last parenthesis.
			const std::string::size_type name_end =
				std::getline(stat, line) ? line.rfind(')') : std::string::npos;
			if (name_end != std::string::npos && name_end + 2 < line.size() &&
			    (line[name_end + 2] == 'R' || line[name_end + 2] == 'D')) {
				found = true;
				break;
			}
		}
		closedir(folder);
		return found;
	}

	pid_t engine_;
	clockid_t clock_{};
	bool has_clock_ = false;
	std::int64_t last_ = -1;
	std::int64_t cap_at_ = 0;
};

// stuck: the bound passed while the engine was not working.
enum class Transfer { done, cancelled, failed, stuck };

// Reads or writes exactly `size` bytes on `socket` by `deadline`, which is
// moved on by another bound each time it passes while the engine is still
// working.
Transfer transfer(int socket, bool reading, void *data, std::size_t size, int cancel_fd,
		  Deadline &deadline, Progress &progress)
{
	auto *at = static_cast<char *>(data);
	const short direction = reading ? POLLIN : POLLOUT;
	while (size > 0) {
		const ssize_t moved = reading ? recv(socket, at, size, MSG_DONTWAIT)
					      : send(socket, at, size, MSG_DONTWAIT | MSG_NOSIGNAL);
		if (moved > 0) {
			at += moved;
			size -= static_cast<std::size_t>(moved);
			continue;
		}
		if (moved == 0 || (errno != EAGAIN && errno != EINTR)) {
			return Transfer::failed;
		}
		const int ready = wait_for(socket, direction, cancel_fd, deadline);
		if (ready == 0) {
			return Transfer::cancelled;
		}
		if (ready < 0) {
			// An engine that has just written, and now waits for the
			// socket, is asleep but not stuck.
			pollfd socket_ready = {socket, direction, 0};
			if (poll(&socket_ready, 1, 0) > 0) {
				continue;
			}
			if (!progress.working()) {
				return Transfer::stuck;
			}
			deadline = std::chrono::steady_clock::now() + silence_bound;
		}
	}
	return Transfer::done;
}

void *reap_when_ended(void *argument)
{
	const std::unique_ptr<pid_t> engine(static_cast<pid_t *>(argument));
	while (waitpid(*engine, nullptr, 0) < 0 && errno == EINTR) {
	}
	return nullptr;
}

// Reaps `engine`, which has been told to end, waiting for it at most
// `bound`; one that takes longer is left to a thread of its own. Never waits
// for a process that is not this one's child any more.
void reap(pid_t engine, std::chrono::milliseconds bound)
{
	// Looked at every 100 us: a killed engine is gone in a few hundred, and
	// a finer look costs the host's end of a cycle no more than that.
	const Deadline deadline = std::chrono::steady_clock::now() + bound;
	while (waitpid(engine, nullptr, WNOHANG) == 0) {
		if (std::chrono::steady_clock::now() >= deadline) {
			std::unique_ptr<pid_t> for_thread(new (std::nothrow) pid_t(engine));
			pthread_t reaper;
			if (for_thread &&
			    start_quiet_thread(&reaper, reap_when_ended, for_thread.get()) == 0) {
				(void)for_thread.release(); // the thread's now
				pthread_detach(reaper);
			}
			return;
		}
		std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	// Reaped here, or the host's to reap.
}

std::string find_engine_program()
{
	static const char anchor = 0;
	Dl_info library{};
	if (dladdr(&anchor, &library) == 0 || library.dli_fname == nullptr) {
		return {};
	}
	char *const real_path = realpath(library.dli_fname, nullptr);
	if (real_path == nullptr) {
		return {};
	}
	std::string program(real_path);
	std::free(real_path);
	return program.substr(0, program.rfind('/') + 1) + "velmarith/velmarith-engine";
}

// Found as the library is loaded: the path the loader took may be relative
// to a working folder that the host changes later.
const std::string engine_path = find_engine_program();

} // namespace

const std::string &engine_program()
{
	return engine_path;
}

Engine::Engine(Engine &&other) noexcept
    : ready_(std::exchange(other.ready_, false)), socket_(std::exchange(other.socket_, -1)),
      pid_(std::exchange(other.pid_, -1))
{
}

bool Engine::start(const std::string &program)
{
	int ends[2];
	if (program.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
		return false;
	}
	// The engine's end above 3, so that moving it to 3 in the engine is a
	// real copy, which drops close-on-exec.
	const int engine_end =
		fcntl(ends[1], F_DUPFD_CLOEXEC, engine_protocol::socket_descriptor + 1);
	close(ends[1]);
	FileActions actions;
	Attributes attributes;
	std::vector<std::string> environment = engine_environment();
	std::vector<char *> environment_pointers;
	environment_pointers.reserve(environment.size() + 1);
	for (std::string &variable : environment) {
		environment_pointers.push_back(variable.data());
	}
	environment_pointers.push_back(nullptr);
	std::string name = "velmarith-engine";
	char *const arguments[] = {name.data(), nullptr};
	pid_t pid = -1;
	const bool spawned = engine_end >= 0 && actions.set_up(engine_end) && attributes.set_up() &&
			     posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
					 arguments, environment_pointers.data()) == 0;
	if (engine_end >= 0) {
		close(engine_end);
	}
	if (!spawned) {
		close(ends[0]);
		return false;
	}
	pid_ = pid;
	socket_ = ends[0];
	return true;
}

int Engine::await_ready(Deadline deadline, int cancel_fd)
{
	if (ready_) {
		return VELMARITH_OK;
	}
	Header header{};
	// Read even once the deadline has passed: the engine may have been
	// ready for a while.
	Progress progress(pid_, load_cpu_cap, false);
	const Transfer read =
		transfer(socket_, true, &header, sizeof header, cancel_fd, deadline, progress);
	if (read == Transfer::done && header.kind == Kind::ready) {
		ready_ = true;
		return VELMARITH_OK;
	}
	int status = VELMARITH_ERROR_SYNTHESIS;
	if (read == Transfer::done && header.kind == Kind::failed &&
	    (header.value == VELMARITH_ERROR_VOICE || header.value == VELMARITH_ERROR_NO_MEMORY)) {
		status = static_cast<int>(header.value);
	} else if (read == Transfer::stuck) {
		status = VELMARITH_ERROR_TIMED_OUT;
	}
	return status;
}

EngineSpeech Engine::speak(const std::string &text, Output &output, int cancel_fd)
{
	if (text.size() > UINT32_MAX) {
		return EngineSpeech::engine_failed;
	}
	Progress progress(pid_, speech_cpu_base + speech_cpu_per_byte * text.size(), true);
	const std::uint64_t most_samples =
		speech_samples_base + speech_samples_per_byte * text.size();
	std::uint64_t samples_so_far = 0;
	Header request{output.takes_samples_as_they_come() ? Kind::speak : Kind::speak_to_file,
		       static_cast<std::uint32_t>(text.size())};
	// The text goes as it is, uncopied: it may be as large as the host
	// likes. The header goes with it in one call where the socket takes
	// both, so that the engine wakes once for them.
	iovec parts[2] = {{&request, sizeof request},
			  {const_cast<char *>(text.data()), text.size()}};
	msghdr message{};
	message.msg_iov = parts;
	message.msg_iovlen = 2;
	const ssize_t sent = sendmsg(socket_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
	const std::size_t header_sent = std::min(sent > 0 ? std::size_t(sent) : 0, sizeof request);
	const std::size_t text_sent = sent > 0 ? std::size_t(sent) - header_sent : 0;
	Deadline deadline = std::chrono::steady_clock::now() + silence_bound;
	Transfer moved = transfer(socket_, false, reinterpret_cast<char *>(&request) + header_sent,
				  sizeof request - header_sent, cancel_fd, deadline, progress);
	if (moved == Transfer::done) {
		moved = transfer(socket_, false, const_cast<char *>(text.data()) + text_sent,
				 text.size() - text_sent, cancel_fd, deadline, progress);
	}
	// Not cleared first: only what a message brings is read from it.
	const std::unique_ptr<short[]> samples(new short[engine_protocol::max_samples]);
	while (moved == Transfer::done) {
		// Each message, its header and its samples, within the bound.
		deadline = std::chrono::steady_clock::now() + silence_bound;
		Header header{};
		moved = transfer(socket_, true, &header, sizeof header, cancel_fd, deadline,
				 progress);
		if (moved == Transfer::done && header.kind == Kind::done) {
			return header.value == VELMARITH_OK ? EngineSpeech::complete
							    : EngineSpeech::engine_failed;
		}
		// A message of no samples is no progress; more samples than the
		// text can make is an engine that reads on past it.
		if (moved == Transfer::done && (header.kind != Kind::samples || header.value == 0 ||
						header.value > engine_protocol::max_samples ||
						(samples_so_far += header.value) > most_samples)) {
			moved = Transfer::failed;
		}
		if (moved == Transfer::done) {
			moved = transfer(socket_, true, samples.get(), header.value * sizeof(short),
					 cancel_fd, deadline, progress);
		}
		if (moved == Transfer::done && progress.over_cap()) {
			moved = Transfer::stuck;
		}
		if (moved == Transfer::done &&
		    !output.write(samples.get(), header.value, cancel_fd)) {
			return EngineSpeech::output_failed;
		}
	}
	return moved == Transfer::cancelled ? EngineSpeech::cancelled : EngineSpeech::engine_failed;
}

Engine::ChildState Engine::child_state() const
{
	// Asked without reaping it: a host that reaps every child, or ignores
	// SIGCHLD, may have let it go already.
	siginfo_t state{};
	if (pid_ <= 0 ||
	    waitid(P_PID, static_cast<id_t>(pid_), &state, WEXITED | WNOHANG | WNOWAIT) != 0) {
		return ChildState::gone;
	}
	return state.si_pid == 0 ? ChildState::running : ChildState::ended;
}

bool Engine::has_ended() const
{
	return pid_ > 0 && child_state() != ChildState::running;
}

bool Engine::out_of_reach() const
{
	return child_state() == ChildState::running && ::kill(pid_, 0) != 0 && errno == EPERM;
}

bool Engine::kill() const
{
	return child_state() != ChildState::gone && ::kill(pid_, SIGKILL) == 0;
}

void Engine::end()
{
	if (pid_ <= 0) {
		return;
	}
	const bool killed = kill();
	// A host that has changed its user since the engine started may no
	// longer signal it: the socket's end ends it too, as soon as it reads or
	// writes.
	close(socket_);
	reap(pid_, killed ? killed_reap_bound : unkilled_reap_bound);
	pid_ = -1;
	socket_ = -1;
	ready_ = false;
}

void Engine::forget_in_child()
{
	if (pid_ > 0) {
		close(socket_);
	}
	pid_ = -1;
	socket_ = -1;
	ready_ = false;
}
