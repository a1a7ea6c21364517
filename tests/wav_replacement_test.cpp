// SPDX-License-Identifier: MIT
// A WAV file that is already at the output's path: what its replacement
// keeps of it, where it is written in place instead because it may be
// written but not replaced, and what a process killed meanwhile leaves.
//
// Arguments after GoogleTest's own:
//   --program=PATH      the program
//   --library-dir=DIR   the folder of the speech library it is to bind
//
// Run as root, the cases get an ext4 file system of their own (a scratch
// image, loop-mounted in a mount namespace of the test's own), and the
// other user's cases run as nobody; where that cannot be had, the cases that
// need it are skipped with the reason.

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.h"
#include "machine_load.h"
#include "velmarith_espeak.h"
#include "wav.h"

namespace {

struct Parameters {
	std::string program;
	std::string library_dir;
};
Parameters parameters;

const uid_t nobody = 65534;
const char init_failed[] = "Failed to initialize Velmarith.\n";
// Larger than any speech here, so that what is left of it shows.
const std::size_t old_bytes = std::size_t(4) << 20;

struct stat status_of(const std::string &path)
{
	struct stat status = {};
	EXPECT_EQ(lstat(path.c_str(), &status), 0) << path << ": " << std::strerror(errno);
	return status;
}

std::string error_text(const std::string &what)
{
	return what + ": " + std::strerror(errno);
}

bool single_threaded()
{
	const std::filesystem::directory_iterator tasks("/proc/self/task");
	return std::distance(begin(tasks), end(tasks)) == 1;
}

// An ext4 file system of the test's own at `at`, unmounted when this goes;
// `unavailable` says why there is none.
class ScratchExt4 {
public:
	ScratchExt4(const std::string &image, const std::string &at)
	{
		if (geteuid() != 0) {
			unavailable = "mounting a file system takes root";
			return;
		}
		// A process with threads cannot have a mount namespace of its own.
		if (!single_threaded()) {
			unavailable = "the test process has threads";
			return;
		}
		if (unshare(CLONE_NEWNS) != 0 ||
		    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
			unavailable = error_text("no mount namespace of the test's own");
			return;
		}
		// Sparse: room for a file of many extents costs nothing.
		std::ofstream(image).close();
		std::filesystem::resize_file(image, std::uintmax_t(1) << 30);
		const ProcessOutcome made = run_process({"/sbin/mkfs.ext4", "-q", "-F", image},
							{"PATH=/usr/sbin:/sbin"});
		std::filesystem::create_directory(at);
		const ProcessOutcome mounted =
			made.exit_status == 0
				? run_process({"/bin/mount", "-o", "loop", image, at}, {})
				: made;
		if (mounted.exit_status != 0) {
			unavailable =
				"no ext4 image can be made and loop-mounted here: " + mounted.err;
			return;
		}
		at_ = at;
	}
	~ScratchExt4()
	{
		if (!at_.empty()) {
			umount2(at_.c_str(), MNT_DETACH);
		}
	}
	ScratchExt4(const ScratchExt4 &) = delete;
	ScratchExt4 &operator=(const ScratchExt4 &) = delete;

	std::string unavailable;

private:
	std::string at_;
};

// Each case has a folder "files" (on the scratch ext4 where there is one)
// for the existing file, and a home of its own for the program's runs.
class ExistingFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(chmod(scratch_.path().c_str(), 0755), 0);
		std::filesystem::create_directories(files_);
	}

	// A folder the user may not add to is made writable again, to be removed.
	void TearDown() override { chmod(files_.c_str(), 0755); }

	// Runs the program with its output at `path`, as nobody when the test
	// is root and `as_other_user` is set (in the supplementary groups
	// `groups` names, a comma-separated list, or in none), otherwise as the
	// test's user.
	ProcessOutcome run(const std::string &path, bool as_other_user,
			   const char *groups = nullptr) const
	{
		const bool switches_user = as_other_user && geteuid() == 0;
		std::vector<std::string> environment =
			inherited_environment({"VELMARITH_", "HOME=", "LD_LIBRARY_PATH=", "ALSA_"});
		environment.push_back("HOME=" + home_of(switches_user ? nobody : geteuid()));
		environment.push_back("LD_LIBRARY_PATH=" + library_path_);
		environment.push_back("VELMARITH_OUTPUT=" + path);
		std::vector<std::string> command;
		if (switches_user) {
			command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
				   groups != nullptr ? std::string("--groups=") + groups
						     : std::string("--clear-groups")};
		}
		command.push_back(parameters.program);
		return run_process(command, environment);
	}

	// A home of the user's own, where the sound server's client, which
	// eSpeak NG sets up, may keep its files: elsewhere it complains on
	// standard error.
	std::string home_of(uid_t user) const
	{
		std::string home = scratch_ / ("home-" + std::to_string(user));
		if (std::filesystem::create_directory(home)) {
			EXPECT_EQ(chown(home.c_str(), user, user), 0) << std::strerror(errno);
		}
		return home;
	}

	// The sentence as the program writes it to a new file.
	std::string reference_speech() const
	{
		const std::string path = home_of(geteuid()) + "/reference.wav";
		const ProcessOutcome outcome = run(path, false);
		EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
		return read_file(path);
	}

	std::string old_file(const std::string &name) const
	{
		std::string path = files_ + "/" + name;
		std::ofstream(path, std::ios::binary) << std::string(old_bytes, 'x');
		return path;
	}

	// Where the program's loader looks for libraries first.
	std::string library_path_ = parameters.library_dir;
	ScratchDir scratch_;
	// The mount point, which also holds "lost+found".
	const std::string file_system_ = scratch_ / "fs";
	ScratchExt4 ext4_{scratch_ / "ext4.img", file_system_};
	const std::string files_ = file_system_ + "/files";
};

