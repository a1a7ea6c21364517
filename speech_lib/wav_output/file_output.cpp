// SPDX-License-Identifier: MIT
#include "file_output.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

bool FileOutput::write(const short *samples, std::size_t count, int cancel_fd)
{
	// Tested before anything is counted, so a refused call leaves the total and the gathered block
	// as they were.
	if (count * 2 > stream_data_bytes - data_bytes_) {
		return false;
	}
	data_bytes_ += count * 2;
	if (!gather_or_write(samples, count, cancel_fd)) {
		return false;
	}
	// end() also counts samples still in block_, so those are taken off to get what the file has
	// received.
	const off_t written = end() - off_t(block_.size());
	// Until the file outgrows the header page the difference is negative, and no step is reached.
	if (written - writeback_from_ >=
	    (writeback_from_ == header_page ? first_writeback_step : writeback_step)) {
		// Only a start: whether it took is for the sync to tell.
		(void)sync_file_range(file_.get(), writeback_from_, written - writeback_from_,
				      SYNC_FILE_RANGE_WRITE);
		writeback_from_ = written;
	}
	return true;
}

bool FileOutput::write_rest_and_lengths(int cancel_fd)
{
	const std::vector<char> header = wav_header(sample_rate_, std::uint32_t(data_bytes_));
	// The block goes first: after a short speech it still holds the file's opening bytes, which
	// would otherwise land over the finished header.
	return write_all(file_.get(), block_, false, cancel_fd) &&
	       pwrite(file_.get(), header.data(), header.size(), 0) == ssize_t(header.size());
}

bool FileOutput::gather_or_write(const short *samples, std::size_t count, int cancel_fd)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	(void)cancel_fd; // a regular file does not make a write wait
	const std::size_t bytes = count * sizeof *samples;
	if (block_.size() + bytes < block_bytes / 2) {
		append_samples(block_, samples, count);
		return true;
	}
	iovec parts[2] = {{block_.data(), block_.size()}, {const_cast<short *>(samples), bytes}};
	iovec *left = parts;
	int blocks = 2;
	while (blocks > 0) {
		const ssize_t written = writev(file_.get(), left, blocks);
		if (written < 0 && errno == EINTR) {
			continue;
		}
		if (written < 0) {
			return false;
		}
		auto moved = std::size_t(written);
		// A short write resumes mid-part: with parts of 100 and 400 bytes and 250 written, the
		// first is dropped and the second continues 150 bytes in. An empty block_ is dropped here
		// too.
		while (blocks > 0 && moved >= left->iov_len) {
			moved -= left->iov_len;
			++left;
			--blocks;
		}
		if (blocks > 0) {
			left->iov_base = static_cast<char *>(left->iov_base) + moved;
			left->iov_len -= moved;
		}
	}
	block_.clear();
	return true;
#else
	return add_to_block(block_, samples, count, file_.get(), false, cancel_fd);
#endif
}
