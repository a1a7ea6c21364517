// SPDX-License-Identifier: MIT
#include "slow_frees.h"

#include <malloc.h>
#include <time.h>

#include <atomic>

namespace {

std::atomic<std::size_t> slowed_from{0}; // 0: frees as they are
std::atomic<long> delay_ms{0};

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
		const long ms = delay_ms.load(std::memory_order_relaxed);
		const timespec delay{ms / 1000, ms % 1000 * 1000000};
		nanosleep(&delay, nullptr);
	}
	__libc_free(block);
}

#endif

SlowFrees::SlowFrees(std::size_t large, std::chrono::milliseconds delay)
{
	// In milliseconds, which a 32-bit long holds for any delay a test sets.
	delay_ms = static_cast<long>(delay.count());
	slowed_from = large;
}

SlowFrees::~SlowFrees()
{
	slowed_from = 0;
}
