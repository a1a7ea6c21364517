// SPDX-License-Identifier: MIT
#include "fork_handlers.h"

#include "output_calls.h"

#include <pthread.h>

namespace {

// Set once, as the library is loaded, before the handlers are registered.
std::mutex *held = nullptr;
void (*forget)() = nullptr;

void lock_before_fork()
{
	held->lock();
}

void unlock_in_parent()
{
	held->unlock();
}

// The closes under way on their threads are the parent's too.
void forget_then_unlock_in_child()
{
	forget();
	forget_closes_in_child();
	held->unlock();
}

} // namespace

int hold_across_fork(std::mutex &mutex, void (*forget_in_child)())
{
	held = &mutex;
	forget = forget_in_child;
	return pthread_atfork(lock_before_fork, unlock_in_parent, forget_then_unlock_in_child);
}
