// SPDX-License-Identifier: MIT
#include "cancellation.h"

#include <sys/eventfd.h>
#include <unistd.h>

// Keeps an atomic flag and an eventfd in step, so cancelling also wakes polls.
Cancellation::~Cancellation()
{
	if (fd_ >= 0) {
		close(fd_);
	}
}

bool Cancellation::open()
{
	fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	return fd_ >= 0;
}

void Cancellation::cancel()
{
	// Set before the write, so a woken thread finds it.
	cancelled_ = true;
	(void)eventfd_write(fd_, 1);
}

void Cancellation::reset()
{
	cancelled_ = false;
	// One read clears however many cancels came.
	eventfd_t ignored = 0;
	(void)eventfd_read(fd_, &ignored);
}
