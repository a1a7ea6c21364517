// SPDX-License-Identifier: MIT
#include "writing.h"

#include "wav_format.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const std::vector<char> &bytes, bool is_socket,
	       const Cancellation &cancellation)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		// A socket whose peer has gone must fail the write, not raise SIGPIPE
		// in the host; a FIFO's SIGPIPE is blocked on the speaking thread.
		const ssize_t written =
			is_socket ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
				  : ::write(fd, bytes.data() + done, bytes.size() - done);
		if (written >= 0) {
			done += std::size_t(written);
			continue;
		}
		if (errno == EINTR) {
			continue;
		}
		if (errno != EAGAIN && errno != EWOULDBLOCK) {
			return false;
		}
		pollfd waits[2] = {{fd, POLLOUT, 0}, {cancellation.descriptor(), POLLIN, 0}};
		if (poll(waits, 2, -1) < 0 && errno != EINTR) {
			return false;
		}
		if ((waits[1].revents & POLLIN) != 0) {
			return false;
		}
	}
	return true;
}

// Adds samples to `block`, little-endian, and writes the block out to `fd`
// once it holds `block_bytes` or more.
bool add_to_block(std::vector<char> &block, const short *samples, std::size_t count, int fd,
		  bool is_socket, const Cancellation &cancellation)
{
	append_samples(block, samples, count);
	if (block.size() < block_bytes) {
		return true;
	}
	const bool written = write_all(fd, block, is_socket, cancellation);
	block.clear();
	return written;
}

bool leads_to(const std::string &path, int fd)
{
	struct stat named = {};
	struct stat opened = {};
	return stat(path.c_str(), &named) == 0 && fstat(fd, &opened) == 0 &&
	       named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}
