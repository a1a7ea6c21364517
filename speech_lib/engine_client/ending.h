// SPDX-License-Identifier: MIT
// The engine's end as its pidfd tells it: what reaping it waits for, and what
// a look at a silent engine asks first.
#ifndef SPEECH_LIB_ENGINE_CLIENT_ENDING_H
#define SPEECH_LIB_ENGINE_CLIENT_ENDING_H

#include <chrono>

// Whether the process behind `pidfd` has ended (or gone), waiting for that at
// most `wait`.
bool ended_within(int pidfd, std::chrono::milliseconds wait);

#endif
