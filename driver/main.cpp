// SPDX-License-Identifier: MIT
#include <csignal>
#include <cstdio>

#include "velmarith.h"

int main(int /*argc*/, char * /*argv*/[], char * /*envp*/[])
{
	static const char sentence[] = "Hello, this is a test of the Velmarith for C++.";
	static const int wait_limit_ms = 10000;

#ifdef SIGPIPE
	// A reader that went away must not end the run with a signal: the failed
	// write stays in the stream's error state and the exit status stands.
	std::signal(SIGPIPE, SIG_IGN);
#endif

	if (InitSpeech() != 0) {
		std::fputs("Failed to initialize Velmarith.\n", stderr);
		std::fflush(stderr);
		return -1;
	}
	if (SpeakText(sentence) != 0) {
		std::fputs("Failed to speak text.\n", stderr);
		std::fflush(stderr);
		CleanupSpeech();
		return -1;
	}
	WaitUntilSpeechIsDone(wait_limit_ms);
	CleanupSpeech();
	return 0;
}