// Something a file carries: set on the old file, and read from the path
// before and after the run. `set` returns why it cannot be had here, or
// nothing.
struct KeptAttribute {
	const char *name;
	std::string (*set)(const std::string &path);
	std::string (*read)(const std::string &path);
	bool needs_ext4;
	// Run by the other user, whose writes clear set-ID bits, where the
	// test is root.
	bool by_other_user;
	// The other user's supplementary groups (none when null).
	const char *groups = nullptr;
};

std::string mode_text(const std::string &path)
{
	char text[16];
	std::snprintf(text, sizeof text, "%04o", status_of(path).st_mode & 07777);
	return text;
}

std::string set_acl(const std::string &path)
{
	if (chmod(path.c_str(), 0640) != 0) {
		return error_text("chmod");
	}
	acl_t acl = acl_from_text("u::rw-,u:nobody:rw-,g::r--,m::rw-,o::---");
	const int set = acl_set_file(path.c_str(), ACL_TYPE_ACCESS, acl);
	acl_free(acl);
	return set == 0 ? "" : error_text("ACLs cannot be set here");
}

// The ACL and the mode: with an ACL, the mode's group bits are its mask.
std::string read_acl(const std::string &path)
{
	acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
	char *text = acl != nullptr ? acl_to_any_text(acl, nullptr, ',', 0) : nullptr;
	std::string read = (text != nullptr ? text : "(none)") + (" " + mode_text(path));
	acl_free(text);
	acl_free(acl);
	return read;
}

// No ACL on the file, but a default ACL on its folder, which the replacement
// takes as it is made there: it has to go, as the old file has none.
std::string set_default_acl_on_folder(const std::string &path)
{
	const std::string folder = std::filesystem::path(path).parent_path();
	acl_t acl = acl_from_text("u::rwx,u:nobody:rwx,g::r-x,m::rwx,o::r-x");
	const int set = acl_set_file(folder.c_str(), ACL_TYPE_DEFAULT, acl);
	acl_free(acl);
	return set == 0 ? "" : error_text("default ACLs cannot be set here");
}

// Set-group-ID, on the other user's file in a folder open to all.
std::string set_special_mode(const std::string &path)
{
	const std::string folder = std::filesystem::path(path).parent_path();
	if (geteuid() == 0 &&
	    (chown(path.c_str(), nobody, nobody) != 0 || chmod(folder.c_str(), 0777) != 0)) {
		return error_text("chown");
	}
	return chmod(path.c_str(), 02750) == 0 ? "" : error_text("chmod");
}

template <const char *attribute> std::string set_attribute(const std::string &path)
{
	return setxattr(path.c_str(), attribute, "kept", 4, 0) == 0
		       ? ""
		       : error_text(std::string(attribute) + " cannot be set here");
}

template <const char *attribute> std::string read_attribute(const std::string &path)
{
	char value[64];
	const ssize_t length = getxattr(path.c_str(), attribute, value, sizeof value);
	return length < 0 ? "(none)" : std::string(value, std::size_t(length));
}

const int nodump_noatime = FS_NODUMP_FL | FS_NOATIME_FL;

// Adds inode flags to the file or folder at `path`; says why it cannot, or
// nothing.
std::string add_flags(const std::string &path, int added)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int flags = 0;
	bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	flags |= added;
	set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	std::string why = set ? "" : error_text("inode flags cannot be set here");
	close(fd);
	return why;
}

std::string remove_flags(const std::string &path, int removed)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int flags = 0;
	bool set = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	flags &= ~removed;
	set = set && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
	std::string why = set ? "" : error_text("inode flags cannot be removed here");
	close(fd);
	return why;
}

std::string set_flags(const std::string &path)
{
	return add_flags(path, nodump_noatime);
}

std::string read_flags(const std::string &path)
{
	const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	int flags = 0;
	const bool read = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
	close(fd);
	return read ? std::to_string(flags & nodump_noatime) : error_text("FS_IOC_GETFLAGS");
}

