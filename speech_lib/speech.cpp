// SPDX-License-Identifier: MIT
// The four functions and the library's state: one output, one engine process,
// and at most one speech at a time, driven by a thread of the library's own.

#include "velmarith_espeak.h"

#include "alsa_library.h"
#include "bounded_call.h"
#include "engine_client.h"
#include "fork_handlers.h"
#include "hand_over.h"
#include "output_calls.h"
#include "speaking.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <utility>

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

// The library's life cycle. Each transition is written once, in the function
// named beside it, called with `mutex` held:
//
//   not_initialised -> starting        begin_starting: InitSpeech started the engine
//   starting -> idle                   end_starting: the output and the engine are ready
//   starting -> not_initialised        end_starting: either failed
//   idle -> handing_over               begin_hand_over: SpeakText took a text
//   handing_over -> speaking           end_hand_over: the speaking thread started
//   handing_over -> idle               end_hand_over: no speech started
//   speaking -> idle                   end_speech
//   idle, handing_over -> releasing    begin_releasing: CleanupSpeech began
//   speaking -> cancelling             begin_releasing: it cancelled the speech
//   cancelling -> releasing            end_speech
//   cancelling, releasing ->           end_releasing: CleanupSpeech let go of the
//     not_initialised                    session, or left a thread holding it with
//     or device_left_behind              its ALSA device
//   device_left_behind ->              release_output: that thread closed the
//     not_initialised                    device
//   any -> not_initialised             forget_in_child: in a child of a forking host
enum class State {
	not_initialised,
	// InitSpeech opens `session`, outside the lock; no other call uses it.
	starting,
	idle,
	// SpeakText copies the text and makes the speech's file outside the
	// lock, or the thread making that file goes on after SpeakText returned.
	handing_over,
	speaking,
	// CleanupSpeech has cancelled the speech and waits for it to end.
	cancelling,
	// CleanupSpeech lets go of `session` (joining the last speech's thread).
	releasing,
	// Not initialised, while a session CleanupSpeech released is still held
	// by a thread with its ALSA device open: InitSpeech says busy until that
	// thread lets go, so there is never more than one.
	device_left_behind,
};

// `mutex` guards everything below; `session`'s output and text belong to the
// speaking thread while a speech runs. It is never held while a call waits.
// The two are never destroyed: a thread left behind may still take them as
// the process exits.
std::mutex &mutex = *new std::mutex;
std::condition_variable &speech_ended = *new std::condition_variable;
State state = State::not_initialised;
// Null in not_initialised and device_left_behind.
std::shared_ptr<Session> session;
// The last speech's thread, until SpeakText or CleanupSpeech joins it.
std::optional<pthread_t> speaker;
// What WaitUntilSpeechIsDone returns once no speech is under way.
int last_speech_status = VELMARITH_OK;

void begin_starting(const std::shared_ptr<Session> &opening)
{
	// In `session` from here, so that a child forked meanwhile finds the
	// engine's descriptors.
	session = opening;
	state = State::starting;
}

void end_starting(bool opened)
{
	if (opened) {
		state = State::idle;
		last_speech_status = VELMARITH_OK;
	} else {
		session.reset();
		state = State::not_initialised;
	}
}

// Returns the last speech's thread, which has ended and is for the caller to
// join.
std::optional<pthread_t> begin_hand_over()
{
	state = State::handing_over;
	return std::exchange(speaker, std::nullopt);
}

// `thread`: the speaking thread, when it started.
void end_hand_over(std::optional<pthread_t> thread)
{
	speaker = thread;
	state = thread ? State::speaking : State::idle;
}

void end_speech(int status)
{
	state = state == State::cancelling ? State::releasing : State::idle;
	last_speech_status = status;
}

// Returns the speech's thread, which the caller joins (or leaves behind).
std::optional<pthread_t> begin_releasing()
{
	state = state == State::speaking ? State::cancelling : State::releasing;
	return std::exchange(speaker, std::nullopt);
}

// `left_behind`: a thread (the speaking one, or SpeakText's) still holds the
// session, and lets go of it on its own. Returns the session released.
std::shared_ptr<Session> end_releasing(bool left_behind)
{
	state = left_behind && session->holds_alsa_device ? State::device_left_behind
							  : State::not_initialised;
	return std::move(session);
}

