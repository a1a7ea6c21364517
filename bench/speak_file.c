/* SPDX-License-Identifier: MIT */
/* A host that has the library speak the whole of a text file, as one text, to
   the output VELMARITH_OUTPUT names: the long-text side of what the benchmark
   compares with `espeak-ng -w -f`.
   Usage: speak_file TEXT_FILE */
#include "velmarith.h"

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: speak_file TEXT_FILE\n", stderr);
		return 2;
	}
	FILE *file = fopen(argv[1], "rb");
	if (file == NULL || fseek(file, 0, SEEK_END) != 0) {
		return 1;
	}
	const long size = ftell(file);
	char *text = size < 0 ? NULL : malloc((size_t)size + 1);
	if (text == NULL || fseek(file, 0, SEEK_SET) != 0 ||
	    fread(text, 1, (size_t)size, file) != (size_t)size) {
		return 1;
	}
	text[size] = '\0';
	fclose(file);
	if (InitSpeech() != 0) {
		return 1;
	}
	if (SpeakText(text) != 0) {
		CleanupSpeech();
		return 1;
	}
	/* Minutes of speech, written as fast as it is synthesised. */
	const int status = WaitUntilSpeechIsDone(600000);
	CleanupSpeech();
	free(text);
	return status == 0 ? 0 : 1;
}
