// SPDX-License-Identifier: MIT
// What a thread is doing, as /proc tells it.
#ifndef SPEECH_LIB_THREAD_STATE_H
#define SPEECH_LIB_THREAD_STATE_H

#include <string>

// The state of the thread whose /proc folder is `task` ("/proc/PID/task/TID"),
// the letter ps shows ('R' running or waiting to run, 'S' asleep, 'D' waiting
// for storage, 'T' stopped, ...); '\0' when it cannot be read.
char thread_state(const std::string &task);

#endif
