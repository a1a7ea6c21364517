// SPDX-License-Identifier: MIT
// A descriptor a target holds, closed with it.
#ifndef SPEECH_LIB_WAV_OUTPUT_DESCRIPTOR_H
#define SPEECH_LIB_WAV_OUTPUT_DESCRIPTOR_H

#include <unistd.h>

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
