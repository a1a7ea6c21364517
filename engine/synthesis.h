// SPDX-License-Identifier: MIT
// eSpeak NG, set up for the English voice and synthesising in synchronous
// mode on the thread that asks for a speech.
#ifndef ENGINE_SYNTHESIS_H
#define ENGINE_SYNTHESIS_H

#include <cstddef>

// Loads eSpeak NG and its data, once per process. Returns VELMARITH_OK or
// the status that tells what failed. The host's locale is left as it was.
int load_synthesis();

// The sample rate of what synthesise() hands over; valid once loaded.
int synthesis_sample_rate();

// Sets eSpeak NG up to hand its samples over, with the English voice.
// Returns VELMARITH_OK or the status that tells what failed.
int prepare_synthesis();

// Where synthesise() hands each block of samples; returning false stops the
// synthesis.
using SampleSink = bool (*)(const short *samples, std::size_t count);

// Synthesises `text`, handing its samples to `sink` in order. Returns true
// when the whole text was synthesised and the sink took every block.
bool synthesise(const char *text, std::size_t size, SampleSink sink);

#endif
