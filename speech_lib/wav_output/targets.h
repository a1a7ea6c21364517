// SPDX-License-Identifier: MIT
// The targets a speech is written to as WAV, each made for what is at the
// output's path (see choosing_a_target.cpp). Each returns nullptr when there
// is no memory for it.
#ifndef SPEECH_LIB_WAV_OUTPUT_TARGETS_H
#define SPEECH_LIB_WAV_OUTPUT_TARGETS_H

#include "../output.h"

#include <memory>
#include <string>

// Where the path led when the output was opened: its folder, by the absolute
// path it had then, and the name there. Whether a speech reached the path is
// judged by it (docs/library.md, "Whether the speech reached the path").
struct PathTarget {
	std::string folder;
	std::string name;

	std::string path() const { return folder == "/" ? "/" + name : folder + "/" + name; }
};

// A regular file at `target`, replaced atomically when each speech is
// complete. `folder` (open on `target.folder`) and `original` (the file at the
// path, or -1 when there is none yet, the replacement's model) are the
// target's from here on. Returns nullptr too when the file for the first
// speech cannot be made, so that such an output fails InitSpeech.
std::unique_ptr<Output> replaced_file(int folder, PathTarget target, int sample_rate, int original);

// A regular file at `target` that may be written but not replaced, written
// into. Takes `file` only when it returns the target.
std::unique_ptr<Output> in_place_file(int file, const PathTarget &target, int sample_rate);

// A character device, FIFO or socket on `fd`, which it owns from here on:
// closed here when there is no memory for the target.
std::unique_ptr<Output> stream_output(int fd, bool is_socket, int sample_rate);

#endif
