// SPDX-License-Identifier: MIT
#include "wav.h"

#include <sndfile.h>

#include <cmath>
#include <sstream>
#include <vector>

// Reads speech files back in two ways: through libsndfile, for the loudness and length of their
// sound, and straight from the bytes, for exact checks of their headers. Both byte checks take
// their numbers from little_endian and collect mismatches in a Differences, which becomes one
// GoogleTest result. The WAV checks share is_exact_wav, which relies on fixed offsets; the RF64
// check has to walk its chunks, as padding may come before the data.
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
	// Samples of all channels are interleaved, so the buffer holds frames times channels.
	std::vector<double> samples(static_cast<std::size_t>(info.frames * info.channels));
	const sf_count_t read = sf_read_double(file, samples.data(), sf_count_t(samples.size()));
	double sum_of_squares = 0.0;
	sf_count_t first_loud = -1;
	sf_count_t last_loud = -1;
	// Bounded by what was read, which can be less than the header promised.
	for (sf_count_t i = 0; i < read; ++i) {
		const double sample = samples[std::size_t(i)];
		sum_of_squares += sample * sample;
		if (std::fabs(sample) > 0.01) {
			last_loud = i;
			first_loud = first_loud < 0 ? i : first_loud;
		}
	}
	if (first_loud >= 0 && info.samplerate > 0) {
		// The indices count samples, so they are divided down to frames; the 1 counts the last
		// loud frame itself. In mono at 22050 Hz, loud from index 100 to 22149 gives 22049 + 1
		// frames, which is 1.0 second.
		const sf_count_t loud_frames = (last_loud - first_loud) / info.channels + 1;
		summary.sound_seconds = double(loud_frames) / info.samplerate;
	}
	summary.rms = read > 0 ? std::sqrt(sum_of_squares / double(read)) : 0.0;
	sf_close(file);
	return summary;
}

long long sndfile_frames(const std::string &path)
{
	SF_INFO info = {};
	SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr) {
		return -1;
	}
	sf_close(file);
	// sf_open filled info, a local copy, so it outlives the closed file.
	return info.frames;
}

namespace {

// Starts at the last byte, the most significant: 44 AC 00 00 in hex becomes 0xAC44, or 44100. The
// caller makes sure that at + size stays within bytes, as the indexing is unchecked; size is at
// most 8.
std::uint64_t little_endian(const std::string &bytes, std::size_t at, std::size_t size)
{
	std::uint64_t value = 0;
	for (std::size_t i = size; i-- > 0;) {
		// Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
		// would overwrite the higher bits.
		value = value << 8U | static_cast<unsigned char>(bytes[at + i]);
	}
	return value;
}

} // namespace

// The offsets hold only for a 16-byte fmt chunk with the data chunk right behind it: 12 + 8 + 16
// puts the data ID at 36.
WavHeader read_wav_header(const std::string &bytes)
{
	WavHeader header;
	header.riff_id = bytes.substr(0, 4);
	header.riff_size = std::uint32_t(little_endian(bytes, 4, 4));
	header.wave_and_fmt_ids = bytes.substr(8, 8);
	header.fmt_size = std::uint32_t(little_endian(bytes, 16, 4));
	header.audio_format = std::uint16_t(little_endian(bytes, 20, 2));
	header.channels = std::uint16_t(little_endian(bytes, 22, 2));
	header.sample_rate = std::uint32_t(little_endian(bytes, 24, 4));
	header.byte_rate = std::uint32_t(little_endian(bytes, 28, 4));
	header.block_align = std::uint16_t(little_endian(bytes, 32, 2));
	header.bits_per_sample = std::uint16_t(little_endian(bytes, 34, 2));
	header.data_id = bytes.substr(36, 4);
	header.data_size = std::uint32_t(little_endian(bytes, 40, 4));
	return header;
}

namespace {

// Gathers what differs from what it must be, a line each.
class Differences {
public:
	// A mismatch is noted and the checks go on, so one failure lists every wrong field.
	template <typename Actual, typename Expected>
	void expect(const char *field, const Actual &actual, const Expected &expected)
	{
		if (actual != expected) {
			wrong_ << "\n  " << field << " is " << actual << ", not " << expected;
		}
	}
	void add(const std::string &line) { wrong_ << "\n  " << line; }

	// The format chunk's fields at `at`, after its ID.
	void expect_format(const std::string &bytes, std::size_t at, int sample_rate)
	{
		const auto rate = std::uint64_t(sample_rate);
		expect("the fmt chunk's size", little_endian(bytes, at, 4), 16U);
		expect("the audio format (1: PCM)", little_endian(bytes, at + 4, 2), 1U);
		expect("the channel count", little_endian(bytes, at + 6, 2), 1U);
		expect("the sample rate", little_endian(bytes, at + 8, 4), rate);
		// One channel of two bytes a sample: 22050 Hz gives 44100 bytes a second.
		expect("the byte rate", little_endian(bytes, at + 12, 4), rate * 2);
		expect("the block alignment", little_endian(bytes, at + 16, 2), 2U);
		expect("the bits per sample", little_endian(bytes, at + 18, 2), 16U);
	}

