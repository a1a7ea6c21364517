// SPDX-License-Identifier: MIT
#include "wav_format.h"

#include <cstring>

namespace {

void put_le(std::vector<char> &bytes, std::size_t at, std::uint32_t value, int size)
{
	for (int i = 0; i < size; ++i) {
		bytes[at + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
	}
}

} // namespace

std::vector<char> wav_header(int sample_rate, std::uint32_t data_bytes)
{
	std::vector<char> header(header_bytes);
	std::memcpy(&header[0], "RIFF", 4);
	put_le(header, 4, data_bytes + std::uint32_t(header_bytes - 8), 4);
	std::memcpy(&header[8], "WAVEfmt ", 8);
	put_le(header, 16, 16, 4);                             // the format chunk's size
	put_le(header, 20, 1, 2);                              // PCM
	put_le(header, 22, 1, 2);                              // mono
	put_le(header, 24, std::uint32_t(sample_rate), 4);     // frames per second
	put_le(header, 28, std::uint32_t(sample_rate) * 2, 4); // bytes per second
	put_le(header, 32, 2, 2);                              // bytes per frame
	put_le(header, 34, 16, 2);                             // bits per sample
	std::memcpy(&header[36], "data", 4);
	put_le(header, 40, data_bytes, 4);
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
