// SPDX-License-Identifier: MIT
// The messages between the speech library and its engine process, over a
// stream socket that is the engine's descriptor 3. Each message is a Header,
// then the bytes it announces; both sides run on the same machine, so the
// numbers are in its own byte order.
//
//   engine -> library, once, when it has loaded:  ready, or failed(failure)
//   library -> engine, per speech:                 speak(size) or
//                                                  speak_to_file(size), then
//                                                  the text
//   engine -> library, per speech:                 samples(count), then the
//                                                  samples ...; done(failure)
//
// For speak, whose output plays or streams the samples as they come, the
// engine sends a speech's first_samples as eSpeak NG hands them over; the
// rest, and all of a speak_to_file speech's, it gathers into messages of at
// most max_samples, each sent once full or once its first samples have waited
// hold_bound. A message is full at max_samples, or at a quarter of that until
// the speech has sent max_samples.
//
// The engine ends when its socket reaches its end; the library ends it with
// SIGKILL whenever it is to stop at once (cancellation, a fault, release).
#ifndef ENGINE_PROTOCOL_H
#define ENGINE_PROTOCOL_H

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace engine_protocol {

// The engine's end of the socket, in the engine.
constexpr int socket_descriptor = 3;

// What the engine's samples are: mono, 16-bit, at this rate. Fixed, so that
// the library opens its output while the engine is still loading.
constexpr int sample_rate = 22050;

enum class Kind : std::uint32_t {
	ready = 1,         // value: 0
	failed = 2,        // value: a Failure, not none; the engine then ends
	speak = 3,         // value: the bytes of text that follow (no terminating 0)
	samples = 4,       // value: the samples that follow, at most max_samples
	done = 5,          // value: a Failure, none when the whole text was spoken
	speak_to_file = 6, // as speak, for an output that only gathers the samples
};

// Why the engine failed, as far as it can tell: the value of a failed or a
// done message. The library decides what each means to its host.
enum class Failure : std::uint32_t {
	none = 0,              // done: the whole text was spoken
	no_memory = 1,         // memory ran out (done: the text could not be held)
	data_damaged = 2,      // eSpeak NG's data is missing, or its phonemes are damaged
	voice_unusable = 3,    // the English voice, or its dictionary, is missing or damaged
	setup_failed = 4,      // eSpeak NG failed to set itself, or its output, up
	other_sample_rate = 5, // eSpeak NG speaks at another rate than sample_rate
	sandbox_refused = 6,   // the kernel refused the sandbox
	synthesis_failed = 7,  // done: eSpeak NG failed on the text
};

struct Header {
	Kind kind;
	std::uint32_t value;
};

// The most samples one message carries, so that the library reads each into
// a buffer of a fixed size: 3 s of speech, 128 KiB, so that a long text
// crosses the socket in few messages, each a wake-up of the library's thread
// that costs the engine too. A message fits the send buffer Linux gives a
// socket by default (208 KiB) with room to spare, so that the engine does
// not wait for the library to take one before it can send the next. A
// speech's first messages are smaller, so that a short one's file is written
// and on its way to the disk while the rest is made.
constexpr std::uint32_t max_samples = 65536;

// A speech's first samples, sent as they come: 1.5 s of speech, which holds
// its first sound (eSpeak NG starts with silence) and is as much as the
// library's stream output gathers before its first write.
constexpr std::size_t first_samples = 32768;

// How long samples may wait in the engine for a message to fill: well under
// the library's bound on a silent engine, whatever pace the engine gets.
constexpr std::chrono::milliseconds hold_bound(100);

} // namespace engine_protocol

#endif
