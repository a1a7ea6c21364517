/* SPDX-License-Identifier: MIT */
/*
 * The Velmarith speech library for Linux (libvelmarith.so.1), on eSpeak NG.
 *
 * It implements the four functions of velmarith.h with eSpeak NG's English
 * voice. eSpeak NG never runs in the host: it runs in a sandboxed engine
 * process of the library's own. This header is the contract; how the library
 * keeps it is in docs/library.md and docs/engine.md.
 *
 * Statuses: every function returns an enum velmarith_status. VELMARITH_OK (0)
 * is success. Any other value says why the call did not do what it says. A
 * failed InitSpeech leaves nothing to release, and a failed SpeakText no
 * speech to wait for. Each function lists under "Returns:" every status it
 * gives.
 *
 * Bounds: every call returns within the bound it states, on the caller's
 * thread, whatever a device, a sound server, a file system or the engine does.
 *
 * Environment, read by InitSpeech through secure_getenv (a setuid or setgid
 * host takes none of them from its caller):
 *
 *   VELMARITH_OUTPUT       when set and not empty, the WAV file the speech is
 *                          written to (mono, 16-bit, 22050 Hz) instead of
 *                          being played
 *   VELMARITH_ALSA_DEVICE  the ALSA playback device (unset or empty: "default")
 *   ESPEAK_DATA_PATH       where eSpeak NG's data is
 *
 * WAV output: what is at the path decides how a speech is written. A regular
 * file is replaced whole once each speech is complete, or written in place
 * where it may be written but not replaced. A character device, FIFO or socket
 * takes a WAV stream. A folder, a block device or a file the caller may not
 * write is refused. docs/library.md gives every target and what the path holds
 * when a speech fails.
 *
 * The host's process:
 * - Neither the library nor its engine writes to standard output or standard
 *   error. WAV output reaches for no sound server.
 * - While the library holds an ALSA output, ALSA's error messages are
 *   silenced. CleanupSpeech, or a failed InitSpeech, gives back the host's
 *   handler.
 * - Every descriptor the library opens is close-on-exec, those of ALSA's
 *   plugins included: the host's children are given none of them.
 * - The functions are meant for one thread at a time. Called from several at
 *   once, each gets a status of its own (busy, already initialised or not
 *   initialised). No call waits while it holds what the others need.
 * - The speech is driven by a thread of the library's own, which takes no
 *   signals.
 * - A child of a forking host starts with the library released, and leaves
 *   the parent's speech, engine and files alone.
 * - The engine is a child process of the host. The library signals, watches
 *   and reaps it through a pidfd only, never by its number. A host that
 *   ignores SIGCHLD or reaps every child may collect it, and its SIGCHLD
 *   handler sees each engine end. No process the host starts later with the
 *   engine's old number is signalled.
 * - The engine ends when the host does, even by SIGKILL.
 * - On a kernel without pidfds (before Linux 5.2), InitSpeech fails with
 *   VELMARITH_ERROR_SYNTHESIS. Where pidfds cannot be waited on (5.2 and
 *   5.3), ended engines are left to the host to reap.
 * - The library stays loaded once a host has loaded it, however often dlclose
 *   is called: a thread of its own may still run.
 */
#ifndef VELMARITH_ESPEAK_H
#define VELMARITH_ESPEAK_H

#include "velmarith.h"

/* What each status means; each function's "Returns:" list says when it gives
 * it. */
enum velmarith_status {
	VELMARITH_OK = 0,
	/* The engine cannot be started, or failed. */
	VELMARITH_ERROR_SYNTHESIS = 1,
	/* The English voice cannot be loaded. */
	VELMARITH_ERROR_VOICE = 2,
	/* The ALSA device cannot be opened or set up. */
	VELMARITH_ERROR_AUDIO_DEVICE = 3,
	/* The WAV file cannot be opened or made. */
	VELMARITH_ERROR_OUTPUT_FILE = 4,
	/* The library is already initialised. */
	VELMARITH_ERROR_ALREADY_INITIALISED = 5,
	/* The library is not initialised. */
	VELMARITH_ERROR_NOT_INITIALISED = 6,
	/* The text is a null pointer. */
	VELMARITH_ERROR_NO_TEXT = 7,
	/* Another speech or another thread holds the library. */
	VELMARITH_ERROR_BUSY = 8,
	/* The speaking thread cannot be started. */
	VELMARITH_ERROR_THREAD = 9,
	/* The wait's limit ran out while the speech went on. */
	VELMARITH_STILL_SPEAKING = 10,
	/* The output failed, or the speech did not reach the WAV file. */
	VELMARITH_ERROR_OUTPUT_WRITE = 11,
	/* Memory or another resource of the system ran out. */
	VELMARITH_ERROR_NO_MEMORY = 12,
	/* The engine was stuck and did not load in time. */
	VELMARITH_ERROR_TIMED_OUT = 13
};

