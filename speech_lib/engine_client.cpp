// SPDX-License-Identifier: MIT
#include "engine_client.h"

#include "bounded_call.h"
#include "protocol.h"
#include "resources.h"
#include "velmarith_espeak.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
#include <vector>

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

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
// How long a bound's look at a silent engine accepts storage that does not
// answer: a paused or slow file system (a network one, say) gets that long,
// one that has gone is judged stuck.
const std::chrono::seconds storage_bound(30);
// The bytes an engine moves on its socket within a bound, the last of them in
// its second half, that say it is working: a healthy one, even at a throttled
// machine's pace, moves tens of kilobytes; one that trickles a byte at a time,
// or fell silent after its last bytes, is judged by what its threads do.
const std::size_t progress_bytes = 1024;
// How long ending an engine waits for it to go before a thread of the
// library's reaps it: a killed engine is gone in a few hundred microseconds;
// one that a host that changed its user may no longer signal goes once it
// sees its socket's end; a frozen one not until it is thawed.
const std::chrono::milliseconds reap_wait(20);

// What the engine's process does between its start and the engine program:
// everything it needs is made before, as it runs in a copy of the host's
// memory, on a stack of its own, where another thread of the host may have
// held any lock. It only makes system calls, straight to the kernel, so that
// no library (a sanitizer's interceptors included) runs in it.
struct EngineStart {
	const char *program;
	char *const *arguments;
	char *const *environment;
	int engine_end;
};

// The kernel's own sigaction, which `rt_sigaction` takes.
struct KernelSigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	std::uint64_t mask;
};

// The engine's descriptors: its socket at 3, /dev/null for the standard
// streams (whatever the host did with its own 0-2), and nothing else. Every
// signal at its default and none blocked, whatever the host set; a session of
// its own, so that a terminal's signals for the host (^C) leave the engine
// alone.
__attribute__((no_sanitize("address", "thread", "undefined"))) int
become_engine(void *argument)
{
	const EngineStart &start = *static_cast<const EngineStart *>(argument);
	const KernelSigaction default_action = {};
	for (long signal_number = 1; signal_number < NSIG; ++signal_number) {
		(void)syscall(SYS_rt_sigaction, signal_number, &default_action, nullptr,
			      sizeof default_action.mask);
	}
	const long null_in = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDONLY);
	const long null_out = syscall(SYS_openat, AT_FDCWD, "/dev/null", O_WRONLY);
	const std::uint64_t none = 0;
	if (null_in < 0 || null_out < 0 || syscall(SYS_setsid) < 0 ||
	    syscall(SYS_dup3, start.engine_end, engine_protocol::socket_descriptor, 0) < 0 ||
	    (null_in != 0 && syscall(SYS_dup3, null_in, 0, 0) < 0) ||
	    (null_out != 1 && syscall(SYS_dup3, null_out, 1, 0) < 0) ||
	    syscall(SYS_dup3, 1, 2, 0) < 0 ||
	    syscall(SYS_close_range, engine_protocol::socket_descriptor + 1, ~0U, 0) < 0 ||
	    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) < 0) {
		syscall(SYS_exit_group, 127);
	}
	syscall(SYS_execve, start.program, start.arguments, start.environment);
	syscall(SYS_exit_group, 127);
	return 127;
}

// Starts the engine's process and returns its pidfd, taken by the kernel as
// the process is made, so that no reaper of the host can come between, and
// its number in `pid` (-1 and errno when it cannot be started).
int spawn_engine(const EngineStart &start, pid_t &pid)
{
	// As much stack as the few calls above take, and more.
	const std::size_t stack_size = std::size_t(64) << 10;
	std::vector<char> stack;
	try {
		stack.resize(stack_size);
	} catch (const std::bad_alloc &) {
		errno = ENOMEM;
		return -1;
	}
	// No handler of the host's may run in the new process before it has
	// set every signal to its default.
	sigset_t all;
	sigset_t callers;
	sigfillset(&all);
	pthread_sigmask(SIG_SETMASK, &all, &callers);
	int pidfd = -1;
	// Not CLONE_VFORK: closing the host's descriptors in the new process
	// may wait for a file system that does not answer (a FUSE one flushes
	// each file as it is closed), which the host's thread, holding the
	// library's lock, must not wait for. Such an engine is seen waiting for
	// storage.
	pid = clone(become_engine, stack.data() + stack.size(), CLONE_PIDFD | SIGCHLD,
		    const_cast<EngineStart *>(&start), &pidfd);
	const int error = errno;
	pthread_sigmask(SIG_SETMASK, &callers, nullptr);
	errno = error;
	return pid < 0 ? -1 : pidfd;
}

