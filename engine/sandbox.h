// SPDX-License-Identifier: MIT
// What the engine may still do once it has loaded its data.
#ifndef ENGINE_SANDBOX_H
#define ENGINE_SANDBOX_H

#include "sandbox_program.h"

#include <sys/types.h>

#include <cstdint>
#include <type_traits>

// The seccomp program of the sandbox's rules, which the build made for the
// engine's architecture (sandbox_generator.cpp).
using SandboxProgram = std::remove_const_t<decltype(generated_sandbox::program)>;

// The program for the process `engine_pid`, the one its tgkill may signal.
SandboxProgram sandbox_program(pid_t engine_pid);

// Sets no_new_privs and the program for the calling process: it leaves the
// process reading and writing the descriptors it has, managing its memory
// (but never making any of it executable: everything is loaded by then),
// reading the time and ending itself. Every other system call fails with
// EPERM: opening files, sockets, starting programs or threads, signalling
// other processes. A call through another of the kernel's system call tables
// (the 32-bit ones) ends the process with SIGSYS. Returns false when the
// filter cannot be set (the process is then not to go on).
bool enter_sandbox();

#endif