// Flags that the other user may set on the new file, and journalled data,
// which only a privileged process may set: refused, it keeps none of the
// others out.
std::string set_flags_one_refused(const std::string &path)
{
	const std::string why = set_special_mode(path);
	return why.empty() ? add_flags(path, nodump_noatime | FS_JOURNAL_DATA_FL) : why;
}

const char needs_another_user[] = "making a file of another user takes root";

// Root's file, which all may write, in a sticky folder of the other user's
// own: the folder's owner may replace any file in it.
std::string sticky_folder_of_the_user(const std::string &path)
{
	const std::string folder = std::filesystem::path(path).parent_path();
	if (geteuid() != 0) {
		return needs_another_user;
	}
	return chown(folder.c_str(), nobody, nobody) == 0 && chmod(folder.c_str(), 01755) == 0 &&
			       chmod(path.c_str(), 0666) == 0
		       ? ""
		       : error_text("chown");
}

const gid_t a_group = 4321;

// Root's file of a group the other user is in, which the group may write,
// in a folder open to all: the user may not keep root as the owner, but may
// keep the group.
std::string of_the_users_group(const std::string &path)
{
	const std::string folder = std::filesystem::path(path).parent_path();
	if (geteuid() != 0) {
		return needs_another_user;
	}
	return chown(path.c_str(), 0, a_group) == 0 && chmod(path.c_str(), 0660) == 0 &&
			       chmod(folder.c_str(), 0777) == 0
		       ? ""
		       : error_text("chown");
}

std::string group_and_mode(const std::string &path)
{
	return std::to_string(status_of(path).st_gid) + " " + mode_text(path);
}

const char user_note[] = "user.note";
const char security_note[] = "security.velmarith-note";

class KeptByTheReplacement : public ExistingFile,
			     public ::testing::WithParamInterface<KeptAttribute> {};