// The engine's environment: only where eSpeak NG's data is, when the host
// names it.
std::vector<std::string> engine_environment()
{
	std::vector<std::string> environment;
	// Not taken from a setuid or setgid host's caller, whose data would be
	// loaded with the host's privileges.
	const char *data_path = secure_getenv("ESPEAK_DATA_PATH");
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

// Whether the process behind `pidfd` has ended (or gone), waiting for that at
// most `wait`.
bool ended_within(int pidfd, std::chrono::milliseconds wait)
{
	pollfd watched = {pidfd, POLLIN, 0};
	const Deadline deadline = std::chrono::steady_clock::now() + wait;
	for (;;) {
		const auto left = std::chrono::ceil<std::chrono::milliseconds>(
			deadline - std::chrono::steady_clock::now());
		const int ready = poll(&watched, 1, static_cast<int>(std::max<long long>(
							    0, std::min<long long>(left.count(), INT_MAX))));
		if (ready >= 0 || errno != EINTR) {
			return ready > 0;
		}
	}
}

// The system calls that wait for storage (closing a file flushes it, and the
// engine's start closes the host's files), and those that read: a thread
// asleep in one of the latter waits for storage, unless it reads the socket.
bool waits_for_storage(long call)
{
	switch (call) {
	case SYS_open:
	case SYS_openat:
	case SYS_openat2:
	case SYS_stat:
	case SYS_lstat:
	case SYS_newfstatat:
	case SYS_statx:
	case SYS_access:
	case SYS_faccessat:
	case SYS_faccessat2:
	case SYS_getdents64:
	case SYS_readlink:
	case SYS_readlinkat:
	case SYS_close:
	case SYS_close_range:
	case SYS_execve:
	case SYS_fstat:
	case SYS_mmap:
	case SYS_fsync:
	case SYS_fdatasync:
		return true;
	default:
		return false;
	}
}

bool reads(long call)
{
	return call == SYS_read || call == SYS_pread64 || call == SYS_readv ||
	       call == SYS_preadv || call == SYS_preadv2;
}

// What one of the engine's threads is doing, from /proc.
enum class Activity { running, storage, reading_socket, asleep, stopped, unknown };

Activity activity_of(const std::string &task)
{
	std::ifstream stat(task + "/stat");
	std::string line;
	// The state follows the program's name, which may hold anything but
	// ends at the line's last parenthesis.
	const std::string::size_type name_end =
		std::getline(stat, line) ? line.rfind(')') : std::string::npos;
	if (name_end == std::string::npos || name_end + 2 >= line.size()) {
		return Activity::unknown;
	}
	switch (line[name_end + 2]) {
	case 'R':
		return Activity::running;
	case 'D':
		return Activity::storage;
	case 'T':
	case 't':
		return Activity::stopped;
	case 'S':
		break;
	default:
		return Activity::asleep;
	}
	// Asleep: on what, the call it sleeps in tells ("-1": outside any call,
	// in a fault on a mapped file).
	std::ifstream syscall(task + "/syscall");
	long call = 0;
	long first_argument = 0;
	std::string word;
	if (!(syscall >> word)) {
		return Activity::unknown;
	}
	if (word == "running") {
		return Activity::running;
	}
	call = std::strtol(word.c_str(), nullptr, 10);
	if (call == -1) {
		return Activity::storage;
	}
	if (reads(call) && syscall >> word) {
		first_argument = std::strtol(word.c_str(), nullptr, 16);
		return first_argument == engine_protocol::socket_descriptor ? Activity::reading_socket
									     : Activity::storage;
	}
	return waits_for_storage(call) ? Activity::storage : Activity::asleep;
}

// Whether the cgroup freezer holds `engine`, in either hierarchy.
bool frozen(pid_t engine)
{
	std::ifstream groups("/proc/" + std::to_string(engine) + "/cgroup");
	for (std::string line; std::getline(groups, line);) {
		const std::string::size_type first = line.find(':');
		const std::string::size_type second = line.find(':', first + 1);
		if (first == std::string::npos || second == std::string::npos) {
			continue;
		}
		const std::string controllers = line.substr(first + 1, second - first - 1);
		const std::string path = line.substr(second + 1);
		std::string state;
		if (controllers == "freezer") {
			std::ifstream("/sys/fs/cgroup/freezer" + path + "/freezer.state") >> state;
			if (state == "FROZEN" || state == "FREEZING") {
				return true;
			}
		} else if (controllers.empty()) {
			for (const char *root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
				std::ifstream events(root + path + "/cgroup.events");
				for (std::string field; events >> field;) {
					if (field == "frozen" && events >> state && state == "1") {
						return true;
					}
				}
			}
		}
	}
	return false;
}

// Whether the engine is still working when a bound has passed with a message
// unfinished. Working: it took or sent bytes on its socket lately (the host's
// sends count once the engine has read them), or one of its threads
// runs (even where the CPU time a quota allows is spent, and so stands
// still), or waits for storage (for up to storage_bound on end), or waits
// for the rest of a text the host is still sending. Stuck: it is asleep on
// nothing the host or storage owes it, stopped, frozen, or has used more CPU
// time than its cap. Its CPU time is read from its CPU-time clock, which any
// process may read, whatever users the two run as; where /proc cannot tell
// what its threads do, CPU time that went on says it works.
class Progress {
public:
	// Counts the engine's CPU time from now, or from its start.
	Progress(pid_t engine, int pidfd, int socket, std::chrono::nanoseconds cap, bool from_now)
	    : engine_(engine), pidfd_(pidfd), socket_(socket), unread_(unread())
	{
		has_clock_ = clock_getcpuclockid(engine, &clock_) == 0;
		const std::int64_t now = cpu_time();
		last_cpu_ = now;
		cap_at_ = (from_now && now > 0 ? now : 0) + cap.count();
	}

	// Bytes the host moved on the socket.
	void received(std::size_t bytes)
	{
		engine_moved_ += bytes;
		last_move_ = std::chrono::steady_clock::now();
	}
	void sent(std::size_t bytes)
	{
		sent_ += bytes;
		last_move_ = std::chrono::steady_clock::now();
	}

	// Whether the engine has used more CPU time than its cap allows.
	bool over_cap() const { return cpu_time() > cap_at_; }

	// `host_sending`: the host still has bytes of a message to hand over.
	bool working(bool host_sending)
	{
		const std::int64_t cpu = cpu_time();
		const bool cpu_went_on = cpu > last_cpu_;
		last_cpu_ = std::max(last_cpu_, cpu);
		// What the host sent counts as far as the engine has read it.
		const std::size_t now_unread = unread();
		engine_moved_ += sent_ - std::min(sent_, now_unread - std::min(now_unread, unread_));
		unread_ = now_unread;
		sent_ = 0;
		const bool bytes_moved =
			engine_moved_ >= progress_bytes &&
			std::chrono::steady_clock::now() - last_move_ < silence_bound / 2;
		engine_moved_ = 0;
		if (cpu > cap_at_ || frozen(engine_)) {
			return false;
		}
		if (bytes_moved) {
			return true;
		}
		// A thread may sleep a moment as it works, as it waits for
		// another: a few looks before it is judged.
		for (int look = 0; look < 5; ++look) {
			if (look > 0 && ended_within(pidfd_, std::chrono::milliseconds(20))) {
				return false;
			}
			const Seen seen = look_at_threads(host_sending);
			if (seen == Seen::stopped) {
				return false;
			}
			if (seen == Seen::storage) {
				const auto now = std::chrono::steady_clock::now();
				if (!in_storage_) {
					in_storage_ = true;
					storage_since_ = now;
				}
				return now - storage_since_ < storage_bound;
			}
			if (seen == Seen::working || (seen == Seen::unknown && cpu_went_on)) {
				in_storage_ = false;
				return true;
			}
		}
		return false;
	}

private:
	enum class Seen { working, storage, stopped, asleep, unknown };

	// Nanoseconds; -1 when the engine cannot be read (it has been reaped).
	std::int64_t cpu_time() const
	{
		timespec time{};
		if (!has_clock_ || clock_gettime(clock_, &time) != 0) {
			return -1;
		}
		return std::int64_t(time.tv_sec) * 1000000000 + time.tv_nsec;
	}

	Seen look_at_threads(bool host_sending) const
	{
		const std::string tasks = "/proc/" + std::to_string(engine_) + "/task";
		DIR *const folder = opendir(tasks.c_str());
		if (folder == nullptr) {
			return Seen::unknown;
		}
		Seen seen = Seen::asleep;
		bool any = false;
		while (const dirent *task = readdir(folder)) {
			if (task->d_name[0] == '.') {
				continue;
			}
			any = true;
			const Activity activity = activity_of(tasks + "/" + task->d_name);
			if (activity == Activity::stopped) {
				seen = Seen::stopped;
				break;
			}
			if (activity == Activity::running ||
			    (activity == Activity::reading_socket && host_sending)) {
				seen = Seen::working;
			} else if (activity == Activity::storage && seen != Seen::working) {
				seen = Seen::storage;
			} else if (activity == Activity::unknown && seen == Seen::asleep) {
				seen = Seen::unknown;
			}
		}
		closedir(folder);
		// The number may have gone to another process meanwhile: what was
		// read is the engine's only while it has not ended.
		if (!any || ended_within(pidfd_, std::chrono::milliseconds(0))) {
			return Seen::asleep;
		}
		return seen;
	}

	// The bytes the host sent that the engine has not read yet (counted with
	// the kernel's overhead, which only makes what it read seem less).
	std::size_t unread() const
	{
		int bytes = 0;
		return ioctl(socket_, SIOCOUTQ, &bytes) == 0 && bytes > 0 ? std::size_t(bytes) : 0;
	}

	pid_t engine_;
	int pidfd_;
	int socket_;
	std::size_t unread_;
	std::size_t sent_ = 0;
	std::size_t engine_moved_ = 0;
	Deadline last_move_{};
	clockid_t clock_{};
	bool has_clock_ = false;
	std::int64_t last_cpu_ = -1;
	std::int64_t cap_at_ = 0;
	bool in_storage_ = false;
	Deadline storage_since_{};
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
			if (reading) {
				progress.received(static_cast<std::size_t>(moved));
			} else {
				progress.sent(static_cast<std::size_t>(moved));
			}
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
			// The socket may have become ready as the bound passed.
			pollfd socket_ready = {socket, direction, 0};
			if (poll(&socket_ready, 1, 0) > 0) {
				continue;
			}
			if (!progress.working(!reading)) {
				return Transfer::stuck;
			}
			deadline = std::chrono::steady_clock::now() + silence_bound;
		}
	}
	return Transfer::done;
}

