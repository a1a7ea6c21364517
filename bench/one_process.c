/* SPDX-License-Identifier: MIT */
/* The floor the program is measured against: the engine's own calls made in
   one process, with nothing around them. eSpeak NG loaded with the English
   voice by its file and the engine's silent audio library, the sentence
   synthesised, and the WAV file written beside its path, synced and renamed
   over it, as the library writes one. No sandbox, no second process, no
   threads of its own.
   Usage: one_process WAV_FILE TEXT */
#include <espeak-ng/espeak_ng.h>
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <locale.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct samples {
	short *data;
	size_t count;
	size_t room;
};

static struct samples heard;

static int on_samples(short *data, int count, espeak_EVENT *events)
{
	(void)events;
	if (data == NULL || count <= 0) {
		return 0;
	}
	if (heard.count + (size_t)count > heard.room) {
		const size_t room = 2 * (heard.count + (size_t)count);
		short *const grown = realloc(heard.data, room * sizeof *grown);
		if (grown == NULL) {
			return 1;
		}
		heard.data = grown;
		heard.room = room;
	}
	for (int i = 0; i < count; ++i) {
		heard.data[heard.count++] = data[i];
	}
	return 0;
}

static void put_le(unsigned char *at, uint32_t value, int bytes)
{
	for (int i = 0; i < bytes; ++i) {
		at[i] = (unsigned char)(value >> (8 * i));
	}
}

static void put_tag(unsigned char *at, const char tag[4])
{
	for (int i = 0; i < 4; ++i) {
		at[i] = (unsigned char)tag[i];
	}
}

/* Mono, 16-bit: the header espeak-ng -w writes for the same samples. */
static void wav_header(unsigned char header[44], uint32_t rate, uint32_t data_bytes)
{
	put_tag(header, "RIFF");
	put_tag(header + 8, "WAVE");
	put_tag(header + 12, "fmt ");
	put_le(header + 4, data_bytes + 36, 4);
	put_le(header + 16, 16, 4);
	put_le(header + 20, 1, 2);
	put_le(header + 22, 1, 2);
	put_le(header + 24, rate, 4);
	put_le(header + 28, rate * 2, 4);
	put_le(header + 32, 2, 2);
	put_le(header + 34, 16, 2);
	put_tag(header + 36, "data");
	put_le(header + 40, data_bytes, 4);
}

static int write_all(int file, const void *bytes, size_t size)
{
	const char *at = bytes;
	while (size > 0) {
		const ssize_t written = write(file, at, size);
		if (written <= 0) {
			return 0;
		}
		at += written;
		size -= (size_t)written;
	}
	return 1;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: one_process WAV_FILE TEXT\n", stderr);
		return 2;
	}
	setlocale(LC_CTYPE, "C.UTF-8");
	espeak_ng_InitializePath(NULL);
	espeak_ng_ERROR_CONTEXT context = NULL;
	if (espeak_ng_Initialize(&context) != ENS_OK ||
	    espeak_ng_InitializeOutput(ENOUTPUT_MODE_SYNCHRONOUS, 0, NULL) != ENS_OK ||
	    espeak_ng_SetVoiceByName("gmw/en") != ENS_OK) {
		return 1;
	}
	espeak_SetSynthCallback(on_samples);
	const char *text = argv[2];
	if (espeak_ng_Synthesize(text, strlen(text) + 1, 0, POS_CHARACTER, 0,
				 espeakCHARS_AUTO | espeakENDPAUSE, NULL, NULL) != ENS_OK) {
		return 1;
	}
	const size_t path_size = strlen(argv[1]);
	char *const new_path = malloc(path_size + sizeof ".new");
	if (new_path == NULL) {
		return 1;
	}
	for (size_t i = 0; i < path_size; ++i) {
		new_path[i] = argv[1][i];
	}
	for (size_t i = 0; i < sizeof ".new"; ++i) {
		new_path[path_size + i] = ".new"[i];
	}
	unsigned char header[44];
	const uint32_t data_bytes = (uint32_t)(heard.count * sizeof *heard.data);
	wav_header(header, (uint32_t)espeak_ng_GetSampleRate(), data_bytes);
	const int file = open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	const int written = file >= 0 && write_all(file, header, sizeof header) &&
			    write_all(file, heard.data, data_bytes) && fsync(file) == 0;
	const int closed = file >= 0 && close(file) == 0;
	const int renamed = written && closed && rename(new_path, argv[1]) == 0;
	free(new_path);
	free(heard.data);
	return renamed ? 0 : 1;
}
