// SPDX-License-Identifier: MIT
// Whether a silent engine is working or stuck, judged from what was seen of
// it alone (progress.cpp does the looking): its socket's counts, its CPU
// time, its threads and its cgroup freezer, as plain values.
#ifndef SPEECH_LIB_ENGINE_CLIENT_JUDGEMENT_H
#define SPEECH_LIB_ENGINE_CLIENT_JUDGEMENT_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One of the engine's threads, as /proc shows it.
struct ThreadSeen {
	// The state letter of its stat file ('R', 'S', 'D', 'T', ...); '\0'
	// when it could not be read.
	char state = '\0';
	// What its syscall file says: unread, "running", or the call it is in
	// (-1: outside any call, in a fault on a mapped file) and, where the
	// file gives one, that call's first argument.
	enum class Call { unread, running, in_call } call = Call::unread;
	long number = 0;
	bool has_argument = false;
	unsigned long first_argument = 0;
};

// One glance at the engine: its CPU time and its threads.
struct Glance {
	std::chrono::steady_clock::time_point at{};
	// Nanoseconds; -1 when its CPU-time clock cannot be read.
	std::int64_t cpu = -1;
	// Its pidfd said it had ended by the glance's end (what was read of
	// its threads may then be another process's).
	bool ended = false;
	// Its threads were found in /proc: false where that /proc does not
	// show it (another PID namespace's).
	bool visible = false;
	std::vector<ThreadSeen> threads;
	// The bytes the engine sent that wait on the socket for the host.
	std::size_t arrived = 0;
};

// What was seen of the engine when a bound passed with a message unfinished.
struct Look {
	// The socket since the last look (or the message's start): the bytes the
	// host took from the engine and handed to it, and how many of the
	// host's bytes the engine had not read then and now.
	std::size_t engine_sent = 0;
	std::size_t host_sent = 0;
	std::size_t unread_before = 0;
	std::size_t unread = 0;
	// When the host last took or handed bytes (none: never).
	std::optional<std::chrono::steady_clock::time_point> last_move;
	// The host still has bytes of a message to hand over.
	bool host_sending = false;
	// The bytes of the engine's message the host still reads (0: none).
	std::size_t awaited = 0;
	// The most CPU time the earlier looks (or the start) saw, and the most
	// it may reach, in nanoseconds.
	std::int64_t cpu_before = -1;
	std::int64_t cap = 0;
	// Its cgroup freezers: the state of the v1 freezer it is in ("" where
	// none), and whether its v2 group's cgroup.events says "frozen 1".
	std::string v1_freezer;
	bool v2_frozen = false;
	// The first at the bound's passing, then one each glance_interval.
	std::vector<Glance> glances;
};

enum class Verdict { working, storage, stuck, frozen };

// The most glances a look takes, and the time between two: a thread may
// sleep a moment as it works, or as it waits for another.
const int most_glances = 5;
const std::chrono::milliseconds glance_interval(20);

// The verdict on the last of `history`, the looks at one engine in the
// order taken (those before the last settle when storage began); none while
// that look's glances settle nothing and another may.
std::optional<Verdict> judge(const std::vector<Look> &history);

#endif
