// SPDX-License-Identifier: MIT
// The kernel's process descriptors, declared for C++.
#ifndef SPEECH_LIB_ENGINE_CLIENT_PIDFD_H
#define SPEECH_LIB_ENGINE_CLIENT_PIDFD_H

// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}

#endif