// Whether CleanupSpeech has released `speech` while this thread held it.
bool left_behind(const Session &speech)
{
	return session.get() != &speech;
}

// Gives ALSA's messages back once nothing of the library may use ALSA: no
// session, and no thread left behind that still holds a device.
void restore_alsa_messages_when_unused()
{
	if (state == State::not_initialised) {
		restore_alsa_messages();
	}
}

// Closes the output of a session the library has let go of, by `deadline`,
// then gives ALSA's messages back once nothing of the library may use ALSA.
// `left_behind`: CleanupSpeech released the session while this thread held
// it.
void release_output(Session &released, bool left_behind, Deadline deadline)
{
	close_output_by(std::move(released.output), released.holds_alsa_device, deadline);
	const std::lock_guard<std::mutex> lock(mutex);
	if (left_behind && released.holds_alsa_device) {
		state = State::not_initialised; // from device_left_behind
	}
	restore_alsa_messages_when_unused();
}

// Lets go of a session that CleanupSpeech released while this thread, one of
// the library's own, held it: the output's close is its own to wait for, so
// it closes it here and leaves release_output nothing to close.
void let_go_left_behind(Session &speech)
{
	speech.output.reset();
	release_output(speech, true, std::chrono::steady_clock::now());
}

void *speak(void *argument)
{
	const std::unique_ptr<std::shared_ptr<Session>> held(
		static_cast<std::shared_ptr<Session> *>(argument));
	const std::shared_ptr<Session> speech = *held;
	const Spoken spoken =
		speak_text(*speech, std::chrono::steady_clock::now() + engine_start_bound, mutex);
	std::unique_lock<std::mutex> lock(mutex);
	if (left_behind(*speech)) {
		lock.unlock();
		let_go_left_behind(*speech);
		return nullptr;
	}
	end_speech(status_of(spoken, speech->cancellation.cancelled()));
	lock.unlock();
	// Told once the lock is free, so that a waiter woken takes it at once
	// rather than sleeping again until this thread lets it go.
	speech_ended.notify_all();
	speech->output->after_speech();
	return nullptr;
}

// Opens the output while the engine, already started, loads: the two bounds
// run side by side.
int start_up(Session &opening, Deadline deadline)
{
	if (!opening.cancellation.open()) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const int status = open_output(opening.output, opening.holds_alsa_device, deadline);
	return status != VELMARITH_OK ? status
				      : opening.engine.await_ready(deadline, opening.cancellation);
}

// A child of a forking host forgets the parent's session. It only closes its
// copies of the engine's descriptors, so that the engine still sees the
// parent's end.
void forget_in_child()
{
	if (session) {
		session->engine.forget_in_child();
		// The parent's other descriptors and files, left as they are.
		new (&session) std::shared_ptr<Session>();
		restore_alsa_messages();
	}
	state = State::not_initialised;
	speaker.reset();
}

const int fork_handlers_registered = hold_across_fork(mutex, forget_in_child);

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	const Deadline deadline = std::chrono::steady_clock::now() + engine_start_bound;
	std::unique_lock<std::mutex> lock(mutex);
	if (state != State::not_initialised) {
		return state == State::starting || state == State::device_left_behind
			       ? VELMARITH_ERROR_BUSY
			       : VELMARITH_ERROR_ALREADY_INITIALISED;
	}
	if (too_many_closes_under_way()) {
		return VELMARITH_ERROR_BUSY;
	}
	if (fork_handlers_registered != 0) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	std::shared_ptr<Session> opening;
	int started = VELMARITH_ERROR_NO_MEMORY;
	try {
		opening = std::make_shared<Session>();
		started = opening->engine.start(engine_program());
	} catch (const std::bad_alloc &) {
		started = VELMARITH_ERROR_NO_MEMORY;
	}
	if (started != VELMARITH_OK) {
		return started;
	}
	begin_starting(opening);
	lock.unlock();

	int status = VELMARITH_ERROR_NO_MEMORY;
	try {
		status = start_up(*opening, deadline);
	} catch (const std::bad_alloc &) {
		status = VELMARITH_ERROR_NO_MEMORY;
	}

	lock.lock();
	end_starting(status == VELMARITH_OK);
	if (status != VELMARITH_OK) {
		Engine failed = opening->engine.take();
		lock.unlock();
		failed.end();
		release_output(*opening, false, deadline);
	}
	return status;
}

