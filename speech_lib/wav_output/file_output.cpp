// SPDX-License-Identifier: MIT
#include "file_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

bool FileOutput::write(const short *samples, std::size_t count)
{
	data_bytes_ += count * 2;
	if (!gather_or_write(samples, count)) {
		return false;
	}
	const off_t written = end() - off_t(block_.size());
	if (written - writeback_from_ >=
	    (writeback_from_ == header_page ? first_writeback_step : writeback_step)) {
		// Only a start: whether it took is for the sync to tell.
		(void)sync_file_range(file_.get(), writeback_from_, written - writeback_from_,
				      SYNC_FILE_RANGE_WRITE);
		if (replaced_ >= 0) {
			(void)posix_fadvise(replaced_, writeback_from_, written - writeback_from_,
					    POSIX_FADV_DONTNEED);
		}
		writeback_from_ = written;
	}
	return true;
}

bool FileOutput::write_rest_and_lengths()
{
	if (!write_all(file_.get(), block_, false, cancellation())) {
		return false;
	}
	const auto put_at_start = [this](const std::vector<char> &header) {
		return pwrite(file_.get(), header.data(), header.size(), 0) ==
		       ssize_t(header.size());
	};
	// Out of memory here is the speech's own status, which its thread
	// gives once the output has let go of the speech.
	if (data_bytes_ <= riff_most_data_bytes) {
		return put_at_start(wav_header(sample_rate_, std::uint32_t(data_bytes_)));
	}
	return make_room_for_rf64() &&
	       put_at_start(rf64_header(sample_rate_, data_bytes_, header_bytes_));
}

bool FileOutput::make_room_for_rf64()
{
	// A block (4 KiB at the least), the unit in which a file system can
	// insert room: RF64's header fills it, padded, and the RIFF header
	// moved up with the samples, whose data chunk header stays right
	// before them.
	struct stat status = {};
	if (fstat(file_.get(), &status) != 0) {
		return false;
	}
	const off_t room = std::max<off_t>(status.st_blksize, 4096);
	const off_t length = end();
	// Where the file system can (ext4, XFS), it inserts the room and moves
	// no byte of the samples. Elsewhere they are moved, from the end down.
	if (fallocate(file_.get(), FALLOC_FL_INSERT_RANGE, 0, room) != 0) {
		std::vector<char> moving(block_bytes);
		for (off_t left = length; left > 0;) {
			const off_t part = std::min(left, off_t(moving.size()));
			left -= part;
			if (pread(file_.get(), moving.data(), std::size_t(part), left) != part ||
			    pwrite(file_.get(), moving.data(), std::size_t(part), left + room) !=
				    part) {
				return false;
			}
		}
	}
	header_bytes_ += std::size_t(room);
	return true;
}

bool FileOutput::gather_or_write(const short *samples, std::size_t count)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// A regular file does not make a write wait: no cancellation is watched
	// here.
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
	return add_to_block(block_, samples, count, file_.get(), false, cancellation());
#endif
}
