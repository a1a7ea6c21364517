// The four functions and the library's state: one output, and at most one
// speech at a time, synthesised on a thread of the library's own.

#include "velmarith_espeak.h"

#include "output.h"
#include "synthesis.h"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>

namespace {

// `mutex` guards everything below but the output, which belongs to the
// speaking thread while it runs.
std::mutex mutex;
std::condition_variable speech_ended;
bool initialised = false;
bool speaking = false;
bool releasing = false; // CleanupSpeech is under way
bool speaker_started = false;
pthread_t speaker;
int last_speech_status = VELMARITH_OK;
std::string text_to_speak;
std::unique_ptr<Output> output;
// Readable once the speech is cancelled: wakes an output waiting to write.
int cancel_fd = -1;
std::atomic<bool> cancelled{false};

// ALSA's error handler is a C variadic function by its type.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void silent_alsa_error(const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
		       const char * /*fmt*/, ...)
{
}

bool deliver(const short *samples, std::size_t count)
{
	return !cancelled && output->write(samples, count, cancel_fd);
}

void *speak(void * /*unused*/)
{
	const bool synthesised =
		synthesise(text_to_speak.c_str(), text_to_speak.size() + 1, deliver);
	const bool complete = synthesised && !cancelled;
	const bool delivered = output->finish(complete, cancel_fd) && complete;

	const std::lock_guard<std::mutex> lock(mutex);
	speaking = false;
	last_speech_status = delivered || cancelled ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_WRITE;
	speech_ended.notify_all();
	return nullptr;
}

int open_output(int sample_rate)
{
	const char *wav_path = std::getenv("VELMARITH_OUTPUT");
	if (wav_path != nullptr && *wav_path != '\0') {
		output = open_wav_output(wav_path, sample_rate);
		return output ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_FILE;
	}
	const char *device = std::getenv("VELMARITH_ALSA_DEVICE");
	output = open_alsa_output(device != nullptr && *device != '\0' ? device : "default",
				  sample_rate);
	return output ? VELMARITH_OK : VELMARITH_ERROR_AUDIO_DEVICE;
}

int start_up()
{
	int status = load_synthesis();
	if (status != VELMARITH_OK) {
		return status;
	}
	// The output first: one that is refused fails the start before eSpeak NG
	// reaches for any audio system.
	status = open_output(synthesis_sample_rate());
	if (status != VELMARITH_OK) {
		return status;
	}
	status = prepare_synthesis();
	if (status != VELMARITH_OK) {
		return status;
	}
	cancel_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	return cancel_fd >= 0 ? VELMARITH_OK : VELMARITH_ERROR_NO_MEMORY;
}

void release()
{
	output.reset();
	if (cancel_fd >= 0) {
		close(cancel_fd);
		cancel_fd = -1;
	}
	snd_lib_error_set_handler(nullptr);
	initialised = false;
	speaking = false;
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
	if (initialised) {
		(void)output.release(); // the parent's descriptors, left as they are
		close(cancel_fd);
		cancel_fd = -1;
		initialised = false;
		speaking = false;
		releasing = false;
		speaker_started = false;
		snd_lib_error_set_handler(nullptr);
	}
	mutex.unlock();
}

const int fork_handlers_registered =
	pthread_atfork(hold_across_fork, resume_in_parent, forget_in_child);

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (initialised) {
		return VELMARITH_ERROR_ALREADY_INITIALISED;
	}
	if (fork_handlers_registered != 0) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	snd_lib_error_set_handler(silent_alsa_error);
	int status = VELMARITH_ERROR_NO_MEMORY;
	try {
		status = start_up();
	} catch (const std::bad_alloc &) {
	}
	if (status != VELMARITH_OK) {
		release();
		return status;
	}
	initialised = true;
	last_speech_status = VELMARITH_OK;
	return VELMARITH_OK;
}

int VELMARITH_CALL SpeakText(const char *text)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (!initialised || releasing) {
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (text == nullptr) {
		return VELMARITH_ERROR_NO_TEXT;
	}
	if (speaking) {
		return VELMARITH_ERROR_BUSY;
	}
	if (speaker_started) {
		pthread_join(speaker,
			     nullptr); // the last speech has ended; its thread is returning
		speaker_started = false;
	}
	try {
		text_to_speak = text;
	} catch (const std::bad_alloc &) {
		return VELMARITH_ERROR_NO_MEMORY;
	}
	if (!output->prepare()) {
		return VELMARITH_ERROR_OUTPUT_FILE;
	}
	cancelled = false;
	eventfd_t ignored = 0;
	(void)eventfd_read(cancel_fd, &ignored);

	// The speaking thread takes no signal: the host's handlers run on the
	// host's threads, and a write to a FIFO whose reader has gone fails
	// instead of raising SIGPIPE in the host.
	sigset_t all_signals;
	sigset_t host_signals;
	sigfillset(&all_signals);
	pthread_sigmask(SIG_SETMASK, &all_signals, &host_signals);
	const int created = pthread_create(&speaker, nullptr, speak, nullptr);
	pthread_sigmask(SIG_SETMASK, &host_signals, nullptr);
	if (created != 0) {
		return VELMARITH_ERROR_THREAD;
	}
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
	if (!initialised) {
		return VELMARITH_OK;
	}
	if (releasing) {
		return VELMARITH_ERROR_BUSY;
	}
	releasing = true;
	cancelled = true;
	(void)eventfd_write(cancel_fd, 1);
	if (speaker_started) {
		// The speaking thread takes the lock as it ends.
		lock.unlock();
		pthread_join(speaker, nullptr);
		lock.lock();
		speaker_started = false;
	}
	release();
	releasing = false;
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
