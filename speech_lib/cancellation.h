// SPDX-License-Identifier: MIT
// A speech's cancellation: set by the call that cancels the speech, seen by
// the speaking thread, and readable as a descriptor, so that a wait in poll
// for an output or the engine wakes for it.
#ifndef SPEECH_LIB_CANCELLATION_H
#define SPEECH_LIB_CANCELLATION_H

#include <atomic>

class Cancellation {
public:
	Cancellation() = default;
	~Cancellation();
	Cancellation(const Cancellation &) = delete;
	Cancellation &operator=(const Cancellation &) = delete;

	// Makes the descriptor. Returns false when descriptors or memory ran
	// out.
	bool open();
	// Cancels the speech under way, from any thread.
	void cancel();
	// Whether the speech has been cancelled since the last reset().
	bool cancelled() const { return cancelled_; }
	// Readable, for POLLIN, once the speech is cancelled; -1 before open().
	int descriptor() const { return fd_; }
	// Makes it ready for the next speech, which is not cancelled yet.
	void reset();

private:
	int fd_ = -1;
	std::atomic<bool> cancelled_{false};
};

#endif
