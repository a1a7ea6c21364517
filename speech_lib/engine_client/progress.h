// SPDX-License-Identifier: MIT
// Whether a silent engine is working or stuck, judged each time a bound
// passes with a message unfinished.
#ifndef SPEECH_LIB_ENGINE_CLIENT_PROGRESS_H
#define SPEECH_LIB_ENGINE_CLIENT_PROGRESS_H

#include "../engine_client.h"

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

// How long one message from the engine (its header and samples) may take
// before the engine's progress is looked at: eSpeak NG hands over a block
// every few milliseconds, so only an engine that is stuck, or starved of CPU
// time, is this slow. A starved one is given another bound for as long as it
// is working (see Progress).
const std::chrono::milliseconds silence_bound(2000);

// Whether the process behind `pidfd` has ended (or gone), waiting for that at
// most `wait`.
bool ended_within(int pidfd, std::chrono::milliseconds wait);

// Whether the engine is still working when a bound has passed with a message
// unfinished. Working: it took or sent bytes on its socket lately (the host's
// sends count once the engine has read them), or used 1% of a CPU while it
// is looked at, or one of its threads runs (even where the CPU time a quota
// allows is spent, and so stands still), or waits for storage (for up to
// storage_bound on end), or waits for the rest of a text the host is still
// sending. Stuck: it is asleep on nothing the host or storage owes it,
// stopped, frozen, or has used more CPU time than its cap. Its CPU time is
// read from its CPU-time clock, which any process may read, whatever users
// the two run as; where /proc cannot tell what its threads do, CPU time that
// went on says it works.
class Progress {
public:
	// Counts the engine's CPU time from now, or from its start.
	Progress(pid_t engine, int pidfd, int socket, std::chrono::nanoseconds cap, bool from_now);

	// Bytes the host moved on the socket.
	void received(std::size_t bytes);
	void sent(std::size_t bytes);

	// Whether the engine has used more CPU time than its cap allows.
	bool over_cap() const { return cpu_time() > cap_at_; }

	// `host_sending`: the host still has bytes of a message to hand over.
	bool working(bool host_sending);

private:
	enum class Seen { working, storage, stopped, asleep, unknown };

	// Nanoseconds; -1 when the engine cannot be read (it has been reaped).
	std::int64_t cpu_time() const;

	Seen look_at_threads(bool host_sending) const;

	// The bytes the host sent that the engine has not read yet (counted with
	// the kernel's overhead, which only makes what it read seem less).
	std::size_t unread() const;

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

#endif
