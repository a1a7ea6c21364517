/* SPDX-License-Identifier: MIT */
/* A host that has the library speak the whole of a text file, as one text, to
   the output VELMARITH_OUTPUT names: the long-text side of what the benchmark
   compares with `espeak-ng -w -f`.
   Usage: speak_file TEXT_FILE */
#include "velmarith.h"

#include <stdio.h>
#include <stdlib.h>

/* The whole of the file at `path`, ended by a 0; NULL when it cannot be read. */
static char *read_text(const char *path)
{
	FILE *file = fopen(path, "rb");
	if (file == NULL) {
		return NULL;
	}
	char *text = NULL;
	long size = -1;
	if (fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 &&
	    fseek(file, 0, SEEK_SET) == 0) {
		text = malloc((size_t)size + 1);
	}
	if (text != NULL && fread(text, 1, (size_t)size, file) != (size_t)size) {
		free(text);
		text = NULL;
	}
	fclose(file);
	if (text != NULL) {
		text[size] = '\0';
	}
	return text;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: speak_file TEXT_FILE\n", stderr);
		return 2;
	}
	char *text = read_text(argv[1]);
	if (text == NULL || InitSpeech() != 0) {
		free(text);
		return 1;
	}
	int status = SpeakText(text);
	if (status == 0) {
		/* Minutes of speech, written as fast as it is synthesised. */
		status = WaitUntilSpeechIsDone(600000);
	}
	CleanupSpeech();
	free(text);
	return status == 0 ? 0 : 1;
}
