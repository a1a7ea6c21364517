// SPDX-License-Identifier: MIT
// A speech of any length reaches its WAV file: up to what RIFF's 32-bit
// lengths can count, a RIFF file with the file's own lengths; past that, an
// RF64 file. The engine double makes the gigabytes of samples, cheaply; sox
// and libsndfile read the files back.

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "library_copy.h"
#include "protocol.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

// RIFF's 32-bit RIFF size counts the data and 36 bytes of header.
const std::uint64_t largest_riff_samples = (0xffffffffULL - 36) / 2;

enum class Format { riff, rf64 };
enum class Target { replaced, in_place };

struct LongSpeech {
	const char *name;
	const char *folder; // where the file is written, or nullptr: the build folder
	std::uint64_t samples;
	Target target;
	Format format;
};

const LongSpeech long_speeches[] = {
	// The last sample RIFF can count: the RIFF size is 0xffffffff.
	{"TheLongestRiffIsByteForByteWhatItsLengthsSay", nullptr, largest_riff_samples,
	 Target::replaced, Format::riff},
	// One more, in the build folder: ext4 and XFS insert the header's room.
	{"OneSampleMoreIsRf64", nullptr, largest_riff_samples + 1, Target::replaced, Format::rf64},
	// On one that cannot (tmpfs), whose samples are moved up instead.
	{"OneSampleMoreIsRf64WhereTheFileSystemCannotInsert", "/dev/shm", largest_riff_samples + 1,
	 Target::replaced, Format::rf64},
	// A file written in place ends after its samples, wherever they moved.
	{"OneSampleMoreWrittenInPlaceIsRf64", nullptr, largest_riff_samples + 1, Target::in_place,
	 Format::rf64},
};

// The double's square wave: 25 samples at +1000, 25 at -1000, from the start
// of each message of the most samples.
short double_sample(std::uint64_t index)
{
	return (index % engine_protocol::max_samples / 25) % 2 == 0 ? 1000 : -1000;
}

std::string read_at(int fd, std::uint64_t offset, std::size_t size)
{
	std::string bytes(size, '\0');
	const ssize_t got = pread(fd, bytes.data(), size, off_t(offset));
	bytes.resize(got > 0 ? std::size_t(got) : 0);
	return bytes;
}

// Whether the samples in `bytes`, sample `first` and those after it, are the
// double's.
::testing::AssertionResult are_double_samples(const std::string &bytes, std::uint64_t first)
{
	for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
		const auto value =
			static_cast<short>(static_cast<unsigned char>(bytes[i]) |
					   static_cast<unsigned char>(bytes[i + 1]) << 8U);
		if (value != double_sample(first + i / 2)) {
			return ::testing::AssertionFailure()
			       << "sample " << first + i / 2 << " is " << value;
		}
	}
	return ::testing::AssertionSuccess();
}

// A folder of the test's own in `parent`, removed with what it holds.
class FolderIn {
public:
	explicit FolderIn(const std::string &parent) : path_(parent + "/velmarith-long.XXXXXX")
	{
		if (mkdtemp(path_.data()) == nullptr) {
			path_.clear();
		}
	}
	~FolderIn()
	{
		std::error_code ignored;
		if (!path_.empty()) {
			set_closed(false);
			std::filesystem::remove_all(path_, ignored);
		}
	}
	FolderIn(const FolderIn &) = delete;
	FolderIn &operator=(const FolderIn &) = delete;

	const std::string &path() const { return path_; }

	// Has the folder take no new names, so that a file in it is written in
	// place: for root, which any mode lets in, by letting no name go
	// (append-only). Returns why it cannot, or "".
	std::string close_to_new_names() { return set_closed(true); }

private:
	std::string set_closed(bool closed)
	{
		if (geteuid() != 0) {
			return chmod(path_.c_str(), closed ? 0555 : 0755) == 0 ? ""
									       : "chmod failed";
		}
		const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
		int flags = 0;
		bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
		flags = closed ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
		set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
		if (fd >= 0) {
			close(fd);
		}
		return set ? "" : "the folder cannot be made append-only here";
	}

	std::string path_;
};

class LongSpeechTest : public LibraryCopyTest, public ::testing::WithParamInterface<LongSpeech> {};