TEST_P(KeptByTheReplacement, AsOnTheOldFile)
{
	if (GetParam().needs_ext4 && !ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	const std::string path = old_file("speech.wav");
	const std::string why_not = GetParam().set(path);
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	const std::string before = GetParam().read(path);
	const ino_t old_inode = status_of(path).st_ino;

	const ProcessOutcome outcome = run(path, GetParam().by_other_user, GetParam().groups);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_NE(status_of(path).st_ino, old_inode) << "not replaced";
	EXPECT_TRUE(read_file(path) == reference_speech()) << "not the speech the program writes";
	EXPECT_EQ(GetParam().read(path), before);
}

INSTANTIATE_TEST_SUITE_P(
	Attributes, KeptByTheReplacement,
	::testing::Values(
		// The group's entry narrower than the mask that the mode shows.
		KeptAttribute{"AccessAclItsMaskAndTheGroupBits", set_acl, read_acl, false, false},
		KeptAttribute{"NoAclInAFolderWithADefaultAcl", set_default_acl_on_folder, read_acl,
			      false, false},
		KeptAttribute{"SetGroupIdBit", set_special_mode, mode_text, false, true},
		KeptAttribute{"UserAttribute", set_attribute<user_note>, read_attribute<user_note>,
			      false, false},
		KeptAttribute{"SecurityAttribute", set_attribute<security_note>,
			      read_attribute<security_note>, false, false},
		KeptAttribute{"NodumpAndNoatimeFlags", set_flags, read_flags, true, false},
		KeptAttribute{"FlagsBesideOneTheUserMayNotSet", set_flags_one_refused, read_flags,
			      true, true},
		// Replaced, not written in place, although another user's.
		KeptAttribute{"ModeInAStickyFolderOfTheUsersOwn", sticky_folder_of_the_user,
			      mode_text, false, true},
		KeptAttribute{"GroupOfTheUsersSupplementaryGroup", of_the_users_group,
			      group_and_mode, false, true, "4321"}),
	[](const ::testing::TestParamInfo<KeptAttribute> &row) {
		return std::string(row.param.name);
	});

// The library in this process, as root, on the test's ext4: a folder that
// takes no new file once a speech has been placed refuses the next speech,
// whose file cannot be made, and keeps the last.
TEST_F(ExistingFile, AFolderThatTakesNoNewFileAfterASpeechRefusesTheNext)
{
	if (!ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	const std::string path = old_file("speech.wav");
	setenv("HOME", home_of(geteuid()).c_str(), 1);
	setenv("VELMARITH_OUTPUT", path.c_str(), 1);
	ASSERT_EQ(InitSpeech(), VELMARITH_OK);
	ASSERT_EQ(SpeakText(sentence), VELMARITH_OK);
	ASSERT_EQ(WaitUntilSpeechIsDone(10000), VELMARITH_OK);
	const std::string spoken = read_file(path);
	ASSERT_EQ(add_flags(files_, FS_IMMUTABLE_FL), "");

	EXPECT_EQ(SpeakText(sentence), VELMARITH_ERROR_OUTPUT_FILE);
	EXPECT_EQ(CleanupSpeech(), VELMARITH_OK);
	ASSERT_EQ(remove_flags(files_, FS_IMMUTABLE_FL), "");
	EXPECT_TRUE(read_file(path) == spoken) << "the last speech is gone";
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{"speech.wav"});
}

// A file the user may write but not replace, and one the user may do
// neither with. `prepare` makes the folder so (the file is there, the
// test's own until then), and says why it cannot here, or nothing.
struct UnreplaceableFile {
	const char *name;
	std::string (*prepare)(const std::string &folder, const std::string &file);
	bool written;
	// Root may write anything and replace most: these run as root, on the
	// test's ext4; the others as another user.
	bool by_root_on_ext4;
};

std::string give_to(const std::string &path, uid_t user, mode_t mode)
{
	return chown(path.c_str(), user, user) == 0 && chmod(path.c_str(), mode) == 0
		       ? ""
		       : error_text("chown " + path);
}

// Root's folder and file, the sticky folder open to all: the rename over
// another user's file is refused.
std::string sticky_folder(const std::string &folder, const std::string &file)
{
	if (geteuid() != 0) {
		return needs_another_user;
	}
	return chmod(folder.c_str(), 01777) == 0 && chmod(file.c_str(), 0666) == 0
		       ? ""
		       : error_text("chmod");
}

// The user's own file, in a folder the user may not add files to.
std::string closed_folder(const std::string &folder, const std::string &file)
{
	if (geteuid() != 0) {
		return chmod(folder.c_str(), 0555) == 0 ? "" : error_text("chmod");
	}
	return give_to(file, nobody, 0644) + give_to(folder, 0, 0755);
}

// Root's own file in a folder that takes new names but lets none go.
std::string append_only_folder(const std::string &folder, const std::string & /*file*/)
{
	return add_flags(folder, FS_APPEND_FL);
}

// The file mounted over its own name: the name cannot be taken away.
std::string mounted_over(const std::string & /*folder*/, const std::string &file)
{
	return mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0
		       ? ""
		       : error_text("bind mount");
}

// Root's folder, and root's file, which the user may not write.
std::string unwritable_in_closed_folder(const std::string &folder, const std::string &file)
{
	if (geteuid() != 0) {
		return needs_another_user;
	}
	return give_to(folder, 0, 0755) + give_to(file, 0, 0644);
}

class UnreplaceableRun : public ExistingFile,
			 public ::testing::WithParamInterface<UnreplaceableFile> {};

TEST_P(UnreplaceableRun, IsWrittenInPlaceOrRefused)
{
	if (GetParam().by_root_on_ext4 && !ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	const std::string reference = reference_speech();
	const std::string path = old_file("speech.wav");
	// In place, every name of the file has the new content.
	ASSERT_EQ(link(path.c_str(), (files_ + "/hard.wav").c_str()), 0);
	const std::string why_not = GetParam().prepare(files_, path);
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	const struct stat before = status_of(path);

	const ProcessOutcome outcome = run(path, !GetParam().by_root_on_ext4);

	const struct stat after = status_of(path);
	EXPECT_EQ(after.st_ino, before.st_ino);
	EXPECT_EQ(after.st_mode, before.st_mode);
	EXPECT_EQ(after.st_uid, before.st_uid);
	EXPECT_EQ(after.st_gid, before.st_gid);
	EXPECT_EQ(folder_entries(files_), (std::vector<std::string>{"hard.wav", "speech.wav"}));
	EXPECT_EQ(outcome.out, "");
	if (GetParam().written) {
		EXPECT_EQ(outcome.exit_status, 0);
		EXPECT_EQ(outcome.err, "");
		EXPECT_TRUE(read_file(path) == reference) << "not the speech the program writes";
	} else {
		EXPECT_EQ(outcome.exit_status, 255);
		EXPECT_EQ(outcome.err, init_failed);
		EXPECT_TRUE(read_file(path) == std::string(old_bytes, 'x')) << "changed";
	}
	EXPECT_TRUE(read_file(files_ + "/hard.wav") == read_file(path));
}

INSTANTIATE_TEST_SUITE_P(
	Folders, UnreplaceableRun,
	::testing::Values(UnreplaceableFile{"StickyFolderAndAnotherUsersFile", sticky_folder, true,
					    false},
			  UnreplaceableFile{"FolderTheUserMayNotAddTo", closed_folder, true, false},
			  UnreplaceableFile{"AppendOnlyFolder", append_only_folder, true, true},
			  UnreplaceableFile{"FileMountedOverItsName", mounted_over, true, true},
			  UnreplaceableFile{"NeitherReplaceableNorWritable",
					    unwritable_in_closed_folder, false, false}),
	[](const ::testing::TestParamInfo<UnreplaceableFile> &row) {
		return std::string(row.param.name);
	});

// The library used by a child process of the test's, as the user, speaking
// into the file at `path_`.
class SpeakingChild : public ExistingFile {
protected:
	void SetUp() override
	{
		ExistingFile::SetUp();
		path_ = old_file("speech.wav");
		ASSERT_EQ(pipe2(go_on_, O_CLOEXEC), 0);
		ASSERT_EQ(pipe2(spoken_, O_CLOEXEC), 0);
	}

	void TearDown() override
	{
		for (const int fd : {go_on_[0], go_on_[1], spoken_[0], spoken_[1]}) {
			close(fd);
		}
		if (child_ > 0) {
			kill(child_, SIGKILL);
			waitpid(child_, nullptr, 0);
		}
		ExistingFile::TearDown();
	}

	// Forks the child, which runs as the user, with a home of the user's
	// and its output at `path_`: true in the child.
	bool in_the_child()
	{
		const std::string home = user_home();
		child_ = fork();
		EXPECT_GE(child_, 0);
		if (child_ != 0) {
			return false;
		}
		if (geteuid() == 0 &&
		    (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) {
			_exit(90);
		}
		setenv("HOME", home.c_str(), 1);
		setenv("VELMARITH_OUTPUT", path_.c_str(), 1);
		return true;
	}

	// Starts the child: it speaks `sentences` times the sentence, says so
	// on `spoken_` (which this waits for), waits for the speech once told to
	// go on, and exits with what the wait returned.
	void start_speaking(int sentences)
	{
		std::string text;
		for (int i = 0; i < sentences; ++i) {
			text += "Hello, this is a test of the Velmarith for C++. ";
		}
		if (!in_the_child()) {
			ASSERT_GT(child_, 0);
			char spoken = 0;
			ASSERT_EQ(read(spoken_[0], &spoken, 1), 1) << "the child did not speak";
			return;
		}
		char go = 0;
		if (InitSpeech() != VELMARITH_OK || SpeakText(text.c_str()) != VELMARITH_OK ||
		    write(spoken_[1], "s", 1) != 1 || read(go_on_[0], &go, 1) != 1) {
			_exit(91);
		}
		_exit(WaitUntilSpeechIsDone(60000));
	}

	std::string user_home() const { return home_of(geteuid() == 0 ? nobody : geteuid()); }

	// Waits until the old content is gone and `bytes` of the speech are
	// in the file.
	void wait_for_speech(off_t bytes) const
	{
		const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
		struct stat status = {};
		while ((stat(path_.c_str(), &status) != 0 || status.st_size < bytes ||
			status.st_size >= off_t(old_bytes)) &&
		       std::chrono::steady_clock::now() < deadline) {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
		}
	}

	// The child's end: the signal that ended it, or 1000 and its exit status.
	int end_of_child()
	{
		int status = 0;
		EXPECT_EQ(waitpid(child_, &status, 0), child_);
		child_ = -1;
		return WIFSIGNALED(status) ? WTERMSIG(status) : 1000 + WEXITSTATUS(status);
	}

	std::string path_;
	int go_on_[2] = {-1, -1};
	int spoken_[2] = {-1, -1};
	pid_t child_ = -1;
};

// The file replaced when the speech is complete, the user's own in a folder
// of the user's own; mid-speech, the file is mounted over its own name, so
// that the rename that would put the speech in its place is refused.
TEST_F(SpeakingChild, ARenameRefusedMidSpeechFailsTheWaitAndLeavesNoOtherName)
{
	if (!ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	ASSERT_EQ(give_to(files_, nobody, 0755) + give_to(path_, nobody, 0644), "");
	ASSERT_NO_FATAL_FAILURE(start_speaking(100));
	ASSERT_EQ(mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr), 0)
		<< std::strerror(errno);
	ASSERT_EQ(write(go_on_[1], "g", 1), 1);

	EXPECT_EQ(end_of_child(), 1000 + VELMARITH_ERROR_OUTPUT_WRITE);
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{"speech.wav"});
	umount2(path_.c_str(), MNT_DETACH);
	EXPECT_TRUE(read_file(path_) == std::string(old_bytes, 'x')) << "changed";
}

// A file written in place: the user's own, in a folder the user may not add
// files to.
class InPlaceChild : public SpeakingChild {
protected:
	void SetUp() override
	{
		SpeakingChild::SetUp();
		ASSERT_EQ(closed_folder(files_, path_), "");
	}
};

// Three blocks of samples.
const off_t some_speech = 44 + 3 * 65536;

TEST_F(InPlaceChild, KilledMidSpeechLeavesAWavOfWhatWasWritten)
{
	ASSERT_NO_FATAL_FAILURE(start_speaking(2000));
	wait_for_speech(some_speech);
	kill(child_, SIGKILL);
	ASSERT_EQ(end_of_child(), SIGKILL);

	const std::string written = read_file(path_);
	ASSERT_GE(written.size(), std::size_t(some_speech));
	ASSERT_LT(written.size(), old_bytes);
	// The lengths are given as unknown, as in a stream.
	EXPECT_EQ(written.substr(0, 4), "RIFF");
	EXPECT_EQ(written.substr(36, 8), std::string("data\x00\xf0\xff\x7f", 8));
	const WavSummary summary = summarise_wav(path_);
	ASSERT_TRUE(summary.readable);
	EXPECT_EQ(summary.frames, static_cast<long long>(written.size() - 44) / 2);
	EXPECT_GT(summary.rms, 0.01) << "silence";
	EXPECT_EQ(written.find("xxxxxxxx"), std::string::npos) << "the old content is left";
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{"speech.wav"});
}

// Two speeches of one cycle, the second shorter: the file then holds the
// second alone, from its start.
TEST_F(InPlaceChild, ASecondShorterSpeechIsTheFileFromItsStart)
{
	const std::string first_copy = user_home() + "/first.wav";
	if (in_the_child()) {
		const std::string longer = sentence_repeated(3);
		if (InitSpeech() != VELMARITH_OK || SpeakText(longer.c_str()) != VELMARITH_OK ||
		    WaitUntilSpeechIsDone(60000) != VELMARITH_OK) {
			_exit(91);
		}
		std::ofstream(first_copy, std::ios::binary) << read_file(path_);
		if (SpeakText(sentence) != VELMARITH_OK) {
			_exit(92);
		}
		const int waited = WaitUntilSpeechIsDone(60000);
		_exit(CleanupSpeech() == VELMARITH_OK ? waited : 93);
	}
	ASSERT_GT(child_, 0);
	EXPECT_EQ(end_of_child(), 1000 + VELMARITH_OK);

	const std::string first = read_file(first_copy);
	const std::string second = read_file(path_);
	EXPECT_TRUE(is_exact_speech_wav(second, 22050, WavLengths::of_the_file));
	ASSERT_GT(second.size(), 44U);
	ASSERT_LT(second.size(), first.size());
	EXPECT_TRUE(first.substr(44, second.size() - 44) != second.substr(44))
		<< "the file holds the first speech's samples";
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{"speech.wav"});
}

