// SPDX-License-Identifier: MIT
#include "wav_format.h"

#include <cstring>

namespace {

void put_le(std::vector<char> &bytes, std::size_t at, std::uint64_t value, int size)
{
	for (int i = 0; i < size; ++i) {
		bytes[at + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
	}
}

// The format chunk at `at`: 24 bytes.
void put_fmt_chunk(std::vector<char> &header, std::size_t at, int sample_rate)
{
	std::memcpy(&header[at], "fmt ", 4);
	put_le(header, at + 4, 16, 4);                              // the chunk's size
	put_le(header, at + 8, 1, 2);                               // PCM
	put_le(header, at + 10, 1, 2);                              // mono
	put_le(header, at + 12, std::uint32_t(sample_rate), 4);     // frames per second
	put_le(header, at + 16, std::uint64_t(sample_rate) * 2, 4); // bytes per second
	put_le(header, at + 20, 2, 2);                              // bytes per frame
	put_le(header, at + 22, 16, 2);                             // bits per sample
}

} // namespace

std::vector<char> wav_header(int sample_rate, std::uint32_t data_bytes)
{
	std::vector<char> header(header_bytes);
	std::memcpy(&header[0], "RIFF", 4);
	put_le(header, 4, data_bytes + std::uint32_t(header_bytes - 8), 4);
	std::memcpy(&header[8], "WAVE", 4);
	put_fmt_chunk(header, 12, sample_rate);
	std::memcpy(&header[36], "data", 4);
	put_le(header, 40, data_bytes, 4);
	return header;
}

std::vector<char> rf64_header(int sample_rate, std::uint64_t data_bytes, std::size_t size)
{
	std::vector<char> header(size);
	std::memcpy(&header[0], "RF64", 4);
	put_le(header, 4, rf64_length, 4);
	std::memcpy(&header[8], "WAVEds64", 8);
	put_le(header, 16, ds64_chunk_bytes - 8, 4);
	put_le(header, 20, size - 8 + data_bytes, 8); // the RIFF size
	put_le(header, 28, data_bytes, 8);
	put_le(header, 36, data_bytes / 2, 8); // the samples, of one channel
	put_le(header, 44, 0, 4);              // no table of other chunks' sizes
	put_fmt_chunk(header, 48, sample_rate);
	// The rest is padding up to the data chunk, zeros included.
	std::memcpy(&header[72], "JUNK", 4);
	put_le(header, 76, size - rf64_least_header_bytes, 4);
	std::memcpy(&header[size - 8], "data", 4);
	put_le(header, size - 4, rf64_length, 4);
	return header;
}

void append_samples(std::vector<char> &bytes, const short *samples, std::size_t count)
{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	// WAV's byte order is the machine's: the samples go in as they are, in
	// one copy, which for a long text is most of the host's work.
	const auto *first = reinterpret_cast<const char *>(samples);
	bytes.insert(bytes.end(), first, first + count * sizeof *samples);
#else
	for (std::size_t i = 0; i < count; ++i) {
		const auto sample = static_cast<std::uint16_t>(samples[i]);
		bytes.push_back(static_cast<char>(sample & 0xff));
		bytes.push_back(static_cast<char>(sample >> 8));
	}
#endif
}
