// SPDX-License-Identifier: MIT
// What a thread is doing, as /proc tells it, and the small files of /proc and
// the cgroup file system that say so.
#ifndef SPEECH_LIB_THREAD_STATE_H
#define SPEECH_LIB_THREAD_STATE_H

#include <string>

// The state of the thread whose /proc folder is `task` ("/proc/PID/task/TID"),
// the letter ps shows ('R' running or waiting to run, 'S' asleep, 'D' waiting
// for storage, 'T' stopped, ...); '\0' when it cannot be read.
char thread_state(const std::string &task);

// The text of the small file at `path` (up to 64 KiB of it), read through a
// descriptor of its own that is close-on-exec, so that a child the host
// execs meanwhile is not given it; empty when it cannot be read.
std::string small_file_text(const std::string &path);

#endif
