// SPDX-License-Identifier: MIT
// Chooses the WAV target for the path VELMARITH_OUTPUT names, from what is
// there: a replaced file, a file written in place, a stream, or none. The
// rules are the table of "The WAV file" in docs/library.md, their one home:
// a change here changes that table too.

#include "../output.h"
#include "descriptor.h"
#include "targets.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// How long InitSpeech waits for a FIFO's reader to come.
const auto fifo_reader_wait = std::chrono::seconds(2);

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

// The absolute path of the folder `path` names, its links resolved; empty
// when it has none.
std::string absolute_folder(const std::string &path)
{
	char *const resolved = realpath(path.c_str(), nullptr);
	if (resolved == nullptr) {
		return {};
	}
	std::string folder = resolved;
	std::free(resolved);
	return folder;
}

// A regular file at `path`: `existing`, the file there opened for writing
// (owned here), or -1 when there is none yet. Sets `renamed` when the name
// led to another file by the time it was looked at.
std::unique_ptr<Output> open_regular_file(const char *path, int sample_rate, int existing,
					  bool &renamed)
{
	Descriptor original(existing);
	const std::string target = follow_links(path);
	PathTarget at{absolute_folder(folder_of(target)), name_in_folder(target)};
	if (target.empty() || at.folder.empty() || at.name.empty() || at.name == "." ||
	    at.name == "..") {
		return nullptr;
	}
	Descriptor folder(open(at.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
	if (folder.get() < 0) {
		return nullptr;
	}
	// A link into /proc can lead to a file that has no name in any folder
	// (a deleted file, or one in memory): only a file found again under the
	// name the links give is written. Another file there is one renamed
	// over the name since the open.
	struct stat named = {};
	struct stat opened = {};
	if (existing >= 0 &&
	    (fstatat(folder.get(), at.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
	     fstat(existing, &opened) != 0 || named.st_dev != opened.st_dev ||
	     named.st_ino != opened.st_ino)) {
		renamed = existing >= 0 && named.st_ino != 0 && S_ISREG(named.st_mode);
		return nullptr;
	}
	// Decided once, here: a file that may be written but not replaced is
	// written into for every speech of the cycle.
	if (existing >= 0 && replacing_is_refused(folder.get(), existing)) {
		std::unique_ptr<Output> in_place = in_place_file(existing, at, sample_rate);
		if (in_place) {
			(void)original.release();
		}
		return in_place;
	}
	return replaced_file(folder.release(), std::move(at), sample_rate, original.release());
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

// Opens what is at `path` once; sets `renamed` as open_regular_file does.
std::unique_ptr<Output> open_once(const char *path, int sample_rate, bool &renamed)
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
			return open_regular_file(path, sample_rate, fd, renamed);
		}
		close(fd);
		return nullptr;
	}
	if (errno == ENOENT) {
		return open_regular_file(path, sample_rate, -1, renamed);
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

} // namespace

std::unique_ptr<Output> open_wav_output(const char *path, int sample_rate)
{
	// Processes that speak to one path rename their files over it at any
	// moment: each rename between the open and the look is one more try.
	// Within the caller's bound, tries stop only for a path that keeps
	// changing faster than it can be opened.
	std::unique_ptr<Output> output;
	bool renamed = true;
	for (int attempt = 0; attempt < 1000 && !output && renamed; ++attempt) {
		renamed = false;
		output = open_once(path, sample_rate, renamed);
	}
	return output;
}
