// SPDX-License-Identifier: MIT
// Carrying a file's owner, permissions, extended attributes and inode flags
// over to the file that replaces it. A file with an ACL or extended
// attributes is copied with libacl's and libattr's own copies, loaded then;
// one with neither, as most are, needs only its permission bits.

#include "file_attributes.h"

#include "loaded_library.h"

#include <acl/libacl.h>
#include <attr/libattr.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

struct AclLibrary {
	decltype(&perm_copy_fd) copy_permissions;

	bool resolve_in(void *library)
	{
		return resolve(library, "perm_copy_fd", copy_permissions);
	}
};

struct AttrLibrary {
	decltype(&attr_copy_fd) copy_attributes;
	decltype(&attr_copy_action) copy_action;

	bool resolve_in(void *library)
	{
		return resolve(library, "attr_copy_fd", copy_attributes) &&
		       resolve(library, "attr_copy_action", copy_action);
	}
};

std::atomic<const AclLibrary *> acl_library{nullptr};
std::atomic<const AttrLibrary *> attr_library{nullptr};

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
	// Only called from libattr's copy, once it is loaded.
	const AttrLibrary *const attr = attr_library.load(std::memory_order_acquire);
	const bool own = (starts_with(name, "user.") || starts_with(name, "security.")) &&
			 std::strcmp(name, file_capabilities) != 0 && attr != nullptr &&
			 attr->copy_action(name, context) == 0;
	return own ? 1 : 0;
}

// Whether the file carries extended attributes, its ACL among them (a file
// system without them carries none).
bool carries_extended_attributes(int file)
{
	return flistxattr(file, nullptr, 0) > 0;
}

// Gives `replacement` the permission bits of `status`, and no ACL: one it
// took from its folder's default ACL goes, as the ACL of a file without one
// copied over would take it.
bool copy_permission_bits(int replacement, const struct stat &status)
{
	return (fremovexattr(replacement, "system.posix_acl_access") == 0 || errno == ENODATA ||
		errno == ENOTSUP) &&
	       fchmod(replacement, status.st_mode & 0777) == 0;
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
	const bool extended = carries_extended_attributes(original);
	const AclLibrary *const acl = extended ? load_library(acl_library, "libacl.so.1") : nullptr;
	const AttrLibrary *const attr =
		extended ? load_library(attr_library, "libattr.so.1") : nullptr;
	// With no error context the copies report nothing: the library writes
	// nothing to standard error.
	const bool permissions_copied =
		extended ? acl != nullptr && acl->copy_permissions("", original, "", replacement,
								   nullptr) == 0
			 : copy_permission_bits(replacement, status);
	if (!permissions_copied) {
		// Without its ACL, the mode's group bits would give the owning
		// group what the ACL's mask allowed the named entries.
		return fchmod(replacement, status.st_mode & S_IRWXU) == 0;
	}
	if (attr != nullptr) {
		(void)attr->copy_attributes("", original, "", replacement, is_carried_over,
					    nullptr);
	}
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
	// Set by the kernel's own format (at most 24 bytes), copied as it is.
	char capabilities[256];
	const ssize_t size =
		fgetxattr(original, file_capabilities, capabilities, sizeof capabilities);
	if (size > 0) {
		(void)fsetxattr(replacement, file_capabilities, capabilities, std::size_t(size), 0);
	}
}
