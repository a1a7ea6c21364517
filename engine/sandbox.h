// SPDX-License-Identifier: MIT
// What the engine may still do once it has loaded its data.
#ifndef ENGINE_SANDBOX_H
#define ENGINE_SANDBOX_H

// Sets no_new_privs and a seccomp filter that leaves the calling process
// reading and writing the descriptors it has, managing its memory (but never
// making any of it executable: everything is loaded by then), reading the
// time and ending itself. Every other system call fails with EPERM: opening
// files, sockets, starting programs or threads, signalling other processes.
// A call through another of the kernel's system call tables (the 32-bit
// ones) ends the process with SIGSYS. Returns false when the filter cannot
// be set (the process is then not to go on).
bool enter_sandbox();

#endif
