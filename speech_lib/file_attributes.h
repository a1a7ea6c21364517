// SPDX-License-Identifier: MIT
// What a file that replaces another takes over from it.
#ifndef SPEECH_LIB_FILE_ATTRIBUTES_H
#define SPEECH_LIB_FILE_ATTRIBUTES_H

// Gives the new file `replacement` (empty, and this process's own) what the
// file `original` carries: its owner and group where this process may set
// them, its permission bits and access ACL, its extended attributes of the
// "user." and "security." namespaces where they may be set, and the inode
// flags that only say how the file is kept. What the file system or this
// process's rights do not allow is left out, never widening anyone's rights:
// where the permissions cannot be copied, only the owner keeps any. Returns
// false when even that cannot be set. The privileges below are left out.
bool carry_over_attributes(int original, int replacement);

// Gives `replacement`, once written, the set-user-ID, set-group-ID and sticky
// bits and the file capabilities of `original`, where this process may set
// them: the kernel clears them from a file as it is written.
void carry_over_privileges(int original, int replacement);

#endif
