// SPDX-License-Identifier: MIT
// The speech written as WAV (mono, 16-bit PCM) to the path VELMARITH_OUTPUT
// names. What is at the path decides how:
//
// - nothing, or a regular file: each speech goes to an unnamed file in the
//   same folder, which is synced to disk and then renamed over the path once
//   the speech is complete. A process that dies at any moment leaves the old file
//   or the new one, never a part of one. A replaced file's successor takes
//   over its owner and group where this process may set them, its permission
//   bits and ACL, its extended attributes and the inode flags that say how it
//   is kept; a hard link to it keeps the old content, as with any
//   replacement by rename.
// - a regular file this process may write but not replace (the folder takes
//   no new names, or forbids taking this one away): written into, in place,
//   for every speech. Not atomic; a process that dies mid-speech leaves a
//   WAV of what was written, whose header gives its lengths as unknown.
// - a symbolic link: followed; what it points to is written as above, and
//   the link stays.
// - a character device, FIFO or socket: written straight into, in order,
//   each speech as a WAV stream whose lengths say "unknown".
// - anything else (a folder, a block device) is refused.
//
// A file this process may not write is refused and left as it is, and so is a
// regular file that a link leads to but that has no name of its own (a
// deleted file reached through /proc).

#include "file_attributes.h"
#include "output.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits.h>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::size_t header_bytes = 44;
// Bytes gathered before they are written: each write is a system call, and
// eSpeak NG hands over a few thousand samples at a time.
const std::size_t block_bytes = 65536;
// How much of a speech is written before the disk is asked to take it, while
// the speech goes on, so that the sync before the file is placed finds little
// left to write: the first block at once (a sentence fills one or two), then
// a mebibyte at a time, so that a long speech makes few calls.
const off_t first_writeback_step = off_t(block_bytes / 2);
const off_t writeback_step = off_t(1) << 20;
// The page that holds the header is left to the sync: it is written again
// once the lengths are known, and written early, the header's write could
// wait for it.
const off_t header_page = 4096;
// The lengths a WAV stream carries when its end is not known when it begins,
// as eSpeak NG's own command writes them.
const std::uint32_t stream_data_bytes = 0x7ffff000;
// How long InitSpeech waits for a FIFO's reader to come.
const auto fifo_reader_wait = std::chrono::seconds(2);

