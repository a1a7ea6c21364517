// SPDX-License-Identifier: MIT
// The judgement on a silent engine, from what was seen of it: one row per
// rule of docs/engine.md's list, at its edges, with no process at all. Each
// row's look differs from a stuck engine's (or a working one's) in what its
// rule reads alone.

#include "judgement.h"

#include <sys/syscall.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const Clock::time_point start{1h};
const std::int64_t cpu_so_far = 5'000'000;
const std::int64_t cap = 10'000'000'000;
const int socket_descriptor = 3;
const int file_descriptor = 4;

ThreadSeen in_state(char state)
{
	ThreadSeen thread;
	thread.state = state;
	thread.call = ThreadSeen::Call::running;
	return thread;
}

// Asleep in `call`, with its first argument where `argument` is not negative.
ThreadSeen asleep_in(long call, long argument = -1)
{
	ThreadSeen thread;
	thread.state = 'S';
	thread.call = ThreadSeen::Call::in_call;
	thread.number = call;
	thread.has_argument = argument >= 0;
	thread.first_argument = static_cast<unsigned long>(argument);
	return thread;
}

ThreadSeen changed_thread(ThreadSeen thread, ThreadSeen::Call call)
{
	thread.call = call;
	return thread;
}

// Asleep on nothing the host or storage owes it.
ThreadSeen idle()
{
	return asleep_in(SYS_clock_nanosleep, 0);
}

// A look `at` after the start, of `glances` glances, at an engine that moved
// no bytes and used no CPU time since the last look, with `threads`: stuck,
// where they are idle.
Look look_at(std::chrono::milliseconds at, const std::vector<ThreadSeen> &threads = {idle()},
	     int glances = most_glances)
{
	Look look;
	look.cpu_before = cpu_so_far;
	look.cap = cap;
	for (int glance = 0; glance < glances; ++glance) {
		Glance seen;
		seen.at = start + at + glance * glance_interval;
		seen.cpu = cpu_so_far;
		seen.visible = true;
		seen.threads = threads;
		look.glances.push_back(seen);
	}
	return look;
}

Look changed(Look look, const std::function<void(Look &)> &change)
{
	change(look);
	return look;
}

// A look at an engine whose one thread runs, changed by `change`.
Look running_and(const std::function<void(Look &)> &change)
{
	return changed(look_at(2s, {in_state('R')}), change);
}

// The CPU time each glance after the first adds, as a share of the time
// between glances, in thousandths.
Look using_cpu(long thousandths)
{
	return changed(look_at(2s), [thousandths](Look &look) {
		for (std::size_t at = 0; at < look.glances.size(); ++at) {
			look.glances[at].cpu +=
				std::int64_t(at) *
				std::chrono::duration_cast<std::chrono::nanoseconds>(
					glance_interval)
					.count() *
				thousandths / 1000;
		}
	});
}

// The engine's bytes and the host's, the host's last move `ago` before the
// bound passed.
Look moved(std::size_t engine_sent, std::size_t host_sent, std::size_t unread_before,
	   std::size_t unread, std::chrono::milliseconds ago)
{
	return changed(look_at(2s), [=](Look &look) {
		look.engine_sent = engine_sent;
		look.host_sent = host_sent;
		look.unread_before = unread_before;
		look.unread = unread;
		look.last_move = look.glances.front().at - ago;
	});
}

Look waiting_for_storage(std::chrono::milliseconds at)
{
	return look_at(at, {in_state('D')});
}

// A look at an engine with `threads` whose message the host awaits
// `awaited` bytes of, `arrived` of which wait on the socket.
Look awaiting(std::size_t awaited, std::size_t arrived, const std::vector<ThreadSeen> &threads)
{
	return changed(look_at(2s, threads), [=](Look &look) {
		look.awaited = awaited;
		for (Glance &glance : look.glances) {
			glance.arrived = arrived;
		}
	});
}

struct Row {
	std::string name;
	std::vector<Look> history;
	std::optional<Verdict> verdict;
};

