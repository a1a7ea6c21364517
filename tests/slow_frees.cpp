// SPDX-License-Identifier: MIT
#include "slow_frees.h"

#include <malloc.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<std::size_t> slowed_from{0}; // 0: frees as they are
std::atomic<long> delay_ns{0};

} // namespace

bool frees_can_be_slowed()
{
	return !SANITIZED_BUILD;
}

#if !SANITIZED_BUILD

// The C library's own free(), under the name it exports it by.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void __libc_free(void *block);

// Every caller's free() in this process, the library's included, comes
// here first.
extern "C" void free(void *block)
{
	const std::size_t large = slowed_from.load(std::memory_order_relaxed);
	if (block != nullptr && large != 0 && malloc_usable_size(block) >= large) {
		const long ns = delay_ns.load(std::memory_order_relaxed);
		const timespec delay{ns / 1000000000, ns % 1000000000};
		nanosleep(&delay, nullptr);
	}
	__libc_free(block);
}

#endif

SlowFrees::SlowFrees(std::size_t large, std::chrono::milliseconds delay)
{
	delay_ns = std::chrono::nanoseconds(delay).count();
	slowed_from = large;
}

SlowFrees::~SlowFrees()
{
	slowed_from = 0;
}