	::testing::AssertionResult result(const char *kind, std::uint64_t file_bytes) const
	{
		// No text gathered is what counts as success.
		if (wrong_.str().empty()) {
			return ::testing::AssertionSuccess();
		}
		// The kind completes the article: " WAV" reads "a WAV", "n RF64 file" reads "an RF64
		// file".
		return ::testing::AssertionFailure()
		       << "a" << kind << " of " << file_bytes << " bytes:" << wrong_.str();
	}

private:
	std::ostringstream wrong_;
};

::testing::AssertionResult is_exact_wav(const std::string &start, std::uint64_t file_bytes,
					int sample_rate, WavLengths lengths)
{
	// Has to come first, as read_wav_header needs all 44 bytes.
	if (start.size() < wav_header_bytes) {
		return ::testing::AssertionFailure()
		       << start.size() << " bytes, fewer than a WAV header's 44";
	}
	const WavHeader header = read_wav_header(start);
	const bool unknown = lengths == WavLengths::unknown;
	Differences differences;
	differences.expect("the RIFF chunk's ID", header.riff_id, std::string("RIFF"));
	// A file of 44144 bytes must carry 44136 here and 44100 as its data size. With unknown
	// lengths, neither field is compared with the file's size.
	differences.expect("the RIFF size", std::uint64_t(header.riff_size),
			   unknown ? std::uint64_t(unknown_riff_size) : file_bytes - 8);
	differences.expect("the WAVE and fmt IDs", header.wave_and_fmt_ids,
			   std::string("WAVEfmt "));
	differences.expect_format(start, 16, sample_rate);
	differences.expect("the data chunk's ID", header.data_id, std::string("data"));
	differences.expect("the data size", std::uint64_t(header.data_size),
			   unknown ? std::uint64_t(unknown_data_size)
				   : file_bytes - wav_header_bytes);
	// The header is an even 44 bytes and a sample takes two, so an odd total ends in half a
	// sample.
	if (file_bytes % 2 != 0) {
		differences.add(std::to_string(file_bytes) + " bytes: the last sample is cut");
	}
	return differences.result(" WAV", file_bytes);
}

} // namespace

::testing::AssertionResult is_exact_speech_wav(const std::string &bytes, int sample_rate,
					       WavLengths lengths)
{
	return is_exact_wav(bytes, bytes.size(), sample_rate, lengths);
}

::testing::AssertionResult is_exact_speech_wav_start(const std::string &start,
						     std::uint64_t file_bytes, int sample_rate)
{
	// A start shorter than the header stays short here, and is_exact_wav refuses it.
	return is_exact_wav(start.substr(0, wav_header_bytes), file_bytes, sample_rate,
			    WavLengths::of_the_file);
}

::testing::AssertionResult is_exact_speech_rf64(const std::string &start, std::uint64_t file_bytes,
						int sample_rate, std::uint64_t &data_offset)
{
	// 12 bytes of RF64 ID, size and WAVE, then the ds64 chunk's 8-byte header and 28-byte body.
	const std::size_t ds64_end = 48;
	const std::size_t fmt_end = ds64_end + 24;
	// Room for at least one chunk header after fmt, 80 bytes in all. On this return, data_offset
	// is left as it was.
	if (start.size() < fmt_end + 8) {
		return ::testing::AssertionFailure()
		       << start.size() << " bytes, fewer than an RF64 header's";
	}
	Differences differences;
	differences.expect("the RF64 chunk's ID", start.substr(0, 4), std::string("RF64"));
	differences.expect("the 32-bit RIFF size", little_endian(start, 4, 4), 0xffffffffU);
	differences.expect("the WAVE and ds64 IDs", start.substr(8, 8), std::string("WAVEds64"));
	differences.expect("the ds64 chunk's size", little_endian(start, 16, 4), 28U);
	differences.expect("ds64's RIFF size", little_endian(start, 20, 8), file_bytes - 8);
	differences.expect("ds64's table length", little_endian(start, 44, 4), 0U);
	differences.expect("the fmt chunk's ID", start.substr(ds64_end, 4), std::string("fmt "));
	differences.expect_format(start, ds64_end + 4, sample_rate);
	// Padding, then the data chunk's header.
	std::size_t at = fmt_end;
	// The bound is tested before the ID and size are read. A JUNK chunk of 4008 bytes at 72 moves
	// on to 72 + 8 + 4008 = 4088, so the samples would start at 4096.
	while (at + 8 <= start.size() && start.compare(at, 4, "JUNK") == 0) {
		at += 8 + std::size_t(little_endian(start, at + 4, 4));
	}
	// Also reached when start ends within the padding; data_offset is then not set.
	if (at + 8 > start.size() || start.compare(at, 4, "data") != 0) {
		differences.add("no data chunk after the padding");
	} else {
		data_offset = at + 8;
		differences.expect("the 32-bit data size", little_endian(start, at + 4, 4),
				   0xffffffffU);
		differences.expect("ds64's data size", little_endian(start, 28, 8),
				   file_bytes - data_offset);
		// In mono, frames and samples are the same count, two bytes each.
		differences.expect("ds64's sample count", little_endian(start, 36, 8),
				   (file_bytes - data_offset) / 2);
	}
	if (file_bytes % 2 != 0) {
		differences.add(std::to_string(file_bytes) + " bytes: the last sample is cut");
	}
	return differences.result("n RF64 file", file_bytes);
}

std::string wav_samples(const std::string &bytes)
{
	// Cuts at 44 without looking at the header, so it suits only the canonical layout; an RF64
	// file's samples start at data_offset.
	return bytes.size() < wav_header_bytes ? std::string() : bytes.substr(wav_header_bytes);
}
