// The Linux speech library: eSpeak NG synthesises in synchronous mode on a
// thread of the library's own, and hands each block of samples over for the
// ALSA device or the WAV file.

#include "velmarith_espeak.h"

#include <alsa/asoundlib.h>
#include <espeak-ng/espeak_ng.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// How much audio ALSA holds ahead of playback: also the most a cancelled
// speech can still play after the cancellation.
const unsigned int playback_latency_us = 100000;

// Samples gathered for the WAV file before they are written: each write is a
// system call, and eSpeak NG hands over a few thousand samples at a time.
const std::size_t wav_block_samples = 32768;

struct Output {
	snd_pcm_t *device = nullptr;
	std::string wav_path;      // empty when playing on a device
	std::string wav_temp_path; // the file being written, empty when none
	SNDFILE *wav = nullptr;
	std::vector<short> wav_block;
	int sample_rate = 0;
};

// The library's state. `mutex` guards the fields the speaking thread and the
// caller share; the output belongs to the speaking thread while it runs.
std::mutex mutex;
std::condition_variable speech_ended;
bool initialised = false;
bool speaking = false;
int last_speech_status = VELMARITH_OK;
std::atomic<bool> cancelled{false};
std::atomic<bool> output_failed{false};
std::thread speaker;
std::string text_to_speak;
Output output;

// eSpeak NG 1.51 hangs when it is brought up again in a process that has
// released it, so it stays loaded from the first InitSpeech until the library
// is unloaded, when a speech still under way is cancelled first.
struct Synthesis {
	bool loaded = false;

	Synthesis() = default;
	Synthesis(const Synthesis &) = delete;
	Synthesis &operator=(const Synthesis &) = delete;
	~Synthesis()
	{
		CleanupSpeech();
		if (loaded) {
			espeak_ng_Terminate();
		}
	}
} synthesis;

// ALSA's error handler is a C variadic function by its type.
// NOLINTNEXTLINE(cert-dcl50-cpp)
void silent_alsa_error(const char * /*file*/, int /*line*/, const char * /*function*/, int /*err*/,
		       const char * /*fmt*/, ...)
{
}

// Creates the temporary file a speech is written to, next to the final one so
// that the final rename stays within one file system.
bool open_wav_temp()
{
	for (unsigned attempt = 0; attempt < 100; ++attempt) {
		std::string temp_path = output.wav_path + ".part-" + std::to_string(getpid()) +
					"-" + std::to_string(attempt);
		const int fd =
			open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
		if (fd < 0 && errno == EEXIST) {
			continue;
		}
		if (fd < 0) {
			return false;
		}
		SF_INFO format = {};
		format.samplerate = output.sample_rate;
		format.channels = 1;
		format.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
		output.wav = sf_open_fd(fd, SFM_WRITE, &format, SF_TRUE);
		if (output.wav == nullptr) {
			close(fd);
			unlink(temp_path.c_str());
			return false;
		}
		output.wav_temp_path = std::move(temp_path);
		output.wav_block.reserve(wav_block_samples);
		return true;
	}
	return false;
}

bool write_wav_block()
{
	const auto count = static_cast<sf_count_t>(output.wav_block.size());
	const bool written = sf_write_short(output.wav, output.wav_block.data(), count) == count;
	output.wav_block.clear();
	return written;
}

bool write_wav(const short *samples, std::size_t count)
{
	if (output.wav_block.size() + count > wav_block_samples && !write_wav_block()) {
		return false;
	}
	if (count >= wav_block_samples) {
		return sf_write_short(output.wav, samples, sf_count_t(count)) == sf_count_t(count);
	}
	output.wav_block.insert(output.wav_block.end(), samples, samples + count);
	return true;
}

// Closes the temporary file: into place when the speech is complete, removed
// otherwise.
bool close_wav_temp(bool complete)
{
	const bool flushed = complete && write_wav_block();
	output.wav_block.clear();
	bool placed = sf_close(output.wav) == 0 && flushed &&
		      std::rename(output.wav_temp_path.c_str(), output.wav_path.c_str()) == 0;
	if (!placed) {
		unlink(output.wav_temp_path.c_str());
	}
	output.wav = nullptr;
	output.wav_temp_path.clear();
	return placed;
}

