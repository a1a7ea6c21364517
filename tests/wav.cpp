// SPDX-License-Identifier: MIT
#include "wav.h"

#include <sndfile.h>

#include <cmath>
#include <sstream>
#include <vector>

// Reads WAV output back in two independent ways. One goes through libsndfile from a path and
// measures level and audible length; the other decodes the fixed 44-byte header from bytes in
// memory and compares it with the expected values. The byte checks test the size before they
// decode, because the decoding does no bounds check of its own.
WavSummary summarise_wav(const std::string &path)
{
	WavSummary summary;
	SF_INFO info = {};
	SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr) {
		return summary;
	}
	summary.readable = true;
	summary.format = info.format;
	summary.channels = info.channels;
	summary.sample_rate = info.samplerate;
	summary.frames = info.frames;
	std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
	// Fewer samples than asked for may come back, so the figures below use this count. Doubles are
	// scaled to full scale 1.0 by default, which makes 0.01 below one percent.
	const sf_count_t read = sf_read_double(file, samples.data(), sf_count_t(samples.size()));
	double sum_of_squares = 0.0;
	sf_count_t first_loud = -1;
	sf_count_t last_loud = -1;
	for (sf_count_t i = 0; i < read; ++i) {
		const double sample = samples[std::size_t(i)];
		sum_of_squares += sample * sample;
		if (std::fabs(sample) > 0.01) {
			last_loud = i;
			first_loud = first_loud < 0 ? i : first_loud;
		}
	}
	if (first_loud >= 0 && info.samplerate > 0) {
		// Both ends count, hence the 1: in mono at 22050 Hz, loud samples 100 to 22149 give 22050
		// frames, one second.
		const sf_count_t loud_frames = (last_loud - first_loud) / info.channels + 1;
		summary.sound_seconds = double(loud_frames) / info.samplerate;
	}
	summary.rms = read > 0 ? std::sqrt(sum_of_squares / double(read)) : 0.0;
	sf_close(file);
	return summary;
}

namespace {

std::uint32_t little_endian(const std::string &bytes, std::size_t at, std::size_t size)
{
	std::uint32_t value = 0;
	for (std::size_t i = size; i-- > 0;) {
		// From the last byte down, so 00 f0 ff 7f becomes 0x7ffff000. The cast keeps bytes above
		// 0x7f from sign-extending over the others.
		value = value << 8U | static_cast<unsigned char>(bytes[at + i]);
	}
	return value;
}

} // namespace

// Offsets are fixed and no chunk is searched for: another chunk ahead of the data shows up as a
// wrong data ID.
WavHeader read_wav_header(const std::string &bytes)
{
	WavHeader header;
	header.riff_id = bytes.substr(0, 4);
	header.riff_size = little_endian(bytes, 4, 4);
	header.wave_and_fmt_ids = bytes.substr(8, 8);
	header.fmt_size = little_endian(bytes, 16, 4);
	header.audio_format = std::uint16_t(little_endian(bytes, 20, 2));
	header.channels = std::uint16_t(little_endian(bytes, 22, 2));
	header.sample_rate = little_endian(bytes, 24, 4);
	header.byte_rate = little_endian(bytes, 28, 4);
	header.block_align = std::uint16_t(little_endian(bytes, 32, 2));
	header.bits_per_sample = std::uint16_t(little_endian(bytes, 34, 2));
	header.data_id = bytes.substr(36, 4);
	header.data_size = little_endian(bytes, 40, 4);
	return header;
}

::testing::AssertionResult is_exact_speech_wav(const std::string &bytes, int sample_rate,
					       WavLengths lengths)
{
	if (bytes.size() < wav_header_bytes) {
		return ::testing::AssertionFailure()
		       << bytes.size() << " bytes, fewer than a WAV header's 44";
	}
	const WavHeader header = read_wav_header(bytes);
	const bool unknown = lengths == WavLengths::unknown;
	const auto rate = std::uint32_t(sample_rate);
	std::ostringstream wrong;
	// Collects mismatches instead of stopping at the first.
	const auto expect = [&wrong](const char *field, auto actual, auto expected) {
		if (actual != expected) {
			wrong << "\n  " << field << " is " << actual << ", not " << expected;
		}
	};
	expect("the RIFF chunk's ID", header.riff_id, std::string("RIFF"));
	// Compared in 64 bits, so an oversized file's length cannot wrap round to match. With 1000
	// sample bytes, 1036 is expected here and 1000 for the data.
	expect("the RIFF size", std::uint64_t(header.riff_size),
	       unknown ? std::uint64_t(unknown_riff_size) : std::uint64_t(bytes.size() - 8));
	expect("the WAVE and fmt IDs", header.wave_and_fmt_ids, std::string("WAVEfmt "));
	expect("the fmt chunk's size", header.fmt_size, 16U);
	expect("the audio format (1: PCM)", header.audio_format, 1U);
	expect("the channel count", header.channels, 1U);
	expect("the sample rate", header.sample_rate, rate);
	expect("the byte rate", header.byte_rate, rate * 2);
	expect("the block alignment", header.block_align, 2U);
	expect("the bits per sample", header.bits_per_sample, 16U);
	expect("the data chunk's ID", header.data_id, std::string("data"));
	expect("the data size", std::uint64_t(header.data_size),
	       unknown ? std::uint64_t(unknown_data_size)
		       : std::uint64_t(bytes.size() - wav_header_bytes));
	// The header's length is even, so an odd total means half a 16-bit sample.
	if (bytes.size() % 2 != 0) {
		wrong << "\n  " << bytes.size() << " bytes: the last sample is cut";
	}
	if (!wrong.str().empty()) {
		return ::testing::AssertionFailure()
		       << "a WAV of " << bytes.size() << " bytes:" << wrong.str();
	}
	return ::testing::AssertionSuccess();
}

std::string wav_samples(const std::string &bytes)
{
	// Without the check, substr would throw on input shorter than the header.
	return bytes.size() < wav_header_bytes ? std::string() : bytes.substr(wav_header_bytes);
}
