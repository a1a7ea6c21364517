// SPDX-License-Identifier: MIT
// A speech: what it uses, between InitSpeech and CleanupSpeech, and its work
// on the speaking thread, which readies an engine, speaks the text through it
// into the output and finishes the output.
#ifndef SPEECH_LIB_SPEAKING_H
#define SPEECH_LIB_SPEAKING_H

#include "cancellation.h"
#include "engine_client.h"
#include "output.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

// The speaking thread holds it too, so that a thread CleanupSpeech has to
// leave behind still owns everything it touches.
struct Session {
	std::unique_ptr<Output> output;
	// Its descriptors change only under the library's lock (see Engine).
	Engine engine;
	// The output is an ALSA device, which only one session may hold; a WAV
	// output is not, whatever its path leads to (a character device too).
	bool holds_alsa_device = false;
	// Set by CleanupSpeech: wakes the output's and the engine's waits.
	Cancellation cancellation;
	std::string text;

	Session() = default;
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	~Session()
	{
		engine.end();
		output.reset();
	}
};

// How a speech ended, as the speaking thread saw it.
struct Spoken {
	// The engine's readiness: VELMARITH_ERROR_NO_MEMORY also when memory ran
	// out at any step.
	int ready;
	EngineSpeech outcome;
	// The output took every sample to the end.
	bool delivered;
};

// Speaks `speech`'s text into its output, with an engine ready by
// `engine_ready_by`. `mutex` is the library's, under which the engine's
// descriptors change.
Spoken speak_text(Session &speech, Deadline engine_ready_by, std::mutex &mutex);

// The status that WaitUntilSpeechIsDone returns for `spoken`; `cancelled`:
// CleanupSpeech cancelled the speech.
int status_of(const Spoken &spoken, bool cancelled);

#endif
