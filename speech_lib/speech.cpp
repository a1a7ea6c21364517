// SPDX-License-Identifier: MIT
// The four functions and the library's state: one output, one engine process,
// and at most one speech at a time, driven by a thread of the library's own.

#include "velmarith_espeak.h"

#include "alsa_library.h"
#include "bounded_call.h"
#include "engine_client.h"
#include "output.h"
#include "protocol.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace {

// How long the engine may take to load, counted from the start of
// InitSpeech (or of the speech that needs a new engine), while the output
// opens beside it.
const std::chrono::milliseconds engine_start_bound(2000);
// How long CleanupSpeech waits for a cancelled speech's thread: a cancelled
// output lets go at once unless something below it blocks.
const std::chrono::milliseconds cancel_bound(100);

// What a speech uses, between InitSpeech and CleanupSpeech. The speaking
// thread holds it too, so that a thread CleanupSpeech has to leave behind
// still owns everything it touches.
struct Session {
	std::unique_ptr<Output> output;
	// Its descriptors change only under `mutex` (see Engine).
	Engine engine;
	// Readable once the speech is cancelled: wakes an output that waits.
	int cancel_fd = -1;
	std::atomic<bool> cancelled{false};
	bool left_behind = false; // guarded by `mutex`
	std::string text;

	Session() = default;
	Session(const Session &) = delete;
	Session &operator=(const Session &) = delete;
	~Session()
	{
		engine.end();
		output.reset();
		if (cancel_fd >= 0) {
			close(cancel_fd);
		}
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
// Threads that CleanupSpeech left behind in an output that blocks.
int threads_left_behind = 0;

// Gives ALSA's messages back once nothing of the library may use ALSA: no
// session, and no thread left behind that still holds an output. Called
// with `mutex` held.
void restore_alsa_messages_when_unused()
{
	if (!session && threads_left_behind == 0) {
		restore_alsa_messages();
	}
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
	if (speech.cancelled ||
	    (!speech.engine.running() && !speech.engine.start(engine_program()))) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	lock.unlock();
	const int status = speech.engine.await_ready(deadline, speech.cancel_fd);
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
	const int ready =
		ready_engine(*speech, std::chrono::steady_clock::now() + engine_start_bound);
	EngineSpeech outcome = EngineSpeech::engine_failed;
	if (ready == VELMARITH_OK) {
		outcome = speech->engine.speak(speech->text, *speech->output, speech->cancel_fd);
	}
	if (speech->cancelled) {
		// CleanupSpeech has killed the engine and reaps it once this
		// thread has returned, outside its bound.
		outcome = EngineSpeech::cancelled;
	} else if (outcome != EngineSpeech::complete) {
		end_engine(*speech);
	}
	const bool complete = outcome == EngineSpeech::complete;
	const bool delivered = speech->output->finish(complete, speech->cancel_fd) && complete;

	std::unique_lock<std::mutex> lock(mutex);
	if (!speech->left_behind) {
		speaking = false;
		last_speech_status = status_of(outcome, delivered);
		lock.unlock();
		// Told once the lock is free, so that a waiter woken takes it at
		// once rather than sleeping again until this thread lets it go.
		speech_ended.notify_all();
		return nullptr;
	}
	// Left behind by CleanupSpeech: the output is this thread's alone to
	// close, while ALSA's messages are still silenced.
	lock.unlock();
	speech->output.reset();
	lock.lock();
	--threads_left_behind;
	restore_alsa_messages_when_unused();
	return nullptr;
}

int open_output(Session &opening)
{
	const int sample_rate = engine_protocol::sample_rate;
	const char *wav_path = std::getenv("VELMARITH_OUTPUT");
	if (wav_path != nullptr && *wav_path != '\0') {
		opening.output = open_wav_output(wav_path, sample_rate);
		return opening.output ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_FILE;
	}
	const char *device = std::getenv("VELMARITH_ALSA_DEVICE");
	opening.output = open_alsa_output(device != nullptr && *device != '\0' ? device : "default",
					  sample_rate);
	return opening.output ? VELMARITH_OK : VELMARITH_ERROR_AUDIO_DEVICE;
}

// Opens the output while the engine, already started, loads: the two bounds
// run side by side.
int start_up(Session &opening, Deadline deadline)
{
	opening.cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (opening.cancel_fd < 0) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	const int status = open_output(opening);
	return status != VELMARITH_OK ? status : opening.engine.await_ready(deadline, -1);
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
	threads_left_behind = 0;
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
	if (threads_left_behind > 0) {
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
	if (!opening->engine.start(engine_program())) {
		return VELMARITH_ERROR_SYNTHESIS;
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
	return speaking ? VELMARITH_ERROR_BUSY : VELMARITH_OK;
}

} // namespace

int VELMARITH_CALL SpeakText(const char *text)
{
	// Freed after the lock is let go: the text, or the last speech's.
	std::string copy;
	std::unique_lock<std::mutex> lock(mutex);
	int refused = refusal(text);
	if (refused != VELMARITH_OK) {
		return refused;
	}
	lock.unlock();
	// Copied without the lock, which a text of any size would hold from the
	// other calls (and from the host's fork()).
	std::unique_ptr<std::shared_ptr<Session>> for_thread;
	try {
		copy = text;
		for_thread = std::make_unique<std::shared_ptr<Session>>();
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	lock.lock();
	// Another thread may have changed the state meanwhile.
	refused = refusal(text);
	if (refused != VELMARITH_OK) {
		return refused;
	}
	if (speaker_started) {
		// The last speech has ended; its thread is returning.
		pthread_join(speaker, nullptr);
		speaker_started = false;
	}
	if (!session->output->prepare()) {
		return VELMARITH_ERROR_OUTPUT_FILE;
	}
	*for_thread = session;
	session->text.swap(copy);
	session->cancelled = false;
	eventfd_t ignored = 0;
	(void)eventfd_read(session->cancel_fd, &ignored);
	if (start_quiet_thread(&speaker, speak, for_thread.get()) != 0) {
		return VELMARITH_ERROR_THREAD;
	}
	(void)for_thread.release(); // the thread's now
	speaker_started = true;
	speaking = true;
	return VELMARITH_OK;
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
	std::unique_lock<std::mutex> lock(mutex);
	if (!session) {
		return VELMARITH_OK;
	}
	if (releasing || starting) {
		return VELMARITH_ERROR_BUSY;
	}
	releasing = true;
	session->cancelled = true;
	(void)eventfd_write(session->cancel_fd, 1);
	(void)session->engine.kill();
	if (speaker_started) {
		if (speech_ended.wait_for(lock, cancel_bound, [] { return !speaking; })) {
			// The thread is returning; it takes the lock no more.
			lock.unlock();
			pthread_join(speaker, nullptr);
			lock.lock();
		} else {
			// Stuck below the output (a plugin that blocks whatever the
			// mode): the thread keeps the session and ends on its own.
			session->left_behind = true;
			++threads_left_behind;
			pthread_detach(speaker);
		}
		speaker_started = false;
	}
	std::shared_ptr<Session> released = std::move(session);
	// A thread left behind still holds the engine (killed above): it ends
	// it with the rest of the session.
	Engine engine = released->left_behind ? Engine() : released->engine.take();
	speaking = false;
	releasing = false;
	lock.unlock();
	engine.end();
	released.reset(); // the output closes here, unless a thread left behind holds it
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