namespace {

// Whether a speech may start now, and if not, the status that says why.
// Called with `mutex` held.
int refusal(const char *text)
{
	if (state != State::idle && state != State::handing_over && state != State::speaking) {
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (text == nullptr) {
		return VELMARITH_ERROR_NO_TEXT;
	}
	return state == State::idle ? VELMARITH_OK : VELMARITH_ERROR_BUSY;
}

// The thread that makes the file of a speech SpeakText stopped waiting for
// ends the hand-over once it has.
void end_late_hand_over(const std::shared_ptr<Session> &speech)
{
	std::unique_lock<std::mutex> lock(mutex);
	if (left_behind(*speech)) {
		lock.unlock();
		let_go_left_behind(*speech);
		return;
	}
	end_hand_over(std::nullopt);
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
	const std::optional<pthread_t> last_speaker = begin_hand_over();
	lock.unlock();
	if (last_speaker) {
		// The last speech has ended; its thread is returning.
		pthread_join(*last_speaker, nullptr);
	}
	std::unique_ptr<std::shared_ptr<Session>> for_thread;
	int status = hand_over(speech, text, copy, for_thread, deadline, end_late_hand_over);
	lock.lock();
	if (status == VELMARITH_ERROR_TIMED_OUT) {
		// The thread that makes the file ends the hand-over.
		status = left_behind(*speech) ? VELMARITH_ERROR_NOT_INITIALISED
					      : VELMARITH_ERROR_OUTPUT_FILE;
		lock.unlock();
		free_text(copy);
		return status;
	}
	if (left_behind(*speech)) {
		// CleanupSpeech released the session meanwhile.
		lock.unlock();
		release_output(*speech, true, deadline);
		free_text(copy);
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	std::optional<pthread_t> speaking;
	if (status == VELMARITH_OK) {
		speech->text.swap(copy);
		speech->cancellation.reset();
		pthread_t thread;
		if (start_quiet_thread(&thread, speak, for_thread.get()) == 0) {
			(void)for_thread.release(); // the thread's now
			speaking = thread;
		} else {
			status = VELMARITH_ERROR_THREAD;
		}
	}
	end_hand_over(speaking);
	lock.unlock();
	free_text(copy);
	return status;
}

int VELMARITH_CALL WaitUntilSpeechIsDone(int limit)
{
	std::unique_lock<std::mutex> lock(mutex);
	const auto ended = [] { return state != State::speaking && state != State::cancelling; };
	const bool done =
		limit <= 0 ? ended()
			   : speech_ended.wait_for(lock, std::chrono::milliseconds(limit), ended);
	return done ? last_speech_status : VELMARITH_STILL_SPEAKING;
}

int VELMARITH_CALL CleanupSpeech(void)
{
	const Deadline deadline = std::chrono::steady_clock::now() + cleanup_bound;
	std::unique_lock<std::mutex> lock(mutex);
	if (state == State::not_initialised || state == State::device_left_behind) {
		return VELMARITH_OK;
	}
	if (state == State::starting || state == State::cancelling || state == State::releasing) {
		return VELMARITH_ERROR_BUSY;
	}
	// SpeakText, handing a speech over, holds the output until it returns.
	bool left_behind = state == State::handing_over;
	session->cancellation.cancel();
	(void)session->engine.kill();
	const std::optional<pthread_t> speech_thread = begin_releasing();
	if (speech_thread) {
		if (speech_ended.wait_until(lock, deadline,
					    [] { return state != State::cancelling; })) {
			// The thread is returning; it takes the lock no more.
			lock.unlock();
			pthread_join(*speech_thread, nullptr);
			lock.lock();
		} else {
			// Stuck below the output (a device's plugin that blocks
			// whatever the mode, a file system that does not answer):
			// the thread keeps the session and ends on its own.
			left_behind = true;
			pthread_detach(*speech_thread);
		}
	}
	const std::shared_ptr<Session> released = end_releasing(left_behind);
	if (left_behind) {
		// The thread still holds the engine (killed above) and the
		// output: it ends them with the rest of the session.
		restore_alsa_messages_when_unused();
		lock.unlock();
		// A waiter for the speech left behind is told it is over.
		speech_ended.notify_all();
		return VELMARITH_OK;
	}
	Engine engine = released->engine.take();
	lock.unlock();
	engine.end(deadline);
	release_output(*released, false, deadline);
	free_text(released->text);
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
