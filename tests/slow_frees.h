// SPDX-License-Identifier: MIT
// Frees of large blocks made slow on purpose, as unmapping hundreds of
// megabytes is on a busy machine, so that a call that frees a huge text on
// its caller's thread shows it in its time whatever machine it runs on.
// It replaces this process's free(), so the sanitizers' builds, whose
// runtimes replace it too, leave it out.
#ifndef TESTS_SLOW_FREES_H
#define TESTS_SLOW_FREES_H

#include <chrono>
#include <cstddef>

// Whether frees are slowed in this build.
bool frees_can_be_slowed();

// While one lives, every free of a block of at least `large` bytes takes
// `delay` longer.
class SlowFrees {
public:
	SlowFrees(std::size_t large, std::chrono::milliseconds delay);
	~SlowFrees();
	SlowFrees(const SlowFrees &) = delete;
	SlowFrees &operator=(const SlowFrees &) = delete;
};

#endif
