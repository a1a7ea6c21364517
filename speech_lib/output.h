// SPDX-License-Identifier: MIT
// Where the samples of a speech go: an ALSA device or a WAV file. An output
// is opened by InitSpeech and closed by CleanupSpeech; while a speech runs, it
// belongs to the speaking thread.
#ifndef SPEECH_LIB_OUTPUT_H
#define SPEECH_LIB_OUTPUT_H

#include "cancellation.h"

#include <cstddef>
#include <memory>

class Output {
public:
	Output() = default;
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;
	virtual ~Output() = default;

	// Makes the output ready for a new speech, which `cancellation` cancels,
	// on the caller's thread before the speech starts. Returns false when it
	// cannot take one. The output keeps `cancellation` for its speeches: it
	// must outlive them.
	bool begin(const Cancellation &cancellation)
	{
		cancellation_ = &cancellation;
		return prepare();
	}
	// Whether begin() may wait for the kernel (a file system making a
	// file); an output whose begin() cannot is begun on the caller's thread.
	virtual bool begin_may_wait() const { return false; }
	// Whether the output plays or streams the samples as they come, so that
	// a speech's first samples are wanted at once; a file only gathers them.
	virtual bool takes_samples_as_they_come() const = 0;
	// Delivers samples, in order. A write that cannot go on returns false,
	// also when the speech is cancelled while it waits for the output.
	virtual bool write(const short *samples, std::size_t count) = 0;
	// Ends the speech. Complete: its samples are delivered to the end (played
	// out, or the file is in place), and true says they were; memory that
	// runs out meanwhile throws std::bad_alloc, and the speech is then ended
	// cut short. Cut short: what is not delivered yet is dropped.
	virtual bool finish(bool complete) = 0;
	// Once the speech's end is told, on the speaking thread: lets go of what
	// the end left that may take long to close, within the bound of a WAV
	// file's close.
	virtual void after_speech() {}

protected:
	// What begin() does for the output itself.
	virtual bool prepare() = 0;
	// The cancellation of the speech under way, which a wait for the output
	// watches.
	const Cancellation &cancellation() const { return *cancellation_; }

private:
	const Cancellation *cancellation_ = nullptr;
};

// Each returns nullptr when the output cannot be opened, with errno saying
// why.
std::unique_ptr<Output> open_alsa_output(const char *device, int sample_rate);
std::unique_ptr<Output> open_wav_output(const char *path, int sample_rate);

#endif