TEST_P(LongSpeechTest, ReachesItsFileWhole)
{
	const LongSpeech &speech = GetParam();
	const std::string parent = speech.folder != nullptr ? speech.folder : LONG_SPEECH_FOLDER;
	// Its samples, its header and a margin for what else writes there.
	const std::uint64_t needed = speech.samples * 2 + (std::uint64_t(256) << 20);
	struct statvfs space = {};
	if (statvfs(parent.c_str(), &space) != 0) {
		GTEST_SKIP() << parent << " is not there";
	}
	if (std::uint64_t(space.f_bavail) * space.f_frsize < needed) {
		GTEST_SKIP() << parent << " has less than the " << (needed >> 20)
			     << " MiB free that the file takes";
	}
	FolderIn folder(parent);
	ASSERT_FALSE(folder.path().empty()) << "no folder in " << parent;
	const std::string wav = folder.path() + "/speech.wav";
	struct stat old_file = {};
	if (speech.target == Target::in_place) {
		std::ofstream(wav) << "the old file";
		ASSERT_EQ(stat(wav.c_str(), &old_file), 0);
		const std::string why = folder.close_to_new_names();
		if (!why.empty()) {
			GTEST_SKIP() << why;
		}
	}
	setenv("VELMARITH_OUTPUT", wav.c_str(), 1);
	unsetenv("VELMARITH_ALSA_DEVICE");

	library.script("ready\nspeak " + std::to_string(speech.samples) + "\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	// A text long enough for the hours of sound, which the library
	// otherwise takes for an engine reading on past its text.
	ASSERT_EQ(library.SpeakText(sentence_repeated(1000).c_str()), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(120000), VELMARITH_OK);
	EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);

	struct stat status = {};
	ASSERT_EQ(stat(wav.c_str(), &status), 0) << "no file";
	if (speech.target == Target::in_place) {
		EXPECT_EQ(status.st_ino, old_file.st_ino) << "replaced, not written in place";
	}
	const auto file_bytes = std::uint64_t(status.st_size);
	const int fd = open(wav.c_str(), O_RDONLY | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	const std::string start = read_at(fd, 0, 65536);
	std::uint64_t data_offset = wav_header_bytes;
	if (speech.format == Format::riff) {
		EXPECT_TRUE(
			is_exact_speech_wav_start(start, file_bytes, engine_protocol::sample_rate));
	} else {
		EXPECT_TRUE(is_exact_speech_rf64(start, file_bytes, engine_protocol::sample_rate,
						 data_offset));
	}
	EXPECT_EQ(file_bytes - data_offset, speech.samples * 2);
	// The first and the last samples, each where it belongs.
	EXPECT_TRUE(are_double_samples(read_at(fd, data_offset, 65536), 0));
	const std::uint64_t last = speech.samples - 40000;
	EXPECT_TRUE(are_double_samples(read_at(fd, data_offset + last * 2, 80000), last));
	close(fd);

	const ProcessOutcome soxi = run_process({"/usr/bin/soxi", "-s", wav}, {});
	EXPECT_EQ(soxi.out, std::to_string(speech.samples) + "\n") << soxi.err;
	EXPECT_EQ(sndfile_frames(wav), (long long)speech.samples);
}

INSTANTIATE_TEST_SUITE_P(Speeches, LongSpeechTest, ::testing::ValuesIn(long_speeches),
			 [](const ::testing::TestParamInfo<LongSpeech> &row) {
				 return std::string(row.param.name);
			 });

// A stream cannot have its lengths written at its end: past RIFF's limit
// too, it keeps the header's unknown lengths, and every sample reaches it.
class LongStream : public LibraryCopyTest {};

TEST_F(LongStream, KeepsItsLengthsUnknownPastRiffsLimit)
{
	const ScratchDir scratch;
	const std::string fifo = scratch / "speech.fifo";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
	ASSERT_GE(reader, 0);
	std::atomic<bool> writer_gone{false};
	std::string header;
	std::uint64_t received = 0;
	std::thread drain([&] {
		std::vector<char> block(1 << 20);
		for (;;) {
			const ssize_t got = read(reader, block.data(), block.size());
			if (got > 0) {
				const auto taken = std::min(std::size_t(got),
							    wav_header_bytes - header.size());
				header.append(block.data(), taken);
				received += std::uint64_t(got);
			} else if (got == 0 && writer_gone) {
				return;
			} else {
				pollfd wait = {reader, POLLIN, 0};
				poll(&wait, 1, 10);
			}
		}
	});
	setenv("VELMARITH_OUTPUT", fifo.c_str(), 1);
	unsetenv("VELMARITH_ALSA_DEVICE");
	const std::uint64_t samples = largest_riff_samples + 1;
	library.script("ready\nspeak " + std::to_string(samples) + "\n");
	ASSERT_EQ(library.InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(library.SpeakText(sentence_repeated(1000).c_str()), VELMARITH_OK);
	EXPECT_EQ(library.WaitUntilSpeechIsDone(120000), VELMARITH_OK);
	EXPECT_EQ(library.CleanupSpeech(), VELMARITH_OK);
	writer_gone = true;
	drain.join();
	close(reader);

	EXPECT_TRUE(is_exact_speech_wav(header, engine_protocol::sample_rate, WavLengths::unknown));
	EXPECT_EQ(received, wav_header_bytes + samples * 2);
}

} // namespace