// The calls that wait for storage, each by its name: those that open,
// close, map, look up or flush a file. The older ones are only on some
// architectures, and the 32-bit ones have their own for large files.
std::vector<std::pair<std::string, long>> storage_calls()
{
	return {
#ifdef SYS_open
		{"open", SYS_open},
#endif
#ifdef SYS_stat
		{"stat", SYS_stat},
#endif
#ifdef SYS_lstat
		{"lstat", SYS_lstat},
#endif
#ifdef SYS_access
		{"access", SYS_access},
#endif
#ifdef SYS_readlink
		{"readlink", SYS_readlink},
#endif
#ifdef SYS_newfstatat
		{"newfstatat", SYS_newfstatat},
#endif
#ifdef SYS_mmap
		{"mmap", SYS_mmap},
#endif
#ifdef SYS_mmap2
		{"mmap2", SYS_mmap2},
#endif
#ifdef SYS_stat64
		{"stat64", SYS_stat64},
#endif
#ifdef SYS_lstat64
		{"lstat64", SYS_lstat64},
#endif
#ifdef SYS_fstat64
		{"fstat64", SYS_fstat64},
#endif
#ifdef SYS_fstatat64
		{"fstatat64", SYS_fstatat64},
#endif
#ifdef SYS_fstat
		{"fstat", SYS_fstat},
#endif
		{"openat", SYS_openat},
		{"openat2", SYS_openat2},
		{"statx", SYS_statx},
		{"faccessat", SYS_faccessat},
		{"faccessat2", SYS_faccessat2},
		{"getdents64", SYS_getdents64},
		{"readlinkat", SYS_readlinkat},
		{"close", SYS_close},
		{"close_range", SYS_close_range},
		{"execve", SYS_execve},
		{"fsync", SYS_fsync},
		{"fdatasync", SYS_fdatasync},
	};
}

// The calls that read: of a file, they wait for storage.
std::vector<std::pair<std::string, long>> reading_calls()
{
	return {{"read", SYS_read},
		{"pread64", SYS_pread64},
		{"readv", SYS_readv},
		{"preadv", SYS_preadv},
		{"preadv2", SYS_preadv2}};
}

