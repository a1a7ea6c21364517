// SPDX-License-Identifier: MIT
// Writing samples to a descriptor that may make a write wait, and whether a
// path still leads to what was written.
#ifndef SPEECH_LIB_WAV_OUTPUT_WRITING_H
#define SPEECH_LIB_WAV_OUTPUT_WRITING_H

#include "../cancellation.h"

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

// Whether the absolute path `path` leads to the file or folder open as `fd`
// (the same one, not one of the same content): where a file is kept, it is
// written for the name the host gave, not for the file alone.
bool leads_to(const std::string &path, int fd);

#endif
