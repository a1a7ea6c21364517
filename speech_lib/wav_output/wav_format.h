// SPDX-License-Identifier: MIT
// The WAV format of a mono, 16-bit PCM speech: its header and its samples.
#ifndef SPEECH_LIB_WAV_OUTPUT_WAV_FORMAT_H
#define SPEECH_LIB_WAV_OUTPUT_WAV_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::size_t header_bytes = 44;
// The lengths a WAV stream carries when its end is not known when it begins,
// as eSpeak NG's own command writes them.
inline constexpr std::uint32_t stream_data_bytes = 0x7ffff000;

// The header of a speech of `data_bytes` bytes of samples.
std::vector<char> wav_header(int sample_rate, std::uint32_t data_bytes);

// Appends `count` samples to `bytes`, in WAV's byte order.
void append_samples(std::vector<char> &bytes, const short *samples, std::size_t count);

#endif