/*
 * InitSpeech: starts the engine, which loads eSpeak NG and the English voice,
 *   and opens the output while it does. On failure it releases all it
 *   acquired, the engine included.
 *   Bound: about 2 seconds. An engine still working at a slow machine's pace,
 *   or waiting for storage, gets 2 more seconds each time they pass: up to
 *   10 seconds of its CPU time and 30 seconds of waiting for storage.
 *   Returns:
 *     VELMARITH_OK: the library is ready to speak.
 *     VELMARITH_ERROR_SYNTHESIS: the engine cannot be started, or eSpeak NG or
 *       its data cannot be set up in it.
 *     VELMARITH_ERROR_VOICE: the English voice cannot be loaded.
 *     VELMARITH_ERROR_AUDIO_DEVICE: the ALSA device cannot be opened or set up
 *       within 2 seconds.
 *     VELMARITH_ERROR_OUTPUT_FILE: the WAV path is refused, or cannot be opened
 *       within 2 seconds.
 *     VELMARITH_ERROR_ALREADY_INITIALISED: the library is already initialised.
 *     VELMARITH_ERROR_BUSY: another thread is starting the library; a thread
 *       that CleanupSpeech left in an ALSA device that blocks still holds it;
 *       or 8 WAV files are still being closed.
 *     VELMARITH_ERROR_NO_MEMORY: memory, descriptors, processes or threads ran
 *       out.
 *     VELMARITH_ERROR_TIMED_OUT: the engine did not load within 2 seconds and
 *       was stuck then (asleep on nothing the host or storage owes it, stopped
 *       or frozen), or it used up its CPU time for a load.
 *
 * SpeakText: copies the text, makes the file the speech is written to, and
 *   starts speaking on the library's thread. When the last speech's engine
 *   failed or was cut short, that thread starts a new engine, within
 *   InitSpeech's bounds.
 *   Bound: copying the text, and 2 seconds for a file system to make the file.
 *   Returns:
 *     VELMARITH_OK: the speech has started.
 *     VELMARITH_ERROR_OUTPUT_FILE: the file cannot be made, or its file system
 *       has not made it within 2 seconds (later calls say busy until it has).
 *     VELMARITH_ERROR_NOT_INITIALISED: the library is not initialised, or
 *       another thread is starting or releasing it.
 *     VELMARITH_ERROR_NO_TEXT: the text is a null pointer.
 *     VELMARITH_ERROR_BUSY: a speech is under way, or another thread is handing
 *       one over.
 *     VELMARITH_ERROR_THREAD: the speaking thread cannot be started.
 *     VELMARITH_ERROR_NO_MEMORY: memory or another resource ran out.
 *
 * WaitUntilSpeechIsDone(limit): waits until the speech has ended (on a device:
 *   played out; to a file: the file is in place). When nothing is speaking it
 *   returns at once, with the outcome of the last speech.
 *   Bound: `limit` milliseconds; a limit of 0 or below does not wait.
 *   Returns:
 *     VELMARITH_OK: the speech ended, or the cycle has had none.
 *     VELMARITH_ERROR_SYNTHESIS: the speech's new engine could not be started,
 *       or the engine failed mid-speech (it crashed, was killed, was stuck for
 *       2 seconds over a message, or sent more sound than any text of the
 *       speech's length makes). The output has a speech cut short (a replaced
 *       WAV file keeps its old content). The next SpeakText starts a new
 *       engine.
 *     VELMARITH_STILL_SPEAKING: the limit ran out while the speech went on.
 *     VELMARITH_ERROR_OUTPUT_WRITE: the output failed, or the speech did not
 *       reach the WAV file: a write, sync or rename failed, or the path no
 *       longer leads to what the speech was written into.
 *     VELMARITH_ERROR_NO_MEMORY: memory, descriptors or processes ran out for
 *       the speech or its new engine.
 *
 * CleanupSpeech: cancels a speech still under way and drops its unplayed
 *   audio, ends the engine at once, then closes the output. A thread that the
 *   output blocks is left to end on its own with the output it holds.
 *   InitSpeech may be called again afterwards.
 *   Bound: about 100 ms. It waits for a WAV file's close up to 20 ms; a close
 *   that takes longer is left to a thread of the library's.
 *   Returns:
 *     VELMARITH_OK: the library is released, or was not initialised.
 *     VELMARITH_ERROR_BUSY: another thread's InitSpeech or CleanupSpeech is
 *       under way.
 */

#endif /* VELMARITH_ESPEAK_H */
