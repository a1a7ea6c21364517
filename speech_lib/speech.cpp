// SPDX-License-Identifier: MIT
// The four functions and the library's state: one output, and at most one
// speech at a time, synthesised on a thread of the library's own.

#include "velmarith_espeak.h"

#include "bounded_call.h"
#include "output.h"
#include "synthesis.h"

#include <alsa/asoundlib.h>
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

// How long setting eSpeak NG up may take: the first time in a process it
// reaches for a sound server (see prepare_synthesis), which may not answer.
const std::chrono::milliseconds synthesis_bound(2000);
// How long CleanupSpeech waits for a cancelled speech's thread: a cancelled
// output lets go at once unless something below it blocks.
const std::chrono::milliseconds cancel_bound(100);

// What a speech uses, between InitSpeech and CleanupSpeech. The speaking
// thread holds it too, so that a thread CleanupSpeech has to leave behind
// still owns everything it touches.
struct Session {
	std::unique_ptr<Output> output;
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
		output.reset();
		if (cancel_fd >= 0) {
			close(cancel_fd);
		}
	}
};

// `mutex` guards everything below; `session`'s output and text belong to the
// speaking thread while a speech runs. The two are never destroyed: a thread
// left behind may still take them as the process exits.
std::mutex &mutex = *new std::mutex;
std::condition_variable &speech_ended = *new std::condition_variable;
std::shared_ptr<Session> session; // null when not initialised
bool speaking = false;
bool releasing = false; // CleanupSpeech is under way
bool speaker_started = false;
pthread_t speaker;
int last_speech_status = VELMARITH_OK;
// Threads that may still be inside eSpeak NG, left behind when a bound ran
// out (or about to be); eSpeak NG serves one thread at a time.
std::atomic<int> threads_left_in_synthesis{0};

// ALSA's error handler is a C variadic function by its type.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void silent_alsa_error(const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
		       const char * /*fmt*/, ...)
{
}

// Gives ALSA's messages back once nothing of the library may use ALSA: no
// session, and no thread left behind that still holds an output. Called
// with `mutex` held.
void restore_alsa_messages_when_unused()
{
	if (!session && threads_left_in_synthesis == 0) {
		snd_lib_error_set_handler(nullptr);
	}
}

thread_local Session *speech_of_this_thread = nullptr;

bool deliver(const short *samples, std::size_t count)
{
	Session &speech = *speech_of_this_thread;
	return !speech.cancelled && speech.output->write(samples, count, speech.cancel_fd);
}

void *speak(void *argument)
{
	const std::unique_ptr<std::shared_ptr<Session>> held(
		static_cast<std::shared_ptr<Session> *>(argument));
	const std::shared_ptr<Session> speech = *held;
	speech_of_this_thread = speech.get();
	const bool synthesised = synthesise(speech->text.c_str(), speech->text.size() + 1, deliver);
	const bool complete = synthesised && !speech->cancelled;
	const bool delivered = speech->output->finish(complete, speech->cancel_fd) && complete;

	std::unique_lock<std::mutex> lock(mutex);
	if (!speech->left_behind) {
		speaking = false;
		last_speech_status = delivered || speech->cancelled ? VELMARITH_OK
								    : VELMARITH_ERROR_OUTPUT_WRITE;
		speech_ended.notify_all();
		return nullptr;
	}
	// Left behind by CleanupSpeech: the output is this thread's alone to
	// close, while ALSA's messages are still silenced.
	lock.unlock();
	speech->output.reset();
	lock.lock();
	--threads_left_in_synthesis;
	restore_alsa_messages_when_unused();
	return nullptr;
}

int open_output(Session &opening, int sample_rate)
{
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

int prepare_synthesis_in_time()
{
	auto status = std::make_shared<std::atomic<int>>(VELMARITH_ERROR_SYNTHESIS);
	++threads_left_in_synthesis;
	const CallOutcome outcome = call_within(synthesis_bound, [status] {
		*status = prepare_synthesis();
		--threads_left_in_synthesis;
	});
	if (outcome == CallOutcome::not_started) {
		--threads_left_in_synthesis;
		return VELMARITH_ERROR_NO_MEMORY;
	}
	return outcome == CallOutcome::ended ? status->load() : VELMARITH_ERROR_TIMED_OUT;
}

int start_up(Session &opening)
{
	int status = load_synthesis();
	if (status != VELMARITH_OK) {
		return status;
	}
	// The output first: one that is refused fails the start before eSpeak NG
	// reaches for any audio system.
	status = open_output(opening, synthesis_sample_rate());
	if (status != VELMARITH_OK) {
		return status;
	}
	status = prepare_synthesis_in_time();
	if (status != VELMARITH_OK) {
		return status;
	}
	opening.cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	return opening.cancel_fd >= 0 ? VELMARITH_OK : VELMARITH_ERROR_NO_MEMORY;
}

// A child of a forking host starts with a copy of this state but none of the
// library's threads: the speech, the output and its files stay the parent's,
// so the child forgets them without touching them.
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
		// The parent's descriptors and files, left as they are.
		new (&session) std::shared_ptr<Session>();
		speaking = false;
		releasing = false;
		speaker_started = false;
		snd_lib_error_set_handler(nullptr);
	}
	threads_left_in_synthesis = 0;
	mutex.unlock();
}

const int fork_handlers_registered =
	pthread_atfork(hold_across_fork, resume_in_parent, forget_in_child);

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (session) {
		return VELMARITH_ERROR_ALREADY_INITIALISED;
	}
	if (threads_left_in_synthesis > 0) {
		return VELMARITH_ERROR_BUSY;
	}
	if (fork_handlers_registered != 0) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	snd_lib_error_set_handler(silent_alsa_error);
	int status = VELMARITH_ERROR_NO_MEMORY;
	try {
		auto opening = std::make_shared<Session>();
		status = start_up(*opening);
		if (status == VELMARITH_OK) {
			session = std::move(opening);
		}
	} catch (const std::bad_alloc &) {
		status = VELMARITH_ERROR_NO_MEMORY;
	}
	if (status != VELMARITH_OK) {
		snd_lib_error_set_handler(nullptr);
		return status;
	}
	last_speech_status = VELMARITH_OK;
	return VELMARITH_OK;
}

int VELMARITH_CALL SpeakText(const char *text)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (!session || releasing) {
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (text == nullptr) {
		return VELMARITH_ERROR_NO_TEXT;
	}
	if (speaking) {
		return VELMARITH_ERROR_BUSY;
	}
	if (speaker_started) {
		// The last speech has ended; its thread is returning.
		pthread_join(speaker, nullptr);
		speaker_started = false;
	}
	std::unique_ptr<std::shared_ptr<Session>> for_thread;
	try {
		session->text = text;
		for_thread = std::make_unique<std::shared_ptr<Session>>(session);
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	if (!session->output->prepare()) {
		return VELMARITH_ERROR_OUTPUT_FILE;
	}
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
	if (releasing) {
		return VELMARITH_ERROR_BUSY;
	}
	releasing = true;
	session->cancelled = true;
	(void)eventfd_write(session->cancel_fd, 1);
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
			++threads_left_in_synthesis;
			pthread_detach(speaker);
		}
		speaker_started = false;
	}
	std::shared_ptr<Session> released = std::move(session);
	speaking = false;
	releasing = false;
	lock.unlock();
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
