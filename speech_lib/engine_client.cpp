// SPDX-License-Identifier: MIT
#include "engine_client.h"

#include "protocol.h"
#include "velmarith_espeak.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using engine_protocol::Header;
using engine_protocol::Kind;

// How long the engine may be silent while a speech waits for it: eSpeak NG
// hands over a block every few milliseconds, so only an engine that is stuck
// stays silent this long.
const std::chrono::milliseconds silence_bound(2000);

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

enum class Transfer { done, cancelled, failed };

// Reads or writes exactly `size` bytes on `socket`, each wait for it at most
// `bound`.
Transfer transfer(int socket, bool reading, void *data, std::size_t size, int cancel_fd,
		  std::chrono::milliseconds bound)
{
	auto *at = static_cast<char *>(data);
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
		const int ready = wait_for(socket, reading ? POLLIN : POLLOUT, cancel_fd,
					   std::chrono::steady_clock::now() + bound);
		if (ready <= 0) {
			return ready == 0 ? Transfer::cancelled : Transfer::failed;
		}
	}
	return Transfer::done;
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
	const auto left = std::max(std::chrono::milliseconds(0),
				   std::chrono::ceil<std::chrono::milliseconds>(
					   deadline - std::chrono::steady_clock::now()));
	const Transfer read = transfer(socket_, true, &header, sizeof header, cancel_fd, left);
	if (read == Transfer::done && header.kind == Kind::ready) {
		ready_ = true;
		return VELMARITH_OK;
	}
	int status = VELMARITH_ERROR_SYNTHESIS;
	if (read == Transfer::done && header.kind == Kind::failed &&
	    (header.value == VELMARITH_ERROR_VOICE || header.value == VELMARITH_ERROR_NO_MEMORY)) {
		status = static_cast<int>(header.value);
	} else if (read == Transfer::failed && std::chrono::steady_clock::now() >= deadline) {
		status = VELMARITH_ERROR_TIMED_OUT;
	}
	return status;
}

EngineSpeech Engine::speak(const std::string &text, Output &output, int cancel_fd)
{
	if (text.size() > UINT32_MAX) {
		return EngineSpeech::engine_failed;
	}
	const Header request{Kind::speak, static_cast<std::uint32_t>(text.size())};
	std::string message(sizeof request, '\0');
	std::memcpy(message.data(), &request, sizeof request);
	message += text;
	Transfer moved =
		transfer(socket_, false, message.data(), message.size(), cancel_fd, silence_bound);
	std::vector<short> samples(engine_protocol::max_samples);
	while (moved == Transfer::done) {
		Header header{};
		moved = transfer(socket_, true, &header, sizeof header, cancel_fd, silence_bound);
		if (moved == Transfer::done && header.kind == Kind::done) {
			return header.value == VELMARITH_OK ? EngineSpeech::complete
							    : EngineSpeech::engine_failed;
		}
		if (moved == Transfer::done &&
		    (header.kind != Kind::samples || header.value > engine_protocol::max_samples)) {
			moved = Transfer::failed;
		}
		if (moved == Transfer::done) {
			moved = transfer(socket_, true, samples.data(),
					 header.value * sizeof(short), cancel_fd, silence_bound);
		}
		if (moved == Transfer::done &&
		    !output.write(samples.data(), header.value, cancel_fd)) {
			return EngineSpeech::output_failed;
		}
	}
	return moved == Transfer::cancelled ? EngineSpeech::cancelled : EngineSpeech::engine_failed;
}

bool Engine::has_ended() const
{
	siginfo_t state{};
	return pid_ > 0 &&
	       (waitid(P_PID, static_cast<id_t>(pid_), &state, WEXITED | WNOHANG | WNOWAIT) != 0 ||
		state.si_pid != 0);
}

void Engine::kill() const
{
	// Only while the engine is still this process's child, alive or not
	// yet reaped, is its pid sure to be its own: a host that reaps every
	// child, or ignores SIGCHLD, may have let it go.
	siginfo_t state{};
	if (pid_ > 0 &&
	    waitid(P_PID, static_cast<id_t>(pid_), &state, WEXITED | WNOHANG | WNOWAIT) == 0) {
		::kill(pid_, SIGKILL);
	}
}

void Engine::end()
{
	if (pid_ <= 0) {
		return;
	}
	kill();
	// Reaped here, unless the host reaps its children itself or ignores
	// SIGCHLD: then this returns once it has gone.
	while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
	}
	close(socket_);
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
