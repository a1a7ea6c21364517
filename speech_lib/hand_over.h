// SPDX-License-Identifier: MIT
// A text handed over to a new speech, outside the library's lock: copying a
// text of any size, and making the file the output writes it to (on a file
// system that may take its time), would hold up the other calls and the
// host's fork(). The copies are freed without holding up a call either.
#ifndef SPEECH_LIB_HAND_OVER_H
#define SPEECH_LIB_HAND_OVER_H

#include "speaking.h"

#include <memory>
#include <string>

// Copies `text` into `copy`, gives `for_thread` the speaking thread's hold on
// `speech`, and makes `speech`'s output ready by `deadline`. When making its
// file outlasts the deadline, the thread making it goes on and calls
// `ended_late(speech)` once the file system has answered. Returns the status,
// VELMARITH_ERROR_TIMED_OUT when that thread has the hand-over.
int hand_over(const std::shared_ptr<Session> &speech, const char *text, std::string &copy,
	      std::unique_ptr<std::shared_ptr<Session>> &for_thread, Deadline deadline,
	      void (*ended_late)(const std::shared_ptr<Session> &));

// Frees `text` without holding up the caller: a large one on a thread of its
// own, as its pages take tens of milliseconds to unmap. Without the memory
// to hand it over, it is left to its owner.
void free_text(std::string &text);

#endif
