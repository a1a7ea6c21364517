// SPDX-License-Identifier: MIT
// Writing samples to a descriptor that may make a write wait, and the
// descriptors and names the file targets share.
#ifndef SPEECH_LIB_WAV_OUTPUT_WRITING_H
#define SPEECH_LIB_WAV_OUTPUT_WRITING_H

#include "../cancellation.h"

#include <unistd.h>

#include <cstddef>
#include <string>
#include <vector>

// Bytes gathered before they are written: each write is a system call, and
// eSpeak NG hands over a few thousand samples at a time.
inline constexpr std::size_t block_bytes = 65536;

// Writes all of `bytes` to `fd`. When the descriptor is not ready, waits for
// it or for `cancellation`, whichever comes first; a cancellation fails the
// write.
bool write_all(int fd, const std::vector<char> &bytes, bool is_socket,
	       const Cancellation &cancellation);

// Adds samples to `block`, little-endian, and writes the block out to `fd`
// once it holds `block_bytes` or more.
bool add_to_block(std::vector<char> &block, const short *samples, std::size_t count, int fd,
		  bool is_socket, const Cancellation &cancellation);

// A short name of the library's own for a file in the target's folder, so
// that even the longest target name leaves room for it.
std::string temporary_name();

// Whether the absolute path `path` leads to the file or folder open as `fd`
// (the same one, not one of the same content): where a file is kept, it is
// written for the name the host gave, not for the file alone.
bool leads_to(const std::string &path, int fd);

// A descriptor, closed when this goes unless it was let go.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	~Descriptor() { reset(); }
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;

	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			close(fd_);
		}
		fd_ = fd;
	}

private:
	int fd_;
};

#endif