// What takes a file written in place away from its path mid-speech: the
// path then leads to another file or to none, whatever other name the file
// keeps, and the speech did not reach it. `before` runs before the speech,
// `mid_speech` once it has samples in the file; each returns why it failed,
// or nothing. `elsewhere` is a path beside the folder, on its file system.
struct LostName {
	const char *name;
	std::string (*before)(const std::string &path, const std::string &elsewhere);
	std::string (*mid_speech)(const std::string &path, const std::string &elsewhere);
	std::vector<std::string> left_in_the_folder;
};

std::string nothing_first(const std::string & /*path*/, const std::string & /*elsewhere*/)
{
	return "";
}

std::string removed(const std::string &path, const std::string & /*elsewhere*/)
{
	return unlink(path.c_str()) == 0 ? "" : error_text("unlink");
}

std::string linked_elsewhere_and_removed(const std::string &path, const std::string &elsewhere)
{
	return link(path.c_str(), elsewhere.c_str()) == 0 ? removed(path, elsewhere)
							  : error_text("link");
}

std::string linked_elsewhere_and_replaced(const std::string &path, const std::string &elsewhere)
{
	const std::string other = path + ".other";
	std::ofstream(other) << "another file";
	return link(path.c_str(), elsewhere.c_str()) == 0 &&
			       rename(other.c_str(), path.c_str()) == 0
		       ? ""
		       : error_text("link and rename");
}

