// SPDX-License-Identifier: MIT
// The engine's own stand-in for the audio library that eSpeak NG's library
// depends on (libpcaudio.so.0): the engine hands its samples to the speech
// library and never plays them, and the system's audio library would load
// the sound servers' client libraries with it, about thirty in all, at every
// engine start. It sits beside the engine, which names it and finds it
// through its run path, so eSpeak NG's library binds these functions, which
// play nothing. Nothing else on the system loads it.

#include <cstddef>
#include <cstdint>

extern "C" {

// What eSpeak NG holds on to between the calls; it never looks inside.
struct audio_object {
	int unused;
};

namespace {
audio_object silence{};
} // namespace

audio_object *create_audio_device_object(const char * /*device*/, const char * /*application_name*/,
					 const char * /*description*/)
{
	return &silence;
}

int audio_object_open(audio_object * /*object*/, int /*format*/, std::uint32_t /*rate*/,
		      std::uint8_t /*channels*/)
{
	return 0;
}

void audio_object_close(audio_object * /*object*/) {}

void audio_object_destroy(audio_object * /*object*/) {}

int audio_object_write(audio_object * /*object*/, const void * /*data*/, std::size_t /*bytes*/)
{
	return 0;
}

int audio_object_drain(audio_object * /*object*/)
{
	return 0;
}

int audio_object_flush(audio_object * /*object*/)
{
	return 0;
}

const char *audio_object_strerror(audio_object * /*object*/, int /*error*/)
{
	return "no audio in the engine";
}

} // extern "C"
