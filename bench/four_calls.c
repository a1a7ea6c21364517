/* SPDX-License-Identifier: MIT */
/* The four library calls and nothing else: the floor the program's own cost is
   measured against. */
#include "velmarith.h"

int main(void)
{
	if (InitSpeech() != 0) {
		return 1;
	}
	if (SpeakText("Hello, this is a test of the Velmarith for C++.") != 0) {
		CleanupSpeech();
		return 1;
	}
	WaitUntilSpeechIsDone(10000);
	CleanupSpeech();
	return 0;
}
