// SPDX-License-Identifier: MIT
// The WAV format of a mono, 16-bit PCM speech: its header and its samples.
#ifndef SPEECH_LIB_WAV_OUTPUT_WAV_FORMAT_H
#define SPEECH_LIB_WAV_OUTPUT_WAV_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t header_bytes = 44;
// The data length a WAV stream's header carries when its end is not known as
// it begins, as eSpeak NG's own command writes it.
inline constexpr std::uint32_t unknown_data_bytes = 0x7ffff000;
// The most sample bytes a RIFF WAV file's 32-bit lengths can count: its RIFF
// size, the data and the 36 bytes of header after the size, must fit in 32
// bits, and the data is whole samples. A longer speech is written as RF64.
inline constexpr std::uint64_t riff_most_data_bytes =
	(0xffffffffU - (header_bytes - 8)) & ~std::uint64_t(1);
// What RF64 writes in the 32-bit lengths: "see the ds64 chunk".
inline constexpr std::uint32_t rf64_length = 0xffffffff;
// The chunks an RF64 header has beyond RIFF's: 'ds64' (the 64-bit RIFF and
// data sizes and the sample count, and no table), then after 'fmt ' a 'JUNK'
// chunk's own 8 bytes, which pads the header to the length asked for.
inline constexpr std::size_t ds64_chunk_bytes = 36;
inline constexpr std::size_t rf64_least_header_bytes = header_bytes + ds64_chunk_bytes + 8;

// The RIFF header of a speech of `data_bytes` bytes of samples.
std::vector<char> wav_header(int sample_rate, std::uint32_t data_bytes);

// The RF64 header, `size` bytes (even, at least rf64_least_header_bytes), of a
// speech of `data_bytes` bytes of samples that follow it.
std::vector<char> rf64_header(int sample_rate, std::uint64_t data_bytes, std::size_t size);

// Appends `count` samples to `bytes`, in WAV's byte order.
void append_samples(std::vector<char> &bytes, const short *samples, std::size_t count);

#endif
