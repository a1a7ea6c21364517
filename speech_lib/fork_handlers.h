// SPDX-License-Identifier: MIT
// The library across a host's fork(): a child starts with a copy of the
// library's state but none of its threads. The speech, the engine, the output
// and its files stay the parent's, so the child forgets them.
#ifndef SPEECH_LIB_FORK_HANDLERS_H
#define SPEECH_LIB_FORK_HANDLERS_H

#include <mutex>

// Holds `mutex`, the lock of the library's state, across each fork() of the
// host, so that the child's copy is whole; in the child, calls
// `forget_in_child` with it still held, and forgets the closes under way
// (output_calls.h). Returns pthread_atfork's status.
int hold_across_fork(std::mutex &mutex, void (*forget_in_child)());

#endif
