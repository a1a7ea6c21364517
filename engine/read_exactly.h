// SPDX-License-Identifier: MIT
// A read that waits as long as it takes, as the engine reads its messages
// (and a test does, on either end of an engine's socket). The library never
// waits so: it reads within bounds of its own (engine_client/session.cpp).
#ifndef ENGINE_READ_EXACTLY_H
#define ENGINE_READ_EXACTLY_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

// Reads exactly `size` bytes from `fd` into `into`; false at its end or on an
// error.
inline bool read_exactly(int fd, void *into, std::size_t size)
{
	auto *at = static_cast<char *>(into);
	while (size > 0) {
		const ssize_t got = read(fd, at, size);
		if (got < 0 && errno == EINTR) {
			continue;
		}
		if (got <= 0) {
			return false;
		}
		at += got;
		size -= static_cast<std::size_t>(got);
	}
	return true;
}

#endif
