// SPDX-License-Identifier: MIT
// Telling a system that ran out of something from an output or engine that
// is at fault.
#ifndef SPEECH_LIB_RESOURCES_H
#define SPEECH_LIB_RESOURCES_H

#include <cerrno>

// Whether `error` says the process or the system ran out of descriptors,
// processes or memory, which the caller reports as VELMARITH_ERROR_NO_MEMORY.
inline bool out_of_resources(int error)
{
	return error == EMFILE || error == ENFILE || error == ENOMEM || error == EAGAIN;
}

#endif
