/* SPDX-License-Identifier: MIT */
/* A host that has the library speak the sentence into a FIFO it reads itself,
   and prints three figures on one line: the milliseconds from SpeakText to the
   first non-silent sample arriving at the FIFO, its own peak memory in KiB
   (the host process alone), and the peak memory in KiB of the largest process
   the library started and reaped (0 when it started none).
   Usage: first_sample FIFO   (made beforehand; VELMARITH_OUTPUT names it) */
#include "velmarith.h"

#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

enum { wav_header_bytes = 44 };

struct reader {
	const char *fifo;
	int heard; /* whether a non-silent sample has arrived */
	struct timespec first_sound;
};

static int has_sound(const unsigned char *bytes, size_t size)
{
	for (size_t at = 0; at + 1 < size; at += 2) {
		if (bytes[at] != 0 || bytes[at + 1] != 0) {
			return 1;
		}
	}
	return 0;
}

/* Reads the stream to its end, noting when the first block with sound in it
   arrives. Blocks are read whole-sample aligned past the header: the library
   writes whole samples, and a FIFO read of an even count after an even
   offset stays aligned. */
static void *read_stream(void *argument)
{
	struct reader *reader = argument;
	const int fifo = open(reader->fifo, O_RDONLY | O_CLOEXEC);
	if (fifo < 0) {
		return NULL;
	}
	unsigned char block[4096];
	size_t offset = 0;
	ssize_t got = 0;
	while ((got = read(fifo, block, sizeof block)) > 0) {
		size_t skip = 0;
		if (offset < wav_header_bytes) {
			skip = (size_t)got < wav_header_bytes - offset ? (size_t)got
								       : wav_header_bytes - offset;
		}
		offset += (size_t)got;
		if (!reader->heard && has_sound(block + skip, (size_t)got - skip)) {
			clock_gettime(CLOCK_MONOTONIC, &reader->first_sound);
			reader->heard = 1;
		}
	}
	close(fifo);
	return NULL;
}

int main(int argc, char **argv)
{
	if (argc != 2) {
		fputs("usage: first_sample FIFO\n", stderr);
		return 2;
	}
	struct reader reader = {argv[1], 0, {0, 0}};
	pthread_t thread;
	if (pthread_create(&thread, NULL, read_stream, &reader) != 0) {
		return 1;
	}
	if (InitSpeech() != 0) {
		return 1;
	}
	struct timespec start;
	clock_gettime(CLOCK_MONOTONIC, &start);
	if (SpeakText("Hello, this is a test of the Velmarith for C++.") != 0) {
		return 1;
	}
	WaitUntilSpeechIsDone(10000);
	CleanupSpeech();
	pthread_join(thread, NULL);
	if (!reader.heard) {
		fputs("first_sample: no sound arrived\n", stderr);
		return 1;
	}
	struct rusage usage;
	getrusage(RUSAGE_SELF, &usage);
	struct rusage children;
	getrusage(RUSAGE_CHILDREN, &children);
	printf("%.2f %ld %ld\n",
	       (double)(reader.first_sound.tv_sec - start.tv_sec) * 1e3 +
		       (double)(reader.first_sound.tv_nsec - start.tv_nsec) / 1e6,
	       usage.ru_maxrss, children.ru_maxrss);
	return 0;
}