void put_le(std::vector<char> &bytes, std::size_t at, std::uint32_t value, int size)
{
	for (int i = 0; i < size; ++i) {
		bytes[at + std::size_t(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
	}
}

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

// Writes all of `bytes` to `fd`. When the descriptor is not ready, waits for
// it or for `cancel_fd`, whichever comes first; a cancellation fails the
// write.
bool write_all(int fd, const std::vector<char> &bytes, bool is_socket, int cancel_fd)
{
	std::size_t done = 0;
	while (done < bytes.size()) {
		// A socket whose peer has gone must fail the write, not raise SIGPIPE
		// in the host; a FIFO's SIGPIPE is blocked on the speaking thread.
		const ssize_t written =
			is_socket ? send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL)
				  : ::write(fd, bytes.data() + done, bytes.size() - done);
		if (written >= 0) {
			done += std::size_t(written);
			continue;
		}
		if (errno == EINTR) {
			continue;
		}
		if (errno != EAGAIN && errno != EWOULDBLOCK) {
			return false;
		}
		pollfd waits[2] = {{fd, POLLOUT, 0}, {cancel_fd, POLLIN, 0}};
		if (poll(waits, cancel_fd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR) {
			return false;
		}
		if ((waits[1].revents & POLLIN) != 0) {
			return false;
		}
	}
	return true;
}

// Adds samples to `block`, little-endian, and writes the block out to `fd`
// once it holds `block_bytes` or more.
bool add_to_block(std::vector<char> &block, const short *samples, std::size_t count, int fd,
		  bool is_socket, int cancel_fd)
{
	append_samples(block, samples, count);
	if (block.size() < block_bytes) {
		return true;
	}
	const bool written = write_all(fd, block, is_socket, cancel_fd);
	block.clear();
	return written;
}

// A short name of the library's own for a file in the target's folder, so
// that even the longest target name leaves room for it.
std::string temporary_name()
{
	static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
	thread_local std::minstd_rand random(std::random_device{}());
	std::string name = ".velmarith-";
	for (int i = 0; i < 8; ++i) {
		name += letters[random() % (sizeof letters - 1)];
	}
	return name;
}

// A descriptor, closed when this goes unless it was let go.
class Descriptor {
public:
	explicit Descriptor(int fd = -1) : fd_(fd) {}
	~Descriptor() { reset(); }
	Descriptor(const Descriptor &) = delete;
	Descriptor &operator=(const Descriptor &) = delete;

	int get() const { return fd_; }
	int release()
	{
		const int fd = fd_;
		fd_ = -1;
		return fd;
	}
	void reset(int fd = -1)
	{
		if (fd_ >= 0) {
			close(fd_);
		}
		fd_ = fd;
	}

private:
	int fd_;
};

// A regular file the speech is written to, a block at a time.
class FileOutput : public Output {
public:
	FileOutput(const FileOutput &) = delete;
	FileOutput &operator=(const FileOutput &) = delete;

	bool takes_samples_as_they_come() const override { return false; }

	// Nothing past what a WAV file's lengths can say is written.
	bool write(const short *samples, std::size_t count, int cancel_fd) override
	{
		if (count * 2 > stream_data_bytes - data_bytes_) {
			return false;
		}
		data_bytes_ += count * 2;
		if (!gather_or_write(samples, count, cancel_fd)) {
			return false;
		}
		const off_t written = end() - off_t(block_.size());
		if (written - writeback_from_ >=
		    (writeback_from_ == header_page ? first_writeback_step : writeback_step)) {
			// Only a start: whether it took is for the sync to tell.
			(void)sync_file_range(file_.get(), writeback_from_,
					      written - writeback_from_, SYNC_FILE_RANGE_WRITE);
			writeback_from_ = written;
		}
		return true;
	}

protected:
	explicit FileOutput(int sample_rate, int file = -1) : file_(file), sample_rate_(sample_rate)
	{
	}
	~FileOutput() override = default;

	// Starts gathering a speech's samples after `first`.
	void start_speech(std::vector<char> first)
	{
		block_ = std::move(first);
		data_bytes_ = 0;
		writeback_from_ = header_page;
	}

	// Writes what is left of the speech, then the lengths into the header.
	bool write_rest_and_lengths(int cancel_fd)
	{
		const std::vector<char> header =
			wav_header(sample_rate_, std::uint32_t(data_bytes_));
		return write_all(file_.get(), block_, false, cancel_fd) &&
		       pwrite(file_.get(), header.data(), header.size(), 0) ==
			       ssize_t(header.size());
	}

	// Where the file ends: after the samples.
	off_t end() const { return off_t(header_bytes + data_bytes_); }

private:
	// Samples that fill a block with what is gathered are written from where
	// they are, after it, in one call: the engine sends a file's speech in
	// messages of a half block, which are then never copied.
	bool gather_or_write(const short *samples, std::size_t count, int cancel_fd)
	{
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
		(void)cancel_fd; // a regular file does not make a write wait
		const std::size_t bytes = count * sizeof *samples;
		if (block_.size() + bytes < block_bytes / 2) {
			append_samples(block_, samples, count);
			return true;
		}
		iovec parts[2] = {{block_.data(), block_.size()},
				  { const_cast<short *>(samples),
				    bytes }};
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
		return add_to_block(block_, samples, count, file_.get(), false, cancel_fd);
#endif
	}

protected:
	Descriptor file_;
	int sample_rate_;
	std::vector<char> block_;

private:
	std::size_t data_bytes_ = 0;
	off_t writeback_from_ = header_page;
};

// A regular file, replaced atomically when each speech is complete.
class ReplacedFile : public FileOutput {
public:
	// `original`, the file at the path (or -1 when there is none yet), is
	// the replacement's model and this output's from here on.
	ReplacedFile(int folder, std::string name, int sample_rate, int original)
	    : FileOutput(sample_rate), folder_(folder), name_(std::move(name)), original_(original)
	{
	}
	~ReplacedFile() override { discard(); }
	ReplacedFile(const ReplacedFile &) = delete;
	ReplacedFile &operator=(const ReplacedFile &) = delete;

	bool prepare() override
	{
		if (file_.get() < 0 && !create()) {
			return false;
		}
		start_speech(wav_header(sample_rate_, 0));
		return true;
	}

	bool finish(bool complete, int cancel_fd) override
	{
		bool placed = complete && write_rest_and_lengths(cancel_fd);
		if (placed && original_.get() >= 0) {
			// Writing would have cleared them.
			carry_over_privileges(original_.get(), file_.get());
		}
		placed = placed && fsync(file_.get()) == 0 && place();
		block_.clear();
		if (placed) {
			// The file now at the path is the next replacement's model.
			original_.reset(file_.release());
		}
		discard();
		return placed;
	}

	// Creates the file the next speech is written to: unnamed where the file
	// system allows it, so that nothing is left behind whatever happens.
	// It takes over what the original carries before any sample is in it.
	bool create()
	{
		file_.reset(openat(folder_.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, new_mode()));
		if (file_.get() < 0 &&
		    (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
			for (int attempt = 0; attempt < 100 && file_.get() < 0; ++attempt) {
				std::string name = temporary_name();
				file_.reset(openat(folder_.get(), name.c_str(),
						   O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC,
						   new_mode()));
				if (file_.get() >= 0) {
					temporary_name_ = std::move(name);
				} else if (errno != EEXIST) {
					break;
				}
			}
		}
		if (file_.get() < 0) {
			return false;
		}
		if (original_.get() >= 0 && !carry_over_attributes(original_.get(), file_.get())) {
			discard();
			return false;
		}
		return true;
	}

private:
	// A replacement is made readable by its owner alone until it has the
	// original's permissions, in case it has a name meanwhile.
	mode_t new_mode() const { return original_.get() >= 0 ? 0600 : 0666; }

	// Gives the complete file the target's name.
	bool place()
	{
		bool placed = false;
		if (!temporary_name_.empty()) {
			placed = renameat(folder_.get(), temporary_name_.c_str(), folder_.get(),
					  name_.c_str()) == 0;
		} else {
			// Straight to the name where nothing is there yet; otherwise
			// under a name of its own first, then renamed over the target
			// (a process killed between the two leaves that name). A file
			// replaced is known to be there.
			placed = original_.get() < 0 && link_as(name_);
			if (!placed && (original_.get() >= 0 || errno == EEXIST)) {
				std::string name;
				for (int attempt = 0; attempt < 100 && !placed; ++attempt) {
					name = temporary_name();
					placed = link_as(name);
					if (!placed && errno != EEXIST) {
						return false;
					}
				}
				if (placed && renameat(folder_.get(), name.c_str(), folder_.get(),
						       name_.c_str()) != 0) {
					unlinkat(folder_.get(), name.c_str(), 0);
					placed = false;
				}
			}
		}
		if (placed) {
			// The folder is not synced: after a crash it may still name
			// the old file, which is complete too.
			temporary_name_.clear();
		}
		return placed;
	}

	bool link_as(const std::string &name) const
	{
		const std::string self = "/proc/self/fd/" + std::to_string(file_.get());
		if (linkat(AT_FDCWD, self.c_str(), folder_.get(), name.c_str(),
			   AT_SYMLINK_FOLLOW) == 0) {
			return true;
		}
		// Without /proc, naming the descriptor itself takes a privilege.
		return errno == ENOENT &&
		       linkat(file_.get(), "", folder_.get(), name.c_str(), AT_EMPTY_PATH) == 0;
	}

	void discard()
	{
		file_.reset();
		if (!temporary_name_.empty()) {
			unlinkat(folder_.get(), temporary_name_.c_str(), 0);
			temporary_name_.clear();
		}
	}

	Descriptor folder_;
	std::string name_;
	Descriptor original_;
	std::string temporary_name_; // empty while the file has no name
};

// A regular file that cannot be replaced but may be written, written into.
// Not atomic: from a speech's first samples on, the file holds a WAV whose
// header gives its lengths as unknown, of the samples written so far, until
// the complete speech's lengths are written. A process killed meanwhile
// leaves a WAV that players read up to where it stopped.
class InPlaceFile : public FileOutput {
public:
	InPlaceFile(int file, int sample_rate) : FileOutput(sample_rate, file) {}

	bool prepare() override
	{
		start_speech({});
		begun_ = false;
		return true;
	}

	bool write(const short *samples, std::size_t count, int cancel_fd) override
	{
		return (begun_ || begin(cancel_fd)) && FileOutput::write(samples, count, cancel_fd);
	}

	// Cut short, the file keeps the samples written so far, as a process
	// killed at that moment would leave it. A file that lost its last name
	// meanwhile (removed, or replaced by another) took the speech with it.
	bool finish(bool complete, int cancel_fd) override
	{
		struct stat status = {};
		const bool written = complete && (begun_ || begin(cancel_fd)) &&
				     write_rest_and_lengths(cancel_fd) &&
				     ftruncate(file_.get(), end()) == 0 &&
				     fsync(file_.get()) == 0 && fstat(file_.get(), &status) == 0 &&
				     status.st_nlink > 0;
		block_.clear();
		return written;
	}

private:
	// The old content goes only once the speech has samples to write.
	bool begin(int cancel_fd)
	{
		begun_ = ftruncate(file_.get(), 0) == 0 && lseek(file_.get(), 0, SEEK_SET) == 0 &&
			 write_all(file_.get(), wav_header(sample_rate_, stream_data_bytes), false,
				   cancel_fd);
		return begun_;
	}

	bool begun_ = false;
};

// A character device, FIFO or socket, written in order as the speech comes.
class Stream : public Output {
public:
	Stream(int fd, bool is_socket, int sample_rate)
	    : fd_(fd), is_socket_(is_socket), sample_rate_(sample_rate)
	{
	}
	~Stream() override { close(fd_); }
	Stream(const Stream &) = delete;
	Stream &operator=(const Stream &) = delete;

	bool prepare() override
	{
		block_ = wav_header(sample_rate_, stream_data_bytes);
		return true;
	}

	bool takes_samples_as_they_come() const override { return true; }

	bool write(const short *samples, std::size_t count, int cancel_fd) override
	{
		return add_to_block(block_, samples, count, fd_, is_socket_, cancel_fd);
	}

	bool finish(bool complete, int cancel_fd) override
	{
		const bool written = complete && write_all(fd_, block_, is_socket_, cancel_fd);
		block_.clear();
		return written;
	}

private:
	int fd_;
	bool is_socket_;
	int sample_rate_;
	std::vector<char> block_;
};

// The stream output on `fd`, which it owns from here on: closed here when
// there is no memory for the output.
std::unique_ptr<Output> stream_output(int fd, bool is_socket, int sample_rate)
{
	std::unique_ptr<Output> stream(new (std::nothrow) Stream(fd, is_socket, sample_rate));
	if (!stream) {
		close(fd);
	}
	return stream;
}

std::string folder_of(const std::string &path)
{
	const std::string::size_type slash = path.rfind('/');
	if (slash == std::string::npos) {
		return ".";
	}
	return slash == 0 ? "/" : path.substr(0, slash);
}

std::string name_in_folder(const std::string &path)
{
	const std::string::size_type slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The path that symbolic links at `path` lead to, the last one included; it
// need not exist. Empty when the links go round in circles.
std::string follow_links(std::string path)
{
	for (int hops = 0; hops < 40; ++hops) {
		struct stat status = {};
		if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
			return path;
		}
		std::vector<char> target(PATH_MAX);
		const ssize_t length = readlink(path.c_str(), target.data(), target.size());
		if (length <= 0 || std::size_t(length) >= target.size()) {
			return {};
		}
		const std::string link(target.data(), std::size_t(length));
		if (link[0] == '/') {
			path = link;
		} else {
			path = folder_of(path);
			path += '/';
			path += link;
		}
	}
	return {};
}

bool has_capability(int capability)
{
	__user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
	__user_cap_data_struct sets[2] = {};
	return syscall(SYS_capget, &header, sets) == 0 &&
	       (sets[capability / 32].effective & (1U << (capability % 32))) != 0;
}

// Whether the kernel would refuse to give `name` in `folder` to a new file,
// where it names the regular file `file`: the folder forbids new names
// (its permissions, read-only or immutable) or taking a name away
// (append-only, or sticky, owned, like the file, by another user), or the
// file is mounted over the name.
bool replacing_is_refused(int folder, int file)
{
	struct stat folder_status = {};
	struct stat file_status = {};
	int folder_flags = 0;
	struct statx file_statx = {};
	if (fstat(folder, &folder_status) != 0 || fstat(file, &file_status) != 0) {
		return true;
	}
	const uid_t user = geteuid();
	return faccessat(folder, ".", W_OK | X_OK, AT_EACCESS) != 0 ||
	       (ioctl(folder, FS_IOC_GETFLAGS, &folder_flags) == 0 &&
		(folder_flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0) ||
	       ((folder_status.st_mode & S_ISVTX) != 0 && file_status.st_uid != user &&
		folder_status.st_uid != user && !has_capability(CAP_FOWNER)) ||
	       (statx(file, "", AT_EMPTY_PATH, 0, &file_statx) == 0 &&
		(file_statx.stx_attributes & file_statx.stx_attributes_mask &
		 STATX_ATTR_MOUNT_ROOT) != 0);
}

// A regular file at `path`: `existing`, the file there opened for writing
// (owned here), or -1 when there is none yet.
std::unique_ptr<Output> open_regular_file(const char *path, int sample_rate, int existing)
{
	Descriptor original(existing);
	const std::string target = follow_links(path);
	const std::string name = name_in_folder(target);
	if (target.empty() || name.empty() || name == "." || name == "..") {
		return nullptr;
	}
	Descriptor folder(open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (folder.get() < 0) {
		return nullptr;
	}
	// A link into /proc can lead to a file that has no name in any folder
	// (a deleted file, or one in memory): only a file found again under the
	// name the links give is written.
	struct stat named = {};
	struct stat opened = {};
	if (existing >= 0 &&
	    (fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
	     fstat(existing, &opened) != 0 || named.st_dev != opened.st_dev ||
	     named.st_ino != opened.st_ino)) {
		return nullptr;
	}
	// Decided once, here: a file that may be written but not replaced is
	// written into for every speech of the cycle.
	if (existing >= 0 && replacing_is_refused(folder.get(), existing)) {
		std::unique_ptr<Output> in_place(new (std::nothrow)
							 InPlaceFile(existing, sample_rate));
		if (in_place) {
			(void)original.release();
		}
		return in_place;
	}
	std::unique_ptr<ReplacedFile> file(
		new (std::nothrow) ReplacedFile(folder.get(), name, sample_rate, original.get()));
	if (!file) {
		return nullptr;
	}
	(void)folder.release();
	(void)original.release();
	// Made now, so that an output that cannot be created fails InitSpeech.
	if (!file->create()) {
		return nullptr;
	}
	return file;
}

// A FIFO cannot be opened for writing before it has a reader.
int open_fifo(const char *path)
{
	const auto deadline = std::chrono::steady_clock::now() + fifo_reader_wait;
	for (;;) {
		const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
		if (fd >= 0 || errno != ENXIO || std::chrono::steady_clock::now() >= deadline) {
			return fd;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
}

int connect_socket(const char *path)
{
	sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	const std::size_t length = std::strlen(path);
	if (length >= sizeof address.sun_path) {
		return -1;
	}
	std::memcpy(address.sun_path, path, length + 1);
	const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
	if (fd >= 0 &&
	    connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

} // namespace

std::unique_ptr<Output> open_wav_output(const char *path, int sample_rate)
{
	// Opening without creating tells whether the path may be written, and
	// what is there, through any symbolic links.
	const int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	struct stat status = {};
	if (fd >= 0) {
		// A block device is not written over: a mistyped path must not
		// destroy a disk's start.
		if (fstat(fd, &status) == 0 &&
		    (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
			return stream_output(fd, false, sample_rate);
		}
		if (S_ISREG(status.st_mode)) {
			return open_regular_file(path, sample_rate, fd);
		}
		close(fd);
		return nullptr;
	}
	if (errno == ENOENT) {
		return open_regular_file(path, sample_rate, -1);
	}
	if (errno != ENXIO || stat(path, &status) != 0) {
		return nullptr;
	}
	const int stream = S_ISFIFO(status.st_mode)   ? open_fifo(path)
			   : S_ISSOCK(status.st_mode) ? connect_socket(path)
						      : -1;
	if (stream < 0) {
		return nullptr;
	}
	return stream_output(stream, S_ISSOCK(status.st_mode), sample_rate);
}
