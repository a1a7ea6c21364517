// SPDX-License-Identifier: MIT
// Reads back the WAV files the speech library writes.
#ifndef TESTS_WAV_H
#define TESTS_WAV_H

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

struct WavSummary {
	bool readable = false;
	int format = 0; // libsndfile's SF_FORMAT_* bits
	int channels = 0;
	int sample_rate = 0;
	long long frames = 0;
	double rms = 0.0; // of the samples, full scale being 1.0
	// From the first sample louder than 1% of full scale to the last one.
	double sound_seconds = 0.0;

	double seconds() const { return sample_rate > 0 ? double(frames) / sample_rate : 0.0; }
};

WavSummary summarise_wav(const std::string &path);

// The frames libsndfile finds in the WAV or RF64 file at `path`, from its
// header alone (-1: it cannot open it).
long long sndfile_frames(const std::string &path);

// The 44 bytes that lead a canonical PCM WAV file, field by field, read by the
// tests themselves: a reader such as libsndfile forgives lengths that do not
// match what follows.
struct WavHeader {
	std::string riff_id;
	std::uint32_t riff_size = 0;
	std::string wave_and_fmt_ids;
	std::uint32_t fmt_size = 0;
	std::uint16_t audio_format = 0;
	std::uint16_t channels = 0;
	std::uint32_t sample_rate = 0;
	std::uint32_t byte_rate = 0;
	std::uint16_t block_align = 0;
	std::uint16_t bits_per_sample = 0;
	std::string data_id;
	std::uint32_t data_size = 0;
};

const std::size_t wav_header_bytes = 44;

// The header at the start of `bytes`, which must hold at least 44 of them.
WavHeader read_wav_header(const std::string &bytes);

// The lengths a WAV stream carries when its end is not known as it begins,
// as eSpeak NG's own command (`espeak-ng -w`) writes them into a FIFO.
const std::uint32_t unknown_data_size = 0x7ffff000;
const std::uint32_t unknown_riff_size = unknown_data_size + 36;

enum class WavLengths {
	of_the_file, // RIFF size: all bytes but 8; data size: all bytes but the header
	unknown,     // the stream values above
};

// Whether `bytes` are a mono 16-bit PCM WAV at `sample_rate`, every header
// field as it must be and the lengths as `lengths` says; the failure names
// each field that is not.
::testing::AssertionResult is_exact_speech_wav(const std::string &bytes, int sample_rate,
					       WavLengths lengths);

// The same for a file of `file_bytes` whose first bytes are `start`: the
// header read from them, the lengths checked against the file's.
::testing::AssertionResult is_exact_speech_wav_start(const std::string &start,
						     std::uint64_t file_bytes, int sample_rate);

// Whether a file of `file_bytes` whose first bytes are `start` (its whole
// header, at least) is a mono 16-bit PCM RF64 file at `sample_rate`: 'RF64'
// and 'data' sizes of 0xffffffff, a 'ds64' chunk first whose RIFF size, data
// size and sample count are the file's, with no table, the format chunk,
// then only 'JUNK' chunks up to the data chunk, whose samples end the file.
// Sets `data_offset` to where the samples start.
::testing::AssertionResult is_exact_speech_rf64(const std::string &start, std::uint64_t file_bytes,
						int sample_rate, std::uint64_t &data_offset);

// The sample bytes after the header.
std::string wav_samples(const std::string &bytes);

#endif