void *reap_when_ended(void *argument)
{
	const std::unique_ptr<int> held(static_cast<int *>(argument));
	const int pidfd = *held;
	siginfo_t ended{};
	while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &ended, WEXITED) != 0 && errno == EINTR) {
	}
	close(pidfd);
	return nullptr;
}

// Reaps the engine behind `pidfd`, which has been told to end, waiting for it
// at most `wait`; one that takes longer is left to a thread of its own,
// which takes over the descriptor. One the host has reaped already is let
// go.
void reap(int pidfd, std::chrono::milliseconds wait)
{
	if (ended_within(pidfd, wait)) {
		siginfo_t ended{};
		(void)waitid(P_PIDFD, static_cast<id_t>(pidfd), &ended, WEXITED | WNOHANG);
		close(pidfd);
		return;
	}
	std::unique_ptr<int> for_thread(new (std::nothrow) int(pidfd));
	pthread_t reaper;
	if (for_thread && start_quiet_thread(&reaper, reap_when_ended, for_thread.get()) == 0) {
		(void)for_thread.release(); // the thread's now
		pthread_detach(reaper);
		return;
	}
	// No thread to wait with: the host reaps it, or init once the host ends.
	close(pidfd);
}

// Whether the kernel hands out pidfds that can be waited on (Linux 5.4):
// without them, no engine is started, as the library would know it only by
// a number that can come to name another process.
bool pidfds_work()
{
	static const bool work = [] {
		const int self = pidfd_open(getpid(), 0);
		if (self < 0) {
			return false;
		}
		siginfo_t state{};
		// This process is not its own child: ECHILD where P_PIDFD is known.
		const bool waitable = waitid(P_PIDFD, static_cast<id_t>(self), &state,
					     WEXITED | WNOHANG) != 0 &&
				      errno == ECHILD;
		close(self);
		return waitable;
	}();
	return work;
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
      pid_(std::exchange(other.pid_, -1)), pidfd_(std::exchange(other.pidfd_, -1))
{
}

int Engine::start(const std::string &program)
{
	if (program.empty() || !pidfds_work()) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	int ends[2];
	if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
		return out_of_resources(errno) ? VELMARITH_ERROR_NO_MEMORY : VELMARITH_ERROR_SYNTHESIS;
	}
	// The engine's end above 3, so that moving it to 3 in the engine is a
	// real copy, which drops close-on-exec.
	const int engine_end =
		fcntl(ends[1], F_DUPFD_CLOEXEC, engine_protocol::socket_descriptor + 1);
	int error = errno;
	close(ends[1]);
	int pidfd = -1;
	pid_t pid = -1;
	if (engine_end >= 0) {
		std::vector<std::string> environment = engine_environment();
		std::vector<char *> environment_pointers;
		environment_pointers.reserve(environment.size() + 1);
		for (std::string &variable : environment) {
			environment_pointers.push_back(variable.data());
		}
		environment_pointers.push_back(nullptr);
		std::string name = "velmarith-engine";
		char *const arguments[] = {name.data(), nullptr};
		const EngineStart start = {program.c_str(), arguments,
					   environment_pointers.data(), engine_end};
		pidfd = spawn_engine(start, pid);
		error = errno;
		close(engine_end);
	}
	if (pidfd < 0) {
		close(ends[0]);
		return out_of_resources(error) ? VELMARITH_ERROR_NO_MEMORY : VELMARITH_ERROR_SYNTHESIS;
	}
	pidfd_ = pidfd;
	pid_ = pid;
	socket_ = ends[0];
	return VELMARITH_OK;
}