int open_output()
{
	const char *wav_path = std::getenv("VELMARITH_OUTPUT");
	if (wav_path != nullptr && *wav_path != '\0') {
		struct stat existing = {};
		if (stat(wav_path, &existing) == 0 && S_ISDIR(existing.st_mode)) {
			return VELMARITH_ERROR_OUTPUT_FILE;
		}
		output.wav_path = wav_path;
		return open_wav_temp() ? VELMARITH_OK : VELMARITH_ERROR_OUTPUT_FILE;
	}
	const char *device = std::getenv("VELMARITH_ALSA_DEVICE");
	if (device == nullptr || *device == '\0') {
		device = "default";
	}
	if (snd_pcm_open(&output.device, device, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
		output.device = nullptr;
		return VELMARITH_ERROR_AUDIO_DEVICE;
	}
	if (snd_pcm_set_params(output.device, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
			       static_cast<unsigned int>(output.sample_rate), 1,
			       playback_latency_us) < 0) {
		snd_pcm_close(output.device);
		output.device = nullptr;
		return VELMARITH_ERROR_AUDIO_DEVICE;
	}
	return VELMARITH_OK;
}

void close_output()
{
	if (output.device != nullptr) {
		snd_pcm_close(output.device);
	}
	if (output.wav != nullptr) {
		close_wav_temp(false);
	}
	output = Output{};
}

bool play(const short *samples, snd_pcm_uframes_t frames)
{
	while (frames > 0) {
		snd_pcm_sframes_t written = snd_pcm_writei(output.device, samples, frames);
		if (written < 0) {
			// An underrun or a suspend: ALSA recovers and the write is tried again.
			written = snd_pcm_recover(output.device, static_cast<int>(written), 1);
			if (written < 0) {
				return false;
			}
			continue;
		}
		samples += written;
		frames -= static_cast<snd_pcm_uframes_t>(written);
	}
	return true;
}

// eSpeak NG hands each block of synthesised samples here, on the speaking
// thread; returning 1 stops the synthesis.
int on_samples(short *samples, int count, espeak_EVENT * /*events*/)
{
	if (cancelled || output_failed) {
		return 1;
	}
	if (samples == nullptr || count <= 0) {
		return 0;
	}
	const bool written = output.device != nullptr
				     ? play(samples, static_cast<snd_pcm_uframes_t>(count))
				     : write_wav(samples, static_cast<std::size_t>(count));
	if (!written) {
		output_failed = true;
	}
	return written ? 0 : 1;
}

void speak()
{
	const espeak_ng_STATUS synthesised = espeak_ng_Synthesize(
		text_to_speak.c_str(), text_to_speak.size() + 1, 0, POS_CHARACTER, 0,
		espeakCHARS_AUTO | espeakENDPAUSE, nullptr, nullptr);
	const bool complete = synthesised == ENS_OK && !cancelled && !output_failed;
	if (output.device != nullptr) {
		// Finished audio plays out; a cut-short speech is silenced at once.
		const int ended =
			complete ? snd_pcm_drain(output.device) : snd_pcm_drop(output.device);
		if ((ended < 0 || snd_pcm_prepare(output.device) < 0) && complete) {
			output_failed = true;
		}
	} else if (!close_wav_temp(complete) && complete) {
		output_failed = true;
	}

	const std::lock_guard<std::mutex> lock(mutex);
	speaking = false;
	last_speech_status = output_failed ? VELMARITH_ERROR_OUTPUT_WRITE : VELMARITH_OK;
	speech_ended.notify_all();
}

int prepare_synthesis()
{
	if (!synthesis.loaded) {
		espeak_ng_InitializePath(nullptr);
		espeak_ng_ERROR_CONTEXT context = nullptr;
		const espeak_ng_STATUS status = espeak_ng_Initialize(&context);
		espeak_ng_ClearErrorContext(&context);
		if (status != ENS_OK) {
			return VELMARITH_ERROR_SYNTHESIS;
		}
		synthesis.loaded = true;
	}
	if (espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, nullptr) != ENS_OK) {
		return VELMARITH_ERROR_SYNTHESIS;
	}
	espeak_SetSynthCallback(on_samples);
	// The English voice by its file, which eSpeak NG loads directly; by its
	// name alone, eSpeak NG reads every voice file it has to find it.
	if (espeak_ng_SetVoiceByName("gmw/en") != ENS_OK &&
	    espeak_ng_SetVoiceByName("en") != ENS_OK) {
		return VELMARITH_ERROR_VOICE;
	}
	return VELMARITH_OK;
}

} // namespace

int VELMARITH_CALL InitSpeech(void)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (initialised) {
		return VELMARITH_ERROR_ALREADY_INITIALISED;
	}
	snd_lib_error_set_handler(silent_alsa_error);
	int status = prepare_synthesis();
	if (status == VELMARITH_OK) {
		output.sample_rate = espeak_ng_GetSampleRate();
		status = open_output();
	}
	if (status != VELMARITH_OK) {
		close_output();
		snd_lib_error_set_handler(nullptr);
		return status;
	}
	initialised = true;
	last_speech_status = VELMARITH_OK;
	return VELMARITH_OK;
}

int VELMARITH_CALL SpeakText(const char *text)
{
	const std::lock_guard<std::mutex> lock(mutex);
	if (!initialised) {
		return VELMARITH_ERROR_NOT_INITIALISED;
	}
	if (text == nullptr) {
		return VELMARITH_ERROR_NO_TEXT;
	}
	if (speaking) {
		return VELMARITH_ERROR_BUSY;
	}
	if (speaker.joinable()) {
		speaker.join(); // the last speech has ended; its thread is returning
	}
	if (!output.wav_path.empty() && output.wav == nullptr && !open_wav_temp()) {
		return VELMARITH_ERROR_OUTPUT_FILE;
	}
	try {
		text_to_speak = text;
		cancelled = false;
		output_failed = false;
		speaker = std::thread(speak);
	} catch (const std::exception &) {
		return VELMARITH_ERROR_THREAD;
	}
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
	cancelled = true;
	if (speaker.joinable()) {
		// The speaking thread takes the lock as it ends.
		lock.unlock();
		speaker.join();
		lock.lock();
	}
	close_output();
	snd_lib_error_set_handler(nullptr);
	initialised = false;
	speaking = false;
	return VELMARITH_OK;
}
