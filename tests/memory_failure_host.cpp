// SPDX-License-Identifier: MIT
// A host whose allocations fail on demand: it runs one cycle (InitSpeech,
// SpeakText, WaitUntilSpeechIsDone, CleanupSpeech) with the Nth allocation
// of the process failed (or every one from the Nth on), then another with
// memory back. It replaces malloc, calloc and realloc for the whole process,
// the library, its threads and the libraries it loads included; operator
// new takes its memory from them.
//
//   memory_failure_host N once|onwards cold|warm [FIFO]
//
// warm: a cycle with memory to spare comes first, so that what the process
// loads once (libasound and its configuration) is loaded. With FIFO, the
// host makes that FIFO and reads it on a thread of its own (the output is
// then VELMARITH_OUTPUT=FIFO, set by the caller). It prints
// one line, "reached" or "unreached" (whether the cycle made N allocations),
// then the statuses of each cycle's calls, a cycle a line; exit status 0.

#include "velmarith_espeak.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// glibc's own allocator, under the names it exports for a replacement.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
void *__libc_malloc(std::size_t size);
void *__libc_calloc(std::size_t count, std::size_t size);
void *__libc_realloc(void *old, std::size_t size);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

std::atomic<bool> armed{false};
std::atomic<bool> onwards{false};
std::atomic<long> calls{0};
long fail_at = 0;

bool fails()
{
	if (!armed.load(std::memory_order_relaxed)) {
		return false;
	}
	const long call = calls.fetch_add(1) + 1;
	if (call == fail_at || (onwards && call > fail_at)) {
		errno = ENOMEM;
		return true;
	}
	return false;
}

} // namespace

extern "C" {

void *malloc(std::size_t size)
{
	return fails() ? nullptr : __libc_malloc(size);
}

void *calloc(std::size_t count, std::size_t size)
{
	return fails() ? nullptr : __libc_calloc(count, size);
}

void *realloc(void *old, std::size_t size)
{
	return fails() ? nullptr : __libc_realloc(old, size);
}
}

namespace {

int fifo = -1;

// Takes whatever the library streams, so that its writes never wait long.
void *drain(void * /*unused*/)
{
	static char buffer[65536];
	for (;;) {
		pollfd readable = {fifo, POLLIN, 0};
		(void)poll(&readable, 1, -1);
		if (read(fifo, buffer, sizeof buffer) == 0) {
			// No writer now: wait for the next.
			usleep(1000);
		}
	}
	return nullptr;
}

// One cycle's statuses, -1 for a call not made.
struct Cycle {
	int init = -1;
	int speak = -1;
	int wait = -1;
	int cleanup = -1;
};

Cycle cycle()
{
	Cycle statuses;
	statuses.init = InitSpeech();
	if (statuses.init == VELMARITH_OK) {
		statuses.speak = SpeakText("Hello.");
		if (statuses.speak == VELMARITH_OK) {
			statuses.wait = WaitUntilSpeechIsDone(10000);
		}
	}
	statuses.cleanup = CleanupSpeech();
	return statuses;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 4) {
		return 2;
	}
	fail_at = std::strtol(argv[1], nullptr, 10);
	onwards = std::strcmp(argv[2], "onwards") == 0;
	if (argc > 4) {
		pthread_t drainer;
		if (mkfifo(argv[4], 0600) != 0 ||
		    (fifo = open(argv[4], O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0 ||
		    pthread_create(&drainer, nullptr, drain, nullptr) != 0) {
			return 2;
		}
	}
	if (std::strcmp(argv[3], "warm") == 0) {
		(void)cycle();
	}
	armed = true;
	const Cycle starved = cycle();
	armed = false;
	const bool reached = calls.load() >= fail_at;
	const Cycle fed = cycle();
	std::printf("%s\n%d %d %d %d\n%d %d %d %d\n", reached ? "reached" : "unreached",
		    starved.init, starved.speak, starved.wait, starved.cleanup, fed.init, fed.speak,
		    fed.wait, fed.cleanup);
	return 0;
}
