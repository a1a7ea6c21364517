// SPDX-License-Identifier: MIT
#include "speaking.h"

#include "velmarith_espeak.h"

#include <new>

namespace {

// Ends the session's engine outside the lock; its descriptors leave the
// session under it.
void end_engine(Session &speech, std::mutex &mutex)
{
	std::unique_lock<std::mutex> lock(mutex);
	Engine ended = speech.engine.take();
	lock.unlock();
	ended.end();
}

// Starts an engine for `speech` when it has none (the last one failed, was
// cancelled or has ended since), or when the host may no longer end it with
// a signal (it has changed its user since), and waits for it until
// `deadline`.
int ready_engine(Session &speech, Deadline deadline, std::mutex &mutex)
{
	if (speech.engine.has_ended() || speech.engine.out_of_reach()) {
		end_engine(speech, mutex);
	}
	std::unique_lock<std::mutex> lock(mutex);
	// A speech cancelled before it started starts no engine.
	if (speech.cancellation.cancelled()) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	if (!speech.engine.running()) {
		const int started = speech.engine.start(engine_program());
		if (started != VELMARITH_OK) {
			return started;
		}
	}
	lock.unlock();
	const int status = speech.engine.await_ready(deadline, speech.cancellation);
	if (status != VELMARITH_OK) {
		end_engine(speech, mutex);
	}
	return status;
}

} // namespace

Spoken speak_text(Session &speech, Deadline engine_ready_by, std::mutex &mutex)
{
	Spoken spoken{VELMARITH_ERROR_NO_MEMORY, EngineSpeech::engine_failed, false};
	try {
		spoken.ready = ready_engine(speech, engine_ready_by, mutex);
		if (spoken.ready == VELMARITH_OK) {
			spoken.outcome = speech.engine.speak(speech.text, *speech.output,
							     speech.cancellation);
		}
	} catch (const std::bad_alloc &) {
		// The engine, mid-speech or half started, is ended below.
		spoken.ready = VELMARITH_ERROR_NO_MEMORY;
	}
	if (speech.cancellation.cancelled()) {
		// CleanupSpeech has killed the engine and reaps it once this
		// thread has returned, outside its bound.
		spoken.outcome = EngineSpeech::cancelled;
	} else if (spoken.outcome != EngineSpeech::complete) {
		end_engine(speech, mutex);
	}
	const bool complete = spoken.outcome == EngineSpeech::complete;
	try {
		spoken.delivered = speech.output->finish(complete) && complete;
	} catch (const std::bad_alloc &) {
		// Cut short, an output lets go of the speech without memory.
		(void)speech.output->finish(false);
		spoken.ready = VELMARITH_ERROR_NO_MEMORY;
	}
	return spoken;
}

int status_of(const Spoken &spoken, bool cancelled)
{
	// A speech that ran out of memory, or an engine that could not be
	// started for want of descriptors or processes, says so.
	if (spoken.ready == VELMARITH_ERROR_NO_MEMORY && !cancelled) {
		return spoken.ready;
	}
	switch (spoken.outcome) {
	case EngineSpeech::complete:
		return spoken.delivered ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_WRITE;
	case EngineSpeech::output_failed:
		return VELMARITH_ERROR_OUTPUT_WRITE;
	case EngineSpeech::cancelled:
		return VELMARITH_OK;
	case EngineSpeech::engine_failed:
		break;
	}
	return VELMARITH_ERROR_SYNTHESIS;
}
