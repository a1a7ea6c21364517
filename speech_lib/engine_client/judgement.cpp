// SPDX-License-Identifier: MIT
#include "judgement.h"

#include "protocol.h"

#include <sys/syscall.h>

#include <algorithm>

namespace {

using Clock = std::chrono::steady_clock;

// How long the engine may wait for storage that does not answer: a paused or
// slow file system (a network one, say) gets that long, one that has gone is
// judged stuck.
const std::chrono::seconds storage_bound(30);
// The bytes an engine moves on its socket within a bound, the last of them in
// its second half, that say it is working: a healthy one, even at a throttled
// machine's pace, moves tens of kilobytes; one that trickles a byte at a time,
// or fell silent after its last bytes, is judged by what its threads do.
const std::size_t progress_bytes = 1024;
const std::chrono::milliseconds last_move_within(1000);

// The system calls that wait for storage (closing a file flushes it, and the
// engine's start closes the host's files), and those that read: a thread
// asleep in one of the latter waits for storage, unless it reads the socket.
// The older calls are only on some architectures, and the 32-bit ones have
// their own for large files and offsets.
bool waits_for_storage(long call)
{
	switch (call) {
#ifdef SYS_open
	case SYS_open:
#endif
#ifdef SYS_stat
	case SYS_stat:
#endif
#ifdef SYS_lstat
	case SYS_lstat:
#endif
#ifdef SYS_access
	case SYS_access:
#endif
#ifdef SYS_readlink
	case SYS_readlink:
#endif
#ifdef SYS_newfstatat
	case SYS_newfstatat:
#endif
#ifdef SYS_mmap
	case SYS_mmap:
#endif
#ifdef SYS_mmap2
	case SYS_mmap2:
#endif
#ifdef SYS_stat64
	case SYS_stat64:
#endif
#ifdef SYS_lstat64
	case SYS_lstat64:
#endif
#ifdef SYS_fstat64
	case SYS_fstat64:
#endif
#ifdef SYS_fstatat64
	case SYS_fstatat64:
#endif
#ifdef SYS_fstat
	case SYS_fstat:
#endif
	case SYS_openat:
	case SYS_openat2:
	case SYS_statx:
	case SYS_faccessat:
	case SYS_faccessat2:
	case SYS_getdents64:
	case SYS_readlinkat:
	case SYS_close:
	case SYS_close_range:
	case SYS_execve:
	case SYS_fsync:
	case SYS_fdatasync:
		return true;
	default:
		return false;
	}
}

bool reads(long call)
{
	return call == SYS_read || call == SYS_pread64 || call == SYS_readv || call == SYS_preadv ||
	       call == SYS_preadv2;
}

// What one of the engine's threads is doing.
enum class Activity { running, storage, reading_socket, asleep, stopped, unknown };

Activity activity_of(const ThreadSeen &thread)
{
	switch (thread.state) {
	case '\0':
		return Activity::unknown;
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
	// Asleep: on what, the call it sleeps in tells.
	switch (thread.call) {
	case ThreadSeen::Call::unread:
		return Activity::unknown;
	case ThreadSeen::Call::running:
		return Activity::running;
	case ThreadSeen::Call::in_call:
		break;
	}
	if (thread.number == -1) {
		return Activity::storage;
	}
	if (reads(thread.number) && thread.has_argument) {
		return thread.first_argument == engine_protocol::socket_descriptor
			       ? Activity::reading_socket
			       : Activity::storage;
	}
	return waits_for_storage(thread.number) ? Activity::storage : Activity::asleep;
}

// What the engine's threads say at one glance, taken together.
enum class Seen { working, storage, stopped, asleep, unknown };

Seen seen_in(const Glance &glance, bool host_sending)
{
	if (!glance.visible) {
		return Seen::unknown;
	}
	Seen seen = Seen::asleep;
	for (const ThreadSeen &thread : glance.threads) {
		const Activity activity = activity_of(thread);
		if (activity == Activity::stopped) {
			return Seen::stopped;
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
	return seen;
}

bool frozen(const Look &look)
{
	return look.v1_freezer == "FROZEN" || look.v1_freezer == "FREEZING" || look.v2_frozen;
}

// Later than any clock tells: the engine has not waited for storage since it
// last worked.
const Clock::time_point never = Clock::time_point::max();

// The verdict on `look`, where the engine has waited for storage since
// `storage_since` (or never).
std::optional<Verdict> judge_look(const Look &look, Clock::time_point &storage_since)
{
	if (look.glances.empty()) {
		return std::nullopt;
	}
	// The rest of its message lies whole on the socket, sent as it was
	// looked at: it waits, asleep, for the host, which a host slow itself
	// (throttled with it) may take a while to see.
	if (look.awaited > 0 && look.glances.back().arrived >= look.awaited) {
		return Verdict::working;
	}
	const Glance &first = look.glances.front();
	if (first.cpu > look.cap) {
		return Verdict::stuck;
	}
	if (frozen(look)) {
		return Verdict::frozen;
	}
	// What the host handed over counts as far as the engine has read it.
	const std::size_t growth = look.unread - std::min(look.unread, look.unread_before);
	const std::size_t moved =
		look.engine_sent + look.host_sent - std::min(look.host_sent, growth);
	if (moved >= progress_bytes && look.last_move &&
	    first.at - *look.last_move < last_move_within) {
		return Verdict::working;
	}
	// One that works in bursts, asleep between them, uses at least 1% of a
	// CPU while it is looked at.
	const bool cpu_went_on = first.cpu > look.cpu_before;
	for (std::size_t at = 0; at < look.glances.size(); ++at) {
		const Glance &glance = look.glances[at];
		if (glance.ended) {
			return Verdict::stuck;
		}
		if (at > 0 && (glance.cpu - first.cpu) * 100 >=
				      std::chrono::duration_cast<std::chrono::nanoseconds>(
					      glance.at - first.at)
					      .count()) {
			return Verdict::working;
		}
		const Seen seen = seen_in(glance, look.host_sending);
		if (seen == Seen::stopped) {
			return Verdict::stuck;
		}
		if (seen == Seen::storage) {
			storage_since = std::min(storage_since, glance.at);
			return glance.at - storage_since < storage_bound ? Verdict::storage
									 : Verdict::stuck;
		}
		if (seen == Seen::working || (seen == Seen::unknown && cpu_went_on)) {
			return Verdict::working;
		}
	}
	return look.glances.size() < std::size_t(most_glances)
		       ? std::nullopt
		       : std::optional<Verdict>(Verdict::stuck);
}

} // namespace

std::optional<Verdict> judge(const std::vector<Look> &history)
{
	Clock::time_point storage_since = never;
	std::optional<Verdict> verdict;
	for (const Look &look : history) {
		verdict = judge_look(look, storage_since);
		if (verdict == Verdict::working) {
			storage_since = never;
		}
	}
	return verdict;
}
