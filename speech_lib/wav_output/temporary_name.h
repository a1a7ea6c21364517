// SPDX-License-Identifier: MIT
// The names a replaced file goes by in the target's folder until it takes
// the target's.
#ifndef SPEECH_LIB_WAV_OUTPUT_TEMPORARY_NAME_H
#define SPEECH_LIB_WAV_OUTPUT_TEMPORARY_NAME_H

#include <string>

// A short name of the library's own for a file in the target's folder, so
// that even the longest target name leaves room for it.
std::string temporary_name();

#endif
