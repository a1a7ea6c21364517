// SPDX-License-Identifier: MIT
// eSpeak NG, set up for the English voice and synthesising in synchronous
// mode on the thread that asks for a speech. It runs in the engine process
// (or a fuzzer's), never in the library's host: it sets the process's locale.
#ifndef ENGINE_SYNTHESIS_H
#define ENGINE_SYNTHESIS_H

#include "protocol.h"

#include <cstddef>

// Loads eSpeak NG, its data and the English voice, once per process: every
// file synthesis reads is read here. Returns Failure::none, or what failed.
engine_protocol::Failure load_synthesis();

// The sample rate of what synthesise() hands over; valid once loaded.
int synthesis_sample_rate();

// Sets eSpeak NG up to hand its samples over. It opens no file of its own,
// but eSpeak NG also makes an audio object here that it never uses, which
// with the system's audio library reaches for a sound server: the engine has
// a silent one of its own, and calls this only once its sandbox would refuse
// that anyway. Returns Failure::none, or what failed.
engine_protocol::Failure prepare_synthesis();

// Where synthesise() hands each block of samples; returning false stops the
// synthesis.
using SampleSink = bool (*)(const short *samples, std::size_t count);

// Synthesises `text`, handing its samples to `sink` in order. Returns true
// when the whole text was synthesised and the sink took every block.
bool synthesise(const char *text, std::size_t size, SampleSink sink);

#endif
