// SPDX-License-Identifier: MIT
// The speech played on an ALSA playback device. The device is used in
// non-blocking mode and waited on together with the speech's cancellation,
// so that a device that stops taking samples holds the speaking thread only
// until the speech is cancelled.

#include "output.h"

#include "alsa_library.h"
#include "bounded_call.h"

#include <poll.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

namespace {

// How much audio ALSA holds ahead of playback: also the most a cancelled
// speech can still play after the cancellation.
const unsigned int playback_latency_us = 100000;
// How long opening and setting up the device may take: a sound server that
// does not answer fails the start instead of holding it.
const std::chrono::milliseconds open_bound(2000);
// While the device drains, its state is looked at this often: some plugins'
// descriptors do not say when draining ends.
const int drain_tick_ms = 10;

class AlsaOutput : public Output {
public:
	AlsaOutput(const AlsaLibrary &alsa, snd_pcm_t *device) : alsa_(alsa), device_(device) {}
	~AlsaOutput() override { alsa_.pcm_close(device_); }
	AlsaOutput(const AlsaOutput &) = delete;
	AlsaOutput &operator=(const AlsaOutput &) = delete;

	bool takes_samples_as_they_come() const override { return true; }

	bool write(const short *samples, std::size_t count) override
	{
		auto frames = static_cast<snd_pcm_uframes_t>(count);
		while (frames > 0) {
			const snd_pcm_sframes_t written =
				alsa_.pcm_writei(device_, samples, frames);
			if (written >= 0) {
				samples += written;
				frames -= static_cast<snd_pcm_uframes_t>(written);
			} else if (written == -EAGAIN) {
				if (!wait(-1)) {
					return false;
				}
			} else if (alsa_.pcm_recover(device_, static_cast<int>(written), 1) < 0) {
				// An underrun or a suspend is recovered from and the
				// write tried again; anything else ends the speech.
				return false;
			}
		}
		return true;
	}

	bool finish(bool complete) override
	{
		bool played = false;
		if (complete) {
			// Finished audio plays out to its last sample, unless the
			// speech is cancelled meanwhile.
			int drained = alsa_.pcm_drain(device_);
			while (drained == -EAGAIN &&
			       alsa_.pcm_state(device_) == SND_PCM_STATE_DRAINING) {
				drained = wait(drain_tick_ms) ? -EAGAIN : -ECANCELED;
			}
			played = drained == 0 || drained == -EAGAIN;
		}
		alsa_.pcm_drop(device_);
		return alsa_.pcm_prepare(device_) == 0 && played;
	}

private:
	bool prepare() override { return true; }

	// Waits until the device is ready or `timeout_ms` has passed. False when
	// the speech is cancelled or the device cannot be waited on.
	bool wait(int timeout_ms)
	{
		const int count = alsa_.pcm_poll_descriptors_count(device_);
		if (count <= 0) {
			return false;
		}
		std::vector<pollfd> descriptors(std::size_t(count) + 1);
		descriptors[0] = {cancellation().descriptor(), POLLIN, 0};
		alsa_.pcm_poll_descriptors(device_, &descriptors[1], unsigned(count));
		if (poll(descriptors.data(), descriptors.size(), timeout_ms) < 0 &&
		    errno != EINTR) {
			return false;
		}
		if ((descriptors[0].revents & POLLIN) != 0) {
			return false;
		}
		unsigned short events = 0;
		alsa_.pcm_poll_descriptors_revents(device_, &descriptors[1], unsigned(count),
						   &events);
		return (events & (POLLERR | POLLNVAL)) == 0;
	}

	const AlsaLibrary &alsa_;
	snd_pcm_t *device_;
};

// `error`: ALSA's error (a negated errno) when the device cannot be opened.
std::unique_ptr<Output> open_now(const std::string &device, int sample_rate, int &error)
{
	const AlsaLibrary *const alsa = load_alsa();
	const std::vector<int> inheritable = inheritable_descriptors();
	snd_pcm_t *pcm = nullptr;
	error = alsa == nullptr ? -ENOENT
				: alsa->pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK,
						 SND_PCM_NONBLOCK);
	if (error < 0) {
		return nullptr;
	}
	std::unique_ptr<Output> output(new (std::nothrow) AlsaOutput(*alsa, pcm));
	if (!output) {
		alsa->pcm_close(pcm);
		error = -ENOMEM;
		return nullptr;
	}
	error = alsa->pcm_set_params(pcm, SND_PCM_FORMAT_S16, SND_PCM_ACCESS_RW_INTERLEAVED, 1,
				     static_cast<unsigned int>(sample_rate), 1,
				     playback_latency_us);
	if (error < 0) {
		return nullptr;
	}
	close_on_exec_since(inheritable);
	return output;
}

} // namespace

std::unique_ptr<Output> open_alsa_output(const char *device, int sample_rate)
{
	struct Opened {
		std::unique_ptr<Output> output;
		int error = 0;
	};
	// Held by the opening thread too: should the bound run out, the device
	// that thread may still open is closed as it lets go.
	const auto opened = std::make_shared<Opened>();
	const CallOutcome outcome =
		call_within(open_bound, [opened, name = std::string(device), sample_rate] {
			opened->output = open_now(name, sample_rate, opened->error);
		});
	if (outcome == CallOutcome::ended && opened->output) {
		return std::move(opened->output);
	}
	// Memory or descriptors that ran out say so; anything else is the
	// device's.
	const bool exhausted = outcome == CallOutcome::not_started ||
			       outcome == CallOutcome::out_of_memory ||
			       (outcome == CallOutcome::ended &&
				(opened->error == -ENOMEM || opened->error == -EMFILE ||
				 opened->error == -ENFILE));
	errno = exhausted ? ENOMEM : ENODEV;
	return nullptr;
}
