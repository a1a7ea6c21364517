/* SPDX-License-Identifier: MIT */
/*
 * A host of the user's own: speaks one sentence and ends with the first
 * status that was not VELMARITH_OK, or with 0 once the speech is done. The
 * packages' tests and the suite build it against the installed library.
 */
#include <velmarith_espeak.h>

int main(void)
{
	int status = InitSpeech();
	if (status != VELMARITH_OK)
		return status;
	status = SpeakText("Hello from a host.");
	/* Ten seconds at most, a tenth of a second at a time. */
	if (status == VELMARITH_OK) {
		int tenths = 0;
		do
			status = WaitUntilSpeechIsDone(100);
		while (status == VELMARITH_STILL_SPEAKING && ++tenths < 100);
	}
	CleanupSpeech();
	return status;
}
