// SPDX-License-Identifier: MIT
// The output's calls that may wait on the kernel, each bounded on the
// caller's thread: opening the output the variables name, and closing a WAV
// file a call lets go.
#ifndef SPEECH_LIB_OUTPUT_CALLS_H
#define SPEECH_LIB_OUTPUT_CALLS_H

#include "engine_client.h"
#include "output.h"

#include <memory>

// Opens the output that VELMARITH_OUTPUT or VELMARITH_ALSA_DEVICE names, by
// `deadline`; `device` says whether it is an ALSA device. Returns the status.
int open_output(std::unique_ptr<Output> &output, bool &device, Deadline deadline);

// Closes the WAV output `output` on a thread of its own, waiting for it up to
// 20 ms or `deadline`: past that, the thread finishes the close on its own.
void close_by(std::unique_ptr<Output> output, Deadline deadline);

// Whether so many closes are still under way on their threads that no
// output may be opened until one has ended.
bool too_many_closes_under_way();

// A child of a forking host has none of those threads.
void forget_closes_in_child();

#endif