std::vector<Row> rows()
{
	const auto one = [](Look look) { return std::vector<Look>{std::move(look)}; };
	const std::optional<Verdict> undecided;
	std::vector<Row> table = {
		{"AsleepOnNothingIsStuck", one(look_at(2s)), Verdict::stuck},
		{"FewerGlancesThanTheMostLookAgain", one(look_at(2s, {idle()}, most_glances - 1)),
		 undecided},
		// Bytes on the socket: a kibibyte, the last in the last second.
		{"AKibibyteFromTheEngineIsWorking", one(moved(1024, 0, 0, 0, 999ms)),
		 Verdict::working},
		{"OneByteLessIsNot", one(moved(1023, 0, 0, 0, 999ms)), Verdict::stuck},
		{"NoneInTheLastSecondIsNot", one(moved(1024, 0, 0, 0, 1000ms)), Verdict::stuck},
		{"NeverMovedIsNot",
		 one(changed(moved(1024, 0, 0, 0, 0ms),
			     [](Look &look) { look.last_move.reset(); })),
		 Verdict::stuck},
		{"TheHostsBytesTheEngineReadAreWorking", one(moved(0, 1024, 0, 0, 999ms)),
		 Verdict::working},
		{"TheEnginesAndTheHostsTogether", one(moved(512, 512, 0, 0, 999ms)),
		 Verdict::working},
		{"TheHostsBytesLeftUnreadAreNot", one(moved(0, 1024, 0, 1024, 999ms)),
		 Verdict::stuck},
		// A first send that the socket took in part, then 180 KiB more as
		// the engine read as much.
		{"TheHostsFirstSendCountsAsFarAsTheEngineRead",
		 one(moved(0, std::size_t(200 + 180) * 1024, 0, std::size_t(200) * 1024, 999ms)),
		 Verdict::working},
		// CPU time over the glances: 1% of a CPU.
		{"OnePercentOfACpuIsWorking", one(using_cpu(10)), Verdict::working},
		{"NineTenthsOfAPercentIsNot", one(using_cpu(9)), Verdict::stuck},
		// Its threads, by state.
		{"ARunningThreadIsWorking", one(look_at(2s, {in_state('R')})), Verdict::working},
		{"AThreadInStateDWaitsForStorage", one(waiting_for_storage(2s)), Verdict::storage},
		{"AStoppedThreadBesideARunningOneIsStuck",
		 one(look_at(2s, {in_state('R'), in_state('T')})), Verdict::stuck},
		{"ATracedThreadBesideARunningOneIsStuck",
		 one(look_at(2s, {in_state('R'), in_state('t')})), Verdict::stuck},
		// Stopped, it is stuck at the first glance that shows it, whatever
		// a later one would show.
		{"AStoppedThreadIsStuckAtOnce", one(look_at(2s, {in_state('T')}, 1)),
		 Verdict::stuck},
		{"StoppedThenWaitingForStorageIsStuck",
		 one(changed(look_at(2s, {in_state('T')}),
			     [](Look &look) { look.glances[1].threads = {in_state('D')}; })),
		 Verdict::stuck},
		{"AZombieThreadIsAsleepEvenWhereCpuTimeWentOn",
		 one(changed(look_at(2s, {in_state('Z')}), [](Look &look) { --look.cpu_before; })),
		 Verdict::stuck},
		{"RunningBesideStorageIsWorking", one(look_at(2s, {in_state('R'), in_state('D')})),
		 Verdict::working},
		{"AsleepAtOneGlanceRunningAtTheNext",
		 one(changed(look_at(2s),
			     [](Look &look) { look.glances[1].threads = {in_state('R')}; })),
		 Verdict::working},
		// Asleep: in which call.
		{"AsleepInARunningCall",
		 one(look_at(2s, {changed_thread(idle(), ThreadSeen::Call::running)})),
		 Verdict::working},
		{"AFaultOnAMappedFileWaitsForStorage", one(look_at(2s, {asleep_in(-1)})),
		 Verdict::storage},
		{"AReadOfTheSocketIsNot",
		 one(look_at(2s, {asleep_in(SYS_read, socket_descriptor)})), Verdict::stuck},
		{"AReadOfTheSocketWhileTheHostSendsIsWorking",
		 one(changed(look_at(2s, {asleep_in(SYS_read, socket_descriptor)}),
			     [](Look &look) { look.host_sending = true; })),
		 Verdict::working},
		{"AReadWithNoArgumentToldIsAsleep", one(look_at(2s, {asleep_in(SYS_read)})),
		 Verdict::stuck},
		// What cannot be told: CPU time since the last look decides.
		{"UnreadThreadsWithCpuTimeGoneOnAreWorking",
		 one(changed(look_at(2s, {ThreadSeen{}}), [](Look &look) { --look.cpu_before; })),
		 Verdict::working},
		{"UnreadThreadsWithCpuTimeStillAreStuck", one(look_at(2s, {ThreadSeen{}})),
		 Verdict::stuck},
		{"AnUnreadCallWithCpuTimeGoneOnIsWorking",
		 one(changed(look_at(2s, {changed_thread(idle(), ThreadSeen::Call::unread)}),
			     [](Look &look) { --look.cpu_before; })),
		 Verdict::working},
		{"NotInThisProcWithCpuTimeGoneOnIsWorking",
		 one(changed(look_at(2s, {}),
			     [](Look &look) {
				     --look.cpu_before;
				     for (Glance &glance : look.glances) {
					     glance.visible = false;
				     }
			     })),
		 Verdict::working},
		{"NotInThisProcWithCpuTimeStillIsStuck",
		 one(changed(look_at(2s, {}),
			     [](Look &look) {
				     for (Glance &glance : look.glances) {
					     glance.visible = false;
				     }
			     })),
		 Verdict::stuck},
		{"NoThreadsFoundIsAsleep",
		 one(changed(look_at(2s, {}), [](Look &look) { --look.cpu_before; })),
		 Verdict::stuck},
		{"EndedIsStuckWhateverItsThreadsSaid",
		 one(running_and([](Look &look) { look.glances.front().ended = true; })),
		 Verdict::stuck},
		// Past its cap, or frozen, whatever else it does.
		{"AtItsCapIsStillWorking",
		 one(running_and([](Look &look) { look.cap = look.glances.front().cpu; })),
		 Verdict::working},
		{"PastItsCapIsStuck",
		 one(running_and([](Look &look) { look.cap = look.glances.front().cpu - 1; })),
		 Verdict::stuck},
		{"FrozenByTheV1Freezer",
		 one(running_and([](Look &look) { look.v1_freezer = "FROZEN"; })), Verdict::frozen},
		{"FreezingByTheV1Freezer",
		 one(running_and([](Look &look) { look.v1_freezer = "FREEZING"; })),
		 Verdict::frozen},
		{"ThawedByTheV1Freezer",
		 one(running_and([](Look &look) { look.v1_freezer = "THAWED"; })),
		 Verdict::working},
		{"FrozenByTheV2Freezer",
		 one(running_and([](Look &look) { look.v2_frozen = true; })), Verdict::frozen},
		// The rest of its message whole on the socket, as it was looked
		// at: it waits for the host.
		{"TheRestOfItsMessageArrivedWhole", one(awaiting(8, 8, {in_state('T')})),
		 Verdict::working},
		{"AllButAByteIsNot", one(awaiting(8, 7, {in_state('T')})), Verdict::stuck},
		{"ArrivedByTheLastGlance",
		 one(changed(awaiting(8, 8, {idle()}),
			     [](Look &look) { look.glances.front().arrived = 0; })),
		 Verdict::working},
		{"BytesWaitingWhenTheHostAwaitsNoneAreNot",
		 one(changed(awaiting(8, 8, {idle()}), [](Look &look) { look.awaited = 0; })),
		 Verdict::stuck},
		{"EndedAfterItsWholeMessage",
		 one(changed(awaiting(8, 8, {idle()}),
			     [](Look &look) { look.glances.back().ended = true; })),
		 Verdict::working},
		// Storage, for 30 s without a break of work.
		{"StorageJustUnderThirtySeconds",
		 {waiting_for_storage(2s), waiting_for_storage(31999ms)},
		 Verdict::storage},
		{"StorageForThirtySecondsIsStuck",
		 {waiting_for_storage(2s), waiting_for_storage(32s)},
		 Verdict::stuck},
		{"StorageCountsAfreshAfterWork",
		 {waiting_for_storage(2s), look_at(22s, {in_state('R')}), waiting_for_storage(24s),
		  waiting_for_storage(53s)},
		 Verdict::storage},
		{"StorageCountedAfreshIsStuckThirtySecondsOn",
		 {waiting_for_storage(2s), look_at(22s, {in_state('R')}), waiting_for_storage(24s),
		  waiting_for_storage(54s)},
		 Verdict::stuck},
		{"ABreakThatIsNotWorkCountsOn",
		 {waiting_for_storage(2s), look_at(4s), waiting_for_storage(32s)},
		 Verdict::stuck},
	};
	for (const auto &[name, call] : reading_calls()) {
		table.push_back({"AReadOfAFileBy_" + name + "_WaitsForStorage",
				 one(look_at(2s, {asleep_in(call, file_descriptor)})),
				 Verdict::storage});
		table.push_back({"AReadOfTheSocketBy_" + name + "_IsNot",
				 one(look_at(2s, {asleep_in(call, socket_descriptor)})),
				 Verdict::stuck});
	}
	for (const auto &[name, call] : storage_calls()) {
		table.push_back({"AsleepIn_" + name + "_WaitsForStorage",
				 one(look_at(2s, {asleep_in(call, 0)})), Verdict::storage});
	}
	return table;
}

class Judgement : public ::testing::TestWithParam<Row> {};

TEST_P(Judgement, OfTheLastLook)
{
	EXPECT_EQ(judge(GetParam().history), GetParam().verdict);
}

INSTANTIATE_TEST_SUITE_P(Rules, Judgement, ::testing::ValuesIn(rows()),
			 [](const ::testing::TestParamInfo<Row> &row) { return row.param.name; });

} // namespace