int Engine::await_ready(Deadline deadline, int cancel_fd)
{
	if (ready_) {
		return VELMARITH_OK;
	}
	Header header{};
	// Read even once the deadline has passed: the engine may have been
	// ready for a while.
	Progress progress(pid_, pidfd_, socket_, load_cpu_cap, false);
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
	Progress progress(pid_, pidfd_, socket_, speech_cpu_base + speech_cpu_per_byte * text.size(),
			  true);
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

bool Engine::has_ended() const
{
	return pidfd_ >= 0 && ended_within(pidfd_, std::chrono::milliseconds(0));
}

bool Engine::out_of_reach() const
{
	return pidfd_ >= 0 && pidfd_send_signal(pidfd_, 0, nullptr, 0) != 0 && errno == EPERM;
}

bool Engine::kill() const
{
	return pidfd_ >= 0 && pidfd_send_signal(pidfd_, SIGKILL, nullptr, 0) == 0;
}

void Engine::end()
{
	end(std::chrono::steady_clock::now() + reap_wait);
}

void Engine::end(Deadline by)
{
	if (pidfd_ < 0) {
		return;
	}
	(void)kill();
	// A host that has changed its user since the engine started may no
	// longer signal it: the socket's end ends it too, as soon as it reads or
	// writes.
	close(socket_);
	reap(pidfd_, std::clamp(std::chrono::ceil<std::chrono::milliseconds>(
					by - std::chrono::steady_clock::now()),
				std::chrono::milliseconds(0), reap_wait));
	pid_ = -1;
	pidfd_ = -1;
	socket_ = -1;
	ready_ = false;
}

void Engine::forget_in_child()
{
	if (pidfd_ >= 0) {
		close(socket_);
		close(pidfd_);
	}
	pid_ = -1;
	pidfd_ = -1;
	socket_ = -1;
	ready_ = false;
}
