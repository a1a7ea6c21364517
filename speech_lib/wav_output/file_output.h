// SPDX-License-Identifier: MIT
// What the file targets share: a regular file the speech is written to, a
// block at a time, handed to the disk as it is written.
#ifndef SPEECH_LIB_WAV_OUTPUT_FILE_OUTPUT_H
#define SPEECH_LIB_WAV_OUTPUT_FILE_OUTPUT_H

#include "../output.h"
#include "descriptor.h"
#include "wav_format.h"
#include "writing.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

// How much of a speech is written before the disk is asked to take it, while
// the speech goes on, so that the sync before the file is placed finds little
// left to write: the first block at once (a sentence fills one or two), then
// a mebibyte at a time, so that a long speech makes few calls.
inline constexpr off_t first_writeback_step = off_t(block_bytes / 2);
inline constexpr off_t writeback_step = off_t(1) << 20;
// The page that holds the header is left to the sync: it is written again
// once the lengths are known, and written early, the header's write could
// wait for it.
inline constexpr off_t header_page = 4096;

// A regular file the speech is written to, a block at a time.
class FileOutput : public Output {
public:
	FileOutput(const FileOutput &) = delete;
	FileOutput &operator=(const FileOutput &) = delete;

	bool takes_samples_as_they_come() const override { return false; }

	bool write(const short *samples, std::size_t count) override;

protected:
	explicit FileOutput(int sample_rate, int file = -1) : file_(file), sample_rate_(sample_rate)
	{
	}
	~FileOutput() override = default;

	// Starts gathering a speech's samples after `first`. `replaced`, when
	// not -1, is the file this one is to replace: its cached pages are
	// dropped as this one's are handed to the disk, a stretch at a time,
	// while the engine speaks, rather than all at once as it is let go at
	// the speech's end. The file itself is left as it is.
	void start_speech(std::vector<char> first, int replaced = -1)
	{
		block_ = std::move(first);
		header_bytes_ = header_bytes;
		data_bytes_ = 0;
		writeback_from_ = header_page;
		replaced_ = replaced;
	}

	// Writes what is left of the speech, then its header: RIFF's, which
	// the file has room for, where the speech fits its lengths; otherwise
	// RF64's, for which room is made first.
	bool write_rest_and_lengths();

	// Where the file ends: after the samples.
	off_t end() const { return off_t(header_bytes_ + data_bytes_); }

private:
	// Samples that fill a block with what is gathered are written from where
	// they are, after it, in one call: the engine sends a file's speech in
	// messages of two blocks, which are then never copied.
	bool gather_or_write(const short *samples, std::size_t count);

	// Moves the whole file up by a block or more, to make room for RF64's
	// longer header at its start.
	bool make_room_for_rf64();

protected:
	Descriptor file_;
	int sample_rate_;
	std::vector<char> block_;

private:
	std::size_t header_bytes_ = header_bytes;
	std::uint64_t data_bytes_ = 0;
	off_t writeback_from_ = header_page;
	int replaced_ = -1; // not this output's to close
};

#endif