// The file written is another, bind-mounted over the path's own: the path's
// name cannot be taken away while it is.
std::string bind_mounted_from_elsewhere(const std::string &path, const std::string &elsewhere)
{
	std::ofstream(elsewhere) << "the mounted file";
	return give_to(elsewhere, geteuid() == 0 ? nobody : geteuid(), 0644) +
	       (mount(elsewhere.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) == 0
			? ""
			: error_text("bind mount"));
}

std::string lazily_unmounted(const std::string &path, const std::string & /*elsewhere*/)
{
	return umount2(path.c_str(), MNT_DETACH) == 0 ? "" : error_text("umount");
}

class LosesItsName : public InPlaceChild, public ::testing::WithParamInterface<LostName> {};

TEST_P(LosesItsName, FailsTheWait)
{
	if (!ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	const std::string elsewhere = file_system_ + "/elsewhere.wav";
	ASSERT_EQ(GetParam().before(path_, elsewhere), "");
	// Long enough to be under way still when the file loses its name, and
	// to fit on the scratch file system.
	ASSERT_NO_FATAL_FAILURE(start_speaking(100));
	wait_for_speech(some_speech);
	ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
	ASSERT_EQ(GetParam().mid_speech(path_, elsewhere), "");
	ASSERT_EQ(write(go_on_[1], "g", 1), 1);

	EXPECT_EQ(end_of_child(), 1000 + VELMARITH_ERROR_OUTPUT_WRITE);
	EXPECT_EQ(folder_entries(files_), GetParam().left_in_the_folder);
}

INSTANTIATE_TEST_SUITE_P(Ways, LosesItsName,
			 ::testing::Values(LostName{"Removed", nothing_first, removed, {}},
					   LostName{"RemovedWhileASecondHardLinkKeepsIt",
						    nothing_first,
						    linked_elsewhere_and_removed,
						    {}},
					   LostName{"ReplacedWhileASecondHardLinkKeepsIt",
						    nothing_first,
						    linked_elsewhere_and_replaced,
						    {"speech.wav"}},
					   LostName{"ItsBindMountLazilyRemoved",
						    bind_mounted_from_elsewhere,
						    lazily_unmounted,
						    {"speech.wav"}}),
			 [](const ::testing::TestParamInfo<LostName> &row) {
				 return std::string(row.param.name);
			 });

// A replaced file's folder renamed away and another made at its path
// mid-speech: the speech lands in the folder it was written in, and the
// wait says that it did not reach the path.
TEST_F(SpeakingChild, AFolderRenamedAndReplacedMidSpeechFailsTheWait)
{
	if (!ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	ASSERT_EQ(give_to(files_, nobody, 0755) + give_to(path_, nobody, 0644), "");
	ASSERT_NO_FATAL_FAILURE(start_speaking(100));
	const std::string moved = file_system_ + "/moved";
	ASSERT_EQ(rename(files_.c_str(), moved.c_str()), 0) << std::strerror(errno);
	ASSERT_TRUE(std::filesystem::create_directory(files_));
	ASSERT_EQ(give_to(files_, nobody, 0755), "");
	ASSERT_EQ(write(go_on_[1], "g", 1), 1);

	EXPECT_EQ(end_of_child(), 1000 + VELMARITH_ERROR_OUTPUT_WRITE);
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{});
	EXPECT_TRUE(is_exact_speech_wav(read_file(moved + "/speech.wav"), 22050,
					WavLengths::of_the_file));
}

// A file whose blocks take its file system long to free: many extents,
// each allocated and none written, so that it costs next to nothing to make
// (on ext4, 120,000 of them take about 300 ms to free).
std::string file_of_many_extents(const std::string &path)
{
	const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0) {
		return error_text("open " + path);
	}
	for (off_t extent = 0; extent < 120000; ++extent) {
		if (fallocate(fd, 0, extent * 8192, 4096) != 0) {
			close(fd);
			return error_text("fallocate");
		}
	}
	close(fd);
	return "";
}

