// SPDX-License-Identifier: MIT
// The output's calls that may wait on the kernel, each bounded on the
// caller's thread: opening the output the variables name, making it ready
// for a speech, and closing the output a call lets go.
#ifndef SPEECH_LIB_OUTPUT_CALLS_H
#define SPEECH_LIB_OUTPUT_CALLS_H

#include "cancellation.h"
#include "engine_client.h"
#include "output.h"

#include <functional>
#include <memory>

// Opens the output that VELMARITH_OUTPUT or VELMARITH_ALSA_DEVICE names, by
// `deadline`; `alsa_device` says whether it is an ALSA device. Returns the
// status.
int open_output(std::unique_ptr<Output> &output, bool &alsa_device, Deadline deadline);

// Makes `output` ready for a new speech, which `cancellation` cancels
// (Output::begin), by `deadline`. An output whose begin() cannot wait is
// begun on the caller's thread. Making a file may wait for its file system:
// a thread of its own makes it, and when the deadline passes first, that
// thread goes on and calls `ended_late` once the file system has answered.
// The thread keeps `output` (which may share the ownership of what holds it
// and `cancellation`) until it is done. Returns the status,
// VELMARITH_ERROR_TIMED_OUT when the deadline passed first.
int prepare_by(const std::shared_ptr<Output> &output, const Cancellation &cancellation,
	       Deadline deadline, std::function<void()> ended_late);

// Closes the WAV output `output` on a thread of its own, waiting for it up to
// 20 ms or `deadline`: past that, the thread finishes the close on its own.
void close_by(std::unique_ptr<Output> output, Deadline deadline);

// Closes `output`, which a call lets go of, by `deadline`: an ALSA device
// (`alsa_device`) here, so that it closes while ALSA's messages are still
// silenced, a WAV file by close_by.
void close_output_by(std::unique_ptr<Output> output, bool alsa_device, Deadline deadline);

// Closes `fd`, a WAV file's descriptor, in the same way, waiting for it up
// to 20 ms.
void close_by(int fd);

// Whether so many closes are still under way on their threads that no
// output may be opened until one has ended.
bool too_many_closes_under_way();

// A child of a forking host has none of those threads.
void forget_closes_in_child();

#endif
