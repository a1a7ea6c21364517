// SPDX-License-Identifier: MIT
// The four functions and the library's state: one output, one engine process,
// and at most one speech at a time, driven by a thread of the library's own.

#include "velmarith_espeak.h"

#include "alsa_library.h"
#include "bounded_call.h"
#include "cancellation.h"
#include "engine_client.h"
#include "output.h"
#include "output_calls.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// How long the engine may take to load, counted from the start of
// InitSpeech (or of the speech that needs a new engine), while the output
// opens beside it.
const std::chrono::milliseconds engine_start_bound(2000);
// How long CleanupSpeech takes at most: a cancelled output lets go at once
// unless something below it blocks, and a killed engine is gone in a few
// hundred microseconds unless it is frozen.
const std::chrono::milliseconds cleanup_bound(100);
// How long SpeakText waits for a file system to make the speech's file, as
// InitSpeech waits for its output to open.
const std::chrono::milliseconds file_bound(2000);
// A text this large takes the caller tens of milliseconds to free (its
// memory is unmapped page by page): a thread of its own frees it.
const std::size_t large_text = std::size_t(16) << 20;

// What a speech uses, between InitSpeech and CleanupSpeech. The speaking
// thread holds it too, so that a thread CleanupSpeech has to leave behind
// still owns everything it touches.
struct Session {
	std::unique_ptr<Output> output;
	// Its descriptors change only under `mutex` (see Engine).
	Engine engine;
	// The output is an ALSA device, which only one session may hold.
	bool device = false;
	// Set by CleanupSpeech: wakes the output's and the engine's waits.
	Cancellation cancellation;
	// Guarded by `mutex`: SpeakText is handing a speech over, outside the
	// lock; CleanupSpeech released the session while another thread (the
	// speaking one, or SpeakText's) still held it.
	bool handing_over = false;
	bool left_behind = false;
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

// `mutex` guards everything below; `session`'s output and text belong to the
// speaking thread while a speech runs. It is never held while a call waits.
// The two are never destroyed: a thread left behind may still take them as
// the process exits.
std::mutex &mutex = *new std::mutex;
std::condition_variable &speech_ended = *new std::condition_variable;
std::shared_ptr<Session> session; // null when not initialised
bool starting = false;            // InitSpeech is opening `session`
bool speaking = false;
bool releasing = false; // CleanupSpeech is under way
bool speaker_started = false;
pthread_t speaker;
int last_speech_status = VELMARITH_OK;
// Released sessions that a thread still holds with an ALSA device open.
int devices_left_behind = 0;

// Gives ALSA's messages back once nothing of the library may use ALSA: no
// session, and no thread left behind that still holds a device. Called with
// `mutex` held.
void restore_alsa_messages_when_unused()
{
	if (!session && devices_left_behind == 0) {
		restore_alsa_messages();
	}
}

// Frees `text` without holding up the caller when it is large.
void free_text(std::string &text)
{
	if (text.capacity() < large_text) {
		std::string().swap(text);
		return;
	}
	std::unique_ptr<std::string> for_thread(new (std::nothrow) std::string);
	pthread_t freer;
	if (for_thread) {
		for_thread->swap(text);
		if (start_quiet_thread(
			    &freer,
			    [](void *argument) -> void * {
				    delete static_cast<std::string *>(argument);
				    return nullptr;
			    },
			    for_thread.get()) == 0) {
			(void)for_thread.release(); // the thread's now
			pthread_detach(freer);
		}
	}
}

// Lets go of a session that CleanupSpeech released while this thread held
// it: the output is this thread's alone to close, while ALSA's messages are
// still silenced.
void let_go_left_behind(const std::shared_ptr<Session> &speech)
{
	speech->output.reset();
	const std::lock_guard<std::mutex> lock(mutex);
	if (speech->device) {
		--devices_left_behind;
	}
	restore_alsa_messages_when_unused();
}

// Ends the session's engine outside the lock; its descriptors leave the
// session under it.
void end_engine(Session &speech)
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
int ready_engine(Session &speech, Deadline deadline)
{
	if (speech.engine.has_ended() || speech.engine.out_of_reach()) {
		end_engine(speech);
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
		end_engine(speech);
	}
	return status;
}

int status_of(EngineSpeech outcome, bool delivered)
{
	switch (outcome) {
	case EngineSpeech::complete:
		return delivered ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_WRITE;
	case EngineSpeech::output_failed:
		return VELMARITH_ERROR_OUTPUT_WRITE;
	case EngineSpeech::cancelled:
		return VELMARITH_OK;
	case EngineSpeech::engine_failed:
		break;
	}
	return VELMARITH_ERROR_SYNTHESIS;
}

void *speak(void *argument)
{
	const std::unique_ptr<std::shared_ptr<Session>> held(
		static_cast<std::shared_ptr<Session> *>(argument));
	const std::shared_ptr<Session> speech = *held;
	int ready = VELMARITH_ERROR_NO_MEMORY;
	EngineSpeech outcome = EngineSpeech::engine_failed;
	try {
		ready = ready_engine(*speech,
				     std::chrono::steady_clock::now() + engine_start_bound);
		if (ready == VELMARITH_OK) {
			outcome = speech->engine.speak(speech->text, *speech->output,
						       speech->cancellation);
		}
	} catch (const std::bad_alloc &) {
		// The engine, mid-speech or half started, is ended below.
		ready = VELMARITH_ERROR_NO_MEMORY;
	}
	if (speech->cancellation.cancelled()) {
		// CleanupSpeech has killed the engine and reaps it once this
		// thread has returned, outside its bound.
		outcome = EngineSpeech::cancelled;
	} else if (outcome != EngineSpeech::complete) {
		end_engine(*speech);
	}
	const bool complete = outcome == EngineSpeech::complete;
	bool delivered = false;
	try {
		delivered = speech->output->finish(complete) && complete;
	} catch (const std::bad_alloc &) {
		// Cut short, an output lets go of the speech without memory.
		(void)speech->output->finish(false);
		ready = VELMARITH_ERROR_NO_MEMORY;
	}

	std::unique_lock<std::mutex> lock(mutex);
	if (!speech->left_behind) {
		speaking = false;
		// A speech that ran out of memory, or an engine that could not be
		// started for want of descriptors or processes, says so.
		last_speech_status =
			ready == VELMARITH_ERROR_NO_MEMORY && !speech->cancellation.cancelled()
				? ready
				: status_of(outcome, delivered);
		lock.unlock();
		// Told once the lock is free, so that a waiter woken takes it at
		// once rather than sleeping again until this thread lets it go.
		speech_ended.notify_all();
		return nullptr;
	}
	lock.unlock();
	let_go_left_behind(speech);
	return nullptr;
}

// Opens the output while the engine, already started, loads: the two bounds
// run side by side.
int start_up(Session &opening, Deadline deadline)
{
	if (!opening.cancellation.open()) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const int status = open_output(opening.output, opening.device, deadline);
	return status != VELMARITH_OK ? status
				      : opening.engine.await_ready(deadline, opening.cancellation);
}

// A child of a forking host starts with a copy of this state but none of the
// library's threads: the speech, the engine, the output and its files stay
// the parent's, so the child forgets them. It only closes its copies of the
// engine's descriptors, so that the engine still sees the parent's end.
void hold_across_fork()
{
	mutex.lock();
}

void resume_in_parent()
{
	mutex.unlock();
}

void forget_in_child()
{
	if (session) {
		session->engine.forget_in_child();
		// The parent's other descriptors and files, left as they are.
		new (&session) std::shared_ptr<Session>();
		starting = false;
		speaking = false;
		releasing = false;
		speaker_started = false;
		restore_alsa_messages();
	}
	devices_left_behind = 0;
	forget_closes_in_child();
	mutex.unlock();
}

const int fork_handlers_registered =
	pthread_atfork(hold_across_fork, resume_in_parent, forget_in_child);

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	const Deadline deadline = std::chrono::steady_clock::now() + engine_start_bound;
	std::unique_lock<std::mutex> lock(mutex);
	if (session) {
		return starting ? VELMARITH_ERROR_BUSY : VELMARITH_ERROR_ALREADY_INITIALISED;
	}
	if (devices_left_behind > 0 || too_many_closes_under_way()) {
		return VELMARITH_ERROR_BUSY;
	}
	if (fork_handlers_registered != 0) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	std::shared_ptr<Session> opening;
	try {
		opening = std::make_shared<Session>();
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	int started = VELMARITH_ERROR_NO_MEMORY;
	try {
		started = opening->engine.start(engine_program());
	} catch (const std::bad_alloc &) {
		started = VELMARITH_ERROR_NO_MEMORY;
	}
	if (started != VELMARITH_OK) {
		return started;
	}
	// In `session` from here, so that a child forked meanwhile finds the
	// engine's descriptors; no other call uses it while `starting`.
	session = opening;
	starting = true;
	lock.unlock();

	int status = VELMARITH_ERROR_NO_MEMORY;
	try {
		status = start_up(*opening, deadline);
	} catch (const std::bad_alloc &) {
		status = VELMARITH_ERROR_NO_MEMORY;
	}

	lock.lock();
	starting = false;
	if (status != VELMARITH_OK) {
		session.reset();
		Engine failed = opening->engine.take();
		restore_alsa_messages();
		lock.unlock();
		failed.end();
		if (!opening->device) {
			close_by(std::move(opening->output), deadline);
		}
		return status;
	}
	last_speech_status = VELMARITH_OK;
	return VELMARITH_OK;
}

namespace {

// Whether a speech may start now, and if not, the status that says why.
// Called with `mutex` held.
int refusal(const char *text)
{
	if (!session || starting || releasing) {
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (text == nullptr) {
		return VELMARITH_ERROR_NO_TEXT;
	}
	return speaking || session->handing_over ? VELMARITH_ERROR_BUSY : VELMARITH_OK;
}

// Makes the output of `speech` ready for a new speech by `deadline`. Making
// a file may wait for its file system: a thread of its own makes it, and
// when the deadline passes first, that thread keeps the hand-over (SpeakText
// says busy meanwhile) and ends it once the file system has answered.
// Returns the status, VELMARITH_ERROR_TIMED_OUT when the thread keeps it.
int prepare_by(const std::shared_ptr<Session> &speech, Deadline deadline)
{
	// Guarded by `mutex`.
	struct Preparing {
		bool done = false;
		int status = VELMARITH_OK;
		bool given_up = false; // SpeakText has returned
	};
	std::shared_ptr<Preparing> preparing;
	try {
		preparing = std::make_shared<Preparing>();
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const CallOutcome outcome =
		call_within_while_runnable(time_left(deadline), [preparing, speech] {
			int status = VELMARITH_OK;
			try {
				status = speech->output->begin(speech->cancellation)
						 ? VELMARITH_OK
						 : VELMARITH_ERROR_OUTPUT_FILE;
			} catch (const std::bad_alloc &) {
				status = VELMARITH_ERROR_NO_MEMORY;
			}
			std::unique_lock<std::mutex> lock(mutex);
			preparing->done = true;
			preparing->status = status;
			if (preparing->given_up) {
				speech->handing_over = false;
				if (speech->left_behind) {
					lock.unlock();
					let_go_left_behind(speech);
				}
			}
		});
	if (outcome == CallOutcome::not_started || outcome == CallOutcome::out_of_memory) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const std::lock_guard<std::mutex> lock(mutex);
	preparing->given_up = !preparing->done;
	if (preparing->given_up) {
		return VELMARITH_ERROR_TIMED_OUT;
	}
	return preparing->status;
}

// Hands `text` over to a new speech of `speech`, outside the lock: copying a
// text of any size, and making the file the output writes it to (on a file
// system that may take its time), would hold up the other calls and the
// host's fork(). Returns the status, and the thread's hold on the session.
int hand_over(const std::shared_ptr<Session> &speech, const char *text, std::string &copy,
	      std::unique_ptr<std::shared_ptr<Session>> &for_thread, Deadline deadline)
{
	try {
		copy = text;
		for_thread = std::make_unique<std::shared_ptr<Session>>(speech);
		return prepare_by(speech, deadline);
	} catch (const std::bad_alloc &) {
		// An output left unprepared is prepared again by the next speech.
		return VELMARITH_ERROR_NO_MEMORY;
	}
}

} // namespace

int VELMARITH_CALL SpeakText(const char *text)
{
	const Deadline deadline = std::chrono::steady_clock::now() + file_bound;
	// Freed after the lock is let go: the text, or the last speech's.
	std::string copy;
	std::unique_lock<std::mutex> lock(mutex);
	const int refused = refusal(text);
	if (refused != VELMARITH_OK) {
		return refused;
	}
	const std::shared_ptr<Session> speech = session;
	speech->handing_over = true;
	const bool last_speaker_started = speaker_started;
	const pthread_t last_speaker = speaker;
	speaker_started = false;
	lock.unlock();
	if (last_speaker_started) {
		// The last speech has ended; its thread is returning.
		pthread_join(last_speaker, nullptr);
	}
	std::unique_ptr<std::shared_ptr<Session>> for_thread;
	int status = hand_over(speech, text, copy, for_thread, deadline);
	lock.lock();
	if (status == VELMARITH_ERROR_TIMED_OUT) {
		// The thread that makes the file ends the hand-over.
		status = speech->left_behind ? VELMARITH_ERROR_NOT_INITIALISED
					     : VELMARITH_ERROR_OUTPUT_FILE;
		lock.unlock();
		free_text(copy);
		return status;
	}
	speech->handing_over = false;
	if (speech->left_behind) {
		// CleanupSpeech released the session meanwhile.
		lock.unlock();
		if (!speech->device) {
			close_by(std::move(speech->output), deadline);
		}
		let_go_left_behind(speech);
		free_text(copy);
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (status == VELMARITH_OK) {
		speech->text.swap(copy);
		speech->cancellation.reset();
		status = start_quiet_thread(&speaker, speak, for_thread.get()) == 0
				 ? VELMARITH_OK
				 : VELMARITH_ERROR_THREAD;
	}
	if (status == VELMARITH_OK) {
		(void)for_thread.release(); // the thread's now
		speaker_started = true;
		speaking = true;
	}
	lock.unlock();
	free_text(copy);
	return status;
}

int VELMARITH_CALL WaitUntilSpeechIsDone(int limit)
{
	std::unique_lock<std::mutex> lock(mutex);
	const bool ended = limit <= 0
				   ? !speaking
				   : speech_ended.wait_for(lock, std::chrono::milliseconds(limit),
							   [] { return !speaking; });
	return ended ? last_speech_status : VELMARITH_STILL_SPEAKING;
}

int VELMARITH_CALL CleanupSpeech(void)
{
	const Deadline deadline = std::chrono::steady_clock::now() + cleanup_bound;
	std::unique_lock<std::mutex> lock(mutex);
	if (!session) {
		return VELMARITH_OK;
	}
	if (releasing || starting) {
		return VELMARITH_ERROR_BUSY;
	}
	releasing = true;
	session->cancellation.cancel();
	(void)session->engine.kill();
	if (speaker_started) {
		if (speech_ended.wait_until(lock, deadline, [] { return !speaking; })) {
			// The thread is returning; it takes the lock no more.
			lock.unlock();
			pthread_join(speaker, nullptr);
			lock.lock();
		} else {
			// Stuck below the output (a device's plugin that blocks
			// whatever the mode, a file system that does not answer):
			// the thread keeps the session and ends on its own.
			session->left_behind = true;
			pthread_detach(speaker);
		}
		speaker_started = false;
	}
	// SpeakText, handing a speech over, holds the output until it returns.
	session->left_behind = session->left_behind || session->handing_over;
	if (session->left_behind && session->device) {
		++devices_left_behind;
	}
	std::shared_ptr<Session> released = std::move(session);
	// A thread left behind still holds the engine (killed above): it ends
	// it with the rest of the session.
	Engine engine = released->left_behind ? Engine() : released->engine.take();
	speaking = false;
	releasing = false;
	lock.unlock();
	engine.end(deadline);
	if (!released->left_behind) {
		if (released->device) {
			released->output.reset();
		} else {
			close_by(std::move(released->output), deadline);
		}
		free_text(released->text);
	}
	released.reset();
	lock.lock();
	restore_alsa_messages_when_unused();
	return VELMARITH_OK;
}

namespace {

// A speech still under way when the library is unloaded (the host returned
// from main, say) is cancelled before the state it uses is destroyed.
struct Unload {
	Unload() = default;
	Unload(const Unload &) = delete;
	Unload &operator=(const Unload &) = delete;
	~Unload() { CleanupSpeech(); }
} unload;

} // namespace
