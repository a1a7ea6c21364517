/* SPDX-License-Identifier: MIT */
/*
 * The Velmarith speech library: four plain functions that take the library
 * through one cycle of bringing it up, speaking a text, waiting for the end
 * of the speech and releasing it.
 *
 * Status convention: InitSpeech and SpeakText return an int status, 0 for
 * success and any other value for failure. Which nonzero values a library
 * returns is its own affair; callers test for zero only.
 *
 * On 32-bit Windows the functions use the standard calling convention (the
 * callee removes its arguments) and are exported from Velmarith.dll without
 * type information as _InitSpeech@0, _SpeakText@4, _WaitUntilSpeechIsDone@4
 * and _CleanupSpeech@0. Elsewhere they are plain C functions.
 */
#ifndef VELMARITH_H
#define VELMARITH_H

#if defined(_WIN32) && !defined(_WIN64)
#define VELMARITH_CALL __stdcall
#else
#define VELMARITH_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Brings the library up so that it is ready to speak.
 * Returns 0 when it is ready; CleanupSpeech must then be called once the
 * caller is done with it. Returns nonzero when it is not ready; nothing has
 * been acquired and there is nothing to release.
 */
int VELMARITH_CALL InitSpeech(void);

/*
 * Starts speaking `text`, a zero-terminated 8-bit string that is only read.
 * Returns 0 when the text was accepted; the call may return before the speech
 * has ended. Returns nonzero when the text was refused: there is no speech to
 * wait for and the library may be released at once.
 */
int VELMARITH_CALL SpeakText(const char *text);

/*
 * Blocks until the speech started by SpeakText has ended or `limit` (in
 * milliseconds) has run out, whichever comes first. What it returns is the
 * library's own; callers need not examine it.
 */
int VELMARITH_CALL WaitUntilSpeechIsDone(int limit);

/*
 * Releases everything InitSpeech set up. It is the last call of a cycle.
 * What it returns is the library's own; callers need not examine it.
 */
int VELMARITH_CALL CleanupSpeech(void);

#ifdef __cplusplus
}
#endif

#endif /* VELMARITH_H */
