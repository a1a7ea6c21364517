// SPDX-License-Identifier: MIT
// What is seen of a silent engine each time a bound passes with a message
// unfinished, and so whether it is working or stuck.
#ifndef SPEECH_LIB_ENGINE_CLIENT_PROGRESS_H
#define SPEECH_LIB_ENGINE_CLIENT_PROGRESS_H

#include "../engine_client.h"
#include "judgement.h"

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

// How long one message from the engine (its header and samples) may take
// before the engine's progress is looked at: eSpeak NG hands over a block
// every few milliseconds, so only an engine that is stuck, or starved of CPU
// time, is this slow. A starved one is given another bound for as long as it
// is working (see Progress).
const std::chrono::milliseconds silence_bound(2000);

// Whether the engine is still working when a bound has passed with a message
// unfinished, judged (judgement.h) from what is seen of it here: the bytes
// the host moved on its socket, its CPU time, its threads and its cgroup
// freezer in /proc. It is found in /proc through its pidfd, by the number
// that /proc's own PID namespace gives it; where that /proc does not show
// it, it is judged by its socket, its CPU time and its pidfd alone. Its CPU
// time is read from its CPU-time clock, which any process may read, whatever
// users the two run as.
class Progress {
public:
	// Counts the engine's CPU time from now, or from its start.
	Progress(pid_t engine, int pidfd, int socket, std::chrono::nanoseconds cap, bool from_now);

	// Bytes the host moved on the socket.
	void received(std::size_t bytes);
	void sent(std::size_t bytes);

	// Whether the engine has used more CPU time than its cap allows.
	bool over_cap() const { return cpu_time() > cap_at_; }

	// `host_sending`: the host still has bytes of a message to hand over;
	// `awaited`: the bytes of the engine's message it still reads.
	bool working(bool host_sending, std::size_t awaited);

private:
	// Nanoseconds; -1 when the engine cannot be read (it has been reaped).
	std::int64_t cpu_time() const;

	// A glance at the engine's threads, found in /proc as `number` (none
	// where that is not above 0).
	Glance glance(pid_t number) const;

	int pidfd_;
	int socket_;
	std::size_t unread_;
	std::size_t sent_ = 0;
	std::size_t engine_moved_ = 0;
	std::optional<Deadline> last_move_;
	clockid_t clock_{};
	bool has_clock_ = false;
	std::int64_t last_cpu_ = -1;
	std::int64_t cap_at_ = 0;
	// The looks the next verdict depends on: the first that saw the engine
	// wait for storage since it last worked, if any, and no other.
	std::vector<Look> history_;
};

#endif
