// SPDX-License-Identifier: MIT
#include "targets.h"

#include "wav_format.h"
#include "writing.h"

#include <unistd.h>

#include <new>
#include <vector>

namespace {

// A character device, FIFO or socket, written in order as the speech comes.
class Stream : public Output {
public:
	// Takes ownership of `fd`: the destructor closes it.
	Stream(int fd, bool is_socket, int sample_rate)
	    : fd_(fd), is_socket_(is_socket), sample_rate_(sample_rate)
	{
	}
	~Stream() override { close(fd_); }
	// A copy would close the same descriptor a second time.
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	bool takes_samples_as_they_come() const override { return true; }

	bool write(const short *samples, std::size_t count) override
	{
		// The header's 44 bytes count too: 32746 samples bring the first block to 65536 bytes, and
		// so to its write.
		return add_to_block(block_, samples, count, fd_, is_socket_, cancellation());
	}

	bool finish(bool complete) override
	{
		// An incomplete speech drops what is still gathered; blocks already sent stay sent.
		const bool written = complete && write_all(fd_, block_, is_socket_, cancellation());
		block_.clear();
		return written;
	}

private:
	bool prepare() override
	{
		// The header waits in the block ahead of the samples; nothing reaches the descriptor yet.
		block_ = wav_header(sample_rate_, unknown_data_bytes);
		return true;
	}

	int fd_;
	bool is_socket_;
	int sample_rate_;
	std::vector<char> block_;
};

} // namespace

std::unique_ptr<Output> stream_output(int fd, bool is_socket, int sample_rate)
{
	std::unique_ptr<Output> stream(new (std::nothrow) Stream(fd, is_socket, sample_rate));
	// Without a Stream, no destructor would close the descriptor.
	if (!stream) {
		close(fd);
	}
	return stream;
}