// The output's file removed before the release: the library holds its last
// reference, whose close frees its blocks.
struct RemovedBeforeTheRelease {
	const char *name;
	std::string (*closed_to_the_user)(const std::string &folder, const std::string &file);
};

std::string open_to_the_user(const std::string &folder, const std::string &file)
{
	return give_to(folder, nobody, 0755) + give_to(file, nobody, 0644);
}

class FreedOnRelease : public SpeakingChild,
		       public ::testing::WithParamInterface<RemovedBeforeTheRelease> {};

TEST_P(FreedOnRelease, CleanupStaysWithinItsBound)
{
	if (!ext4_.unavailable.empty()) {
		GTEST_SKIP() << ext4_.unavailable;
	}
	ASSERT_EQ(file_of_many_extents(path_), "");
	ASSERT_EQ(GetParam().closed_to_the_user(files_, path_), "");
	if (in_the_child()) {
		char go = 0;
		if (InitSpeech() != VELMARITH_OK || write(spoken_[1], "s", 1) != 1 ||
		    read(go_on_[0], &go, 1) != 1) {
			_exit(91);
		}
		const auto before = std::chrono::steady_clock::now();
		const int status = CleanupSpeech();
		const std::string took =
			std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
					       std::chrono::steady_clock::now() - before)
					       .count());
		_exit(write(spoken_[1], took.data(), took.size()) == ssize_t(took.size()) ? status
											  : 92);
	}
	ASSERT_GT(child_, 0);
	char started = 0;
	ASSERT_EQ(read(spoken_[0], &started, 1), 1) << "the child did not start";
	ASSERT_EQ(chmod(files_.c_str(), 0755), 0);
	ASSERT_EQ(unlink(path_.c_str()), 0);
	const MachineLoad load;
	ASSERT_EQ(write(go_on_[1], "g", 1), 1);

	ASSERT_EQ(end_of_child(), 1000 + VELMARITH_OK);
	char took[32] = {};
	ASSERT_GT(read(spoken_[0], took, sizeof took - 1), 0);
	EXPECT_LE(std::stod(took), 1000 * (100 + 50 * load.slowdown()))
		<< "CleanupSpeech took " << took << " us";
}

