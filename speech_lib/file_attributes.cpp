// SPDX-License-Identifier: MIT
// Carrying a file's owner, permissions, extended attributes and inode flags
// over to the file that replaces it, with libacl's and libattr's own copies.

#include "file_attributes.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace {

// The inode flags that only say how the file is kept (left out of backups,
// no access times, written synchronously, compressed or not, copied on
// write or not, its data journalled). Immutable and append-only files are
// never replaced; the rest the file system sets itself.
const int kept_flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL | FS_COMPR_FL | FS_NOCOMP_FL |
		       FS_NOCOW_FL | FS_NOTAIL_FL | FS_JOURNAL_DATA_FL;

bool starts_with(const char *text, const char *prefix)
{
	return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

const char file_capabilities[] = "security.capability";

// The extended attributes that are the file's own: the ACLs are copied with
// the permissions, the file capabilities once the file is written, and what
// the system's xattr.conf says to skip is skipped.
int is_carried_over(const char *name, struct error_context *context)
{
	const bool own = (starts_with(name, "user.") || starts_with(name, "security.")) &&
			 std::strcmp(name, file_capabilities) != 0 &&
			 attr_copy_action(name, context) == 0;
	return own ? 1 : 0;
}

int is_file_capabilities(const char *name, struct error_context * /*context*/)
{
	return std::strcmp(name, file_capabilities) == 0 ? 1 : 0;
}

void carry_over_flags(int original, int replacement)
{
	int wanted = 0;
	int flags = 0;
	if (ioctl(original, FS_IOC_GETFLAGS, &wanted) != 0 || (wanted & kept_flags) == 0 ||
	    ioctl(replacement, FS_IOC_GETFLAGS, &flags) != 0) {
		return;
	}
	wanted &= kept_flags;
	int all = flags | wanted;
	if (ioctl(replacement, FS_IOC_SETFLAGS, &all) == 0) {
		return;
	}
	// One flag refused (journalled data takes a privilege) keeps none of
	// the others out: each on its own.
	for (int bit = 1; bit <= FS_NOCOW_FL; bit <<= 1) {
		int with_bit = flags | bit;
		if ((wanted & bit) != 0 && ioctl(replacement, FS_IOC_SETFLAGS, &with_bit) == 0) {
			flags = with_bit;
		}
	}
}

} // namespace

bool carry_over_attributes(int original, int replacement)
{
	struct stat status = {};
	if (fstat(original, &status) != 0) {
		return false;
	}
	// The owner first: changing it clears set-user-ID bits and file
	// capabilities. Where the owner cannot be kept, the group may.
	if (fchown(replacement, status.st_uid, status.st_gid) != 0 &&
	    fchown(replacement, uid_t(-1), status.st_gid) != 0) {
		// Neither may be set by this user: the replacement is the user's
		// own, as a file the user makes afresh would be.
	}
	// With no error context the copies report nothing: the library writes
	// nothing to standard error.
	if (perm_copy_fd("", original, "", replacement, nullptr) != 0) {
		// Without its ACL, the mode's group bits would give the owning
		// group what the ACL's mask allowed the named entries.
		return fchmod(replacement, status.st_mode & S_IRWXU) == 0;
	}
	(void)attr_copy_fd("", original, "", replacement, is_carried_over, nullptr);
	carry_over_flags(original, replacement);
	return true;
}

void carry_over_privileges(int original, int replacement)
{
	// The ACL carries the permission bits only: the others come over
	// through the mode, which keeps the ACL's.
	struct stat status = {};
	struct stat copied = {};
	if (fstat(original, &status) == 0 && (status.st_mode & 07000) != 0 &&
	    fstat(replacement, &copied) == 0) {
		(void)fchmod(replacement, (copied.st_mode & 0777) | (status.st_mode & 07000));
	}
	(void)attr_copy_fd("", original, "", replacement, is_file_capabilities, nullptr);
}
