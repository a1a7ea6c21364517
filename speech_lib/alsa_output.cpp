// The speech played on an ALSA playback device.

#include "output.h"

#include <alsa/asoundlib.h>

namespace {

// How much audio ALSA holds ahead of playback: also the most a cancelled
// speech can still play after the cancellation.
const unsigned int playback_latency_us = 100000;

class AlsaOutput : public Output {
public:
	explicit AlsaOutput(snd_pcm_t *device) : device_(device) {}
	~AlsaOutput() override { snd_pcm_close(device_); }
	AlsaOutput(const AlsaOutput &) = delete;
	AlsaOutput &operator=(const AlsaOutput &) = delete;

	bool prepare() override { return true; }

	bool write(const short *samples, std::size_t count, int /*cancel_fd*/) override
	{
		auto frames = static_cast<snd_pcm_uframes_t>(count);
		while (frames > 0) {
			snd_pcm_sframes_t written = snd_pcm_writei(device_, samples, frames);
			if (written < 0) {
				// An underrun or a suspend: ALSA recovers and the write is
				// tried again.
				written = snd_pcm_recover(device_, static_cast<int>(written), 1);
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

	bool finish(bool complete, int /*cancel_fd*/) override
	{
		// Finished audio plays out; a cut-short speech is silenced at once.
		const int ended = complete ? snd_pcm_drain(device_) : snd_pcm_drop(device_);
		return snd_pcm_prepare(device_) == 0 && ended == 0;
	}

private:
	snd_pcm_t *device_;
};

} // namespace

std::unique_ptr<Output> open_alsa_output(const char *device, int sample_rate)
{
	snd_pcm_t *pcm = nullptr;
	if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0) < 0) {
		return nullptr;
	}
	auto output = std::make_unique<AlsaOutput>(pcm);
	if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
			       static_cast<unsigned int>(sample_rate), 1,
			       playback_latency_us) < 0) {
		return nullptr;
	}
	return output;
}
