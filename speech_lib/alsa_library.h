// SPDX-License-Identifier: MIT
// libasound.so.2, loaded at the first ALSA output's opening: hosts that write
// WAV files never map it (nor libm, which it brings).
#ifndef SPEECH_LIB_ALSA_LIBRARY_H
#define SPEECH_LIB_ALSA_LIBRARY_H

#include <alsa/asoundlib.h>

#include <vector>

// The functions of libasound's that the library calls.
struct AlsaLibrary {
	decltype(&snd_pcm_open) pcm_open;
	decltype(&snd_pcm_set_params) pcm_set_params;
	decltype(&snd_pcm_close) pcm_close;
	decltype(&snd_pcm_writei) pcm_writei;
	decltype(&snd_pcm_recover) pcm_recover;
	decltype(&snd_pcm_drain) pcm_drain;
	decltype(&snd_pcm_drop) pcm_drop;
	decltype(&snd_pcm_prepare) pcm_prepare;
	decltype(&snd_pcm_state) pcm_state;
	decltype(&snd_pcm_poll_descriptors_count) pcm_poll_descriptors_count;
	decltype(&snd_pcm_poll_descriptors) pcm_poll_descriptors;
	decltype(&snd_pcm_poll_descriptors_revents) pcm_poll_descriptors_revents;
	decltype(&snd_lib_error_set_handler) lib_error_set_handler;
	// The handler in use, which the host may have set.
	snd_lib_error_handler_t *lib_error;

	bool resolve_in(void *library);
};

// libasound, loaded at the first call, with its messages to standard error
// silenced from each call on until restore_alsa_messages(): an ALSA output
// is only opened for a session. nullptr when libasound.so.2, or one of the
// functions above, cannot be loaded.
const AlsaLibrary *load_alsa();

// Gives ALSA's messages back to the host, where libasound is loaded: to the
// handler it had when they were silenced.
void restore_alsa_messages();

// ALSA's plugins open descriptors of their own without close-on-exec (null's
// /dev/null, file's capture file). These take a look at the descriptors an
// exec would pass on before an opening, and make those that are new since
// close-on-exec: the host's children are not given them.
std::vector<int> inheritable_descriptors();
void close_on_exec_since(const std::vector<int> &before);

#endif
