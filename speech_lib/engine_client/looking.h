// SPDX-License-Identifier: MIT
// What the library can see of its engine process: its entry in /proc, found
// through its pidfd, its cgroup freezers and its socket's counts, read into
// the plain values that judgement.h judges.
#ifndef SPEECH_LIB_ENGINE_CLIENT_LOOKING_H
#define SPEECH_LIB_ENGINE_CLIENT_LOOKING_H

#include "judgement.h"

#include <sys/types.h>

#include <cstddef>

// The number of the process behind `pidfd` in the PID namespace of the /proc
// mounted here (the Pid: line of the pidfd's fdinfo, which that /proc's
// namespace gives): 0 where that /proc does not show it, -1 once it has
// ended or where this /proc cannot tell (one that does not show this process
// either, or a kernel whose pidfds tell no number).
pid_t number_in_proc(int pidfd);

// The threads of the process /proc knows as `number`, into `glance`: not
// visible where that is not above 0 or /proc has no such process.
void look_at_threads(pid_t number, Glance &glance);

// The cgroup freezers of the process /proc knows as `number`, in either
// hierarchy, into `look`.
void look_at_freezers(pid_t number, Look &look);

// The bytes sent on `socket` that its peer has not read yet (counted with
// the kernel's overhead, which only makes what it read seem less).
std::size_t unread_on(int socket);

// The bytes that wait on `socket` for this end to read.
std::size_t arrived_on(int socket);

#endif