INSTANTIATE_TEST_SUITE_P(Targets, FreedOnRelease,
			 ::testing::Values(RemovedBeforeTheRelease{"Replaced", open_to_the_user},
					   RemovedBeforeTheRelease{"WrittenInPlace",
								   closed_folder}),
			 [](const ::testing::TestParamInfo<RemovedBeforeTheRelease> &row) {
				 return std::string(row.param.name);
			 });
// The engine of this process (its only child), named by a pidfd, which the
// process holds until it reaps it; -1 when there is none.
int engine_pidfd()
{
	const std::string self = std::to_string(getpid());
	for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
		const std::string name = entry.path().filename();
		std::ifstream status(entry.path() / "status");
		for (std::string line; name.find_first_not_of("0123456789") == std::string::npos &&
				       std::getline(status, line);) {
			if (line == "PPid:\t" + self) {
				return int(syscall(SYS_pidfd_open, std::stoi(name), 0));
			}
		}
	}
	return -1;
}

// A speech that fails before its first sample (its engine stopped, and so
// judged stuck): the file keeps its old content, which goes only once the
// speech has samples.
TEST_F(InPlaceChild, ASpeechThatFailsBeforeItsFirstSampleKeepsTheOldContent)
{
	if (in_the_child()) {
		if (InitSpeech() != VELMARITH_OK) {
			_exit(91);
		}
		const int engine = engine_pidfd();
		if (engine < 0 ||
		    syscall(SYS_pidfd_send_signal, engine, SIGSTOP, nullptr, 0) != 0 ||
		    SpeakText(sentence) != VELMARITH_OK) {
			_exit(92);
		}
		const int waited = WaitUntilSpeechIsDone(10000);
		_exit(CleanupSpeech() == VELMARITH_OK ? waited : 93);
	}
	EXPECT_EQ(end_of_child(), 1000 + VELMARITH_ERROR_SYNTHESIS);
	EXPECT_TRUE(read_file(path_) == std::string(old_bytes, 'x')) << "changed";
	EXPECT_EQ(folder_entries(files_), std::vector<std::string>{"speech.wav"});
}

// A library that the replacement's attributes are copied with cannot be
// loaded (a file by its name that is no library, which the loader finds
// first), the old file's mode and its successor's; the old file carries an
// extended attribute, which calls for both libraries.
struct HiddenLibrary {
	const char *name;
	const char *library;
	mode_t old_mode;
	mode_t new_mode;
};

class WithoutALibrary : public ExistingFile, public ::testing::WithParamInterface<HiddenLibrary> {};

// The file is replaced all the same. Without libacl only its owner keeps any
// permission, the owner's bits; without libattr the permission bits are
// copied.
TEST_P(WithoutALibrary, TheReplacementKeepsTheMode)
{
	const std::string path = old_file("speech.wav");
	ASSERT_EQ(chmod(path.c_str(), GetParam().old_mode), 0);
	const std::string why_not = set_attribute<user_note>(path);
	if (!why_not.empty()) {
		GTEST_SKIP() << why_not;
	}
	const std::string reference = reference_speech();
	const std::string broken = scratch_ / "broken";
	std::filesystem::create_directory(broken);
	std::ofstream(broken + "/" + GetParam().library) << "not a library\n";
	library_path_ = broken + ":" + parameters.library_dir;
	const ino_t old_inode = status_of(path).st_ino;

	const ProcessOutcome outcome = run(path, false);

	EXPECT_EQ(outcome.exit_status, 0);
	EXPECT_EQ(outcome.err, "");
	EXPECT_NE(status_of(path).st_ino, old_inode) << "not replaced";
	EXPECT_TRUE(read_file(path) == reference) << "not the speech the program writes";
	char mode[16];
	std::snprintf(mode, sizeof mode, "%04o", unsigned(GetParam().new_mode));
	EXPECT_EQ(mode_text(path), mode);
}

INSTANTIATE_TEST_SUITE_P(
	Libraries, WithoutALibrary,
	::testing::Values(HiddenLibrary{"LibaclOfAFileOthersMayRead", "libacl.so.1", 0644, 0600},
			  HiddenLibrary{"LibaclOfAFileOnlyItsOwnerMayRead", "libacl.so.1", 0400,
					0400},
			  HiddenLibrary{"LibattrOfAFileOthersMayRead", "libattr.so.1", 0644, 0644}),
	[](const ::testing::TestParamInfo<HiddenLibrary> &row) {
		return std::string(row.param.name);
	});

} // namespace

int main(int argc, char **argv)
{
	::testing::InitGoogleTest(&argc, argv);
	if (!take_options(argc, argv,
			  {{"--program", &parameters.program},
			   {"--library-dir", &parameters.library_dir}})) {
		return 2;
	}
	return RUN_ALL_TESTS();
}
