/* SPDX-License-Identifier: MIT */
/*
 * The Velmarith speech library for Linux, on eSpeak NG (libvelmarith.so.1).
 *
 * It implements the four functions of velmarith.h with an English voice.
 * eSpeak NG never runs in the host: InitSpeech starts an engine process of
 * the library's own (velmarith/velmarith-engine in the library's folder),
 * which loads eSpeak NG and its data, then closes itself in a seccomp
 * sandbox where it can only read and write the descriptors it has, use
 * memory and time, and end: it opens no file, makes no connection, starts
 * nothing and signals no other process. Whatever a text does to eSpeak NG,
 * the host only sees a speech that ends with a status. The speech is played
 * on an ALSA device or written to a WAV file:
 *
 *   VELMARITH_OUTPUT       when set and not empty, the WAV file the speech is
 *                          written to (mono, 16-bit, eSpeak NG's sample rate)
 *                          instead of being played
 *   VELMARITH_ALSA_DEVICE  the ALSA playback device (unset or empty: "default")
 *
 * Both are read by InitSpeech, with ESPEAK_DATA_PATH (where eSpeak NG's data
 * is), through secure_getenv: a setuid or setgid host takes none of them from
 * its caller. What is at the output's path decides how it is written:
 *
 *   nothing, or a regular file the caller may replace: each complete speech
 *     replaces the file atomically. It is written to an unnamed file in the
 *     same folder, synced, and only then renamed over the path, so the path
 *     holds the old file or the complete new one, whenever the process stops
 *     (one killed between naming the new file ".velmarith-" and 8 letters and
 *     renaming it leaves that name too; so does one killed mid-speech where
 *     the file system makes no unnamed files). A speech that is cut short (by
 *     CleanupSpeech, or by a write error) leaves the old file as it was. The
 *     new file keeps the old one's owner and group where the caller may set
 *     them, its permission bits and access ACL, its "user." and "security."
 *     extended attributes where the caller may set them, and its inode flags
 *     that only say how it is kept (nodump, noatime, sync, compression, no
 *     copy-on-write, journalled data); where the permissions cannot be
 *     copied, only the owner keeps any. Other hard links to the old file keep
 *     the old content. The folder is the one the path named when InitSpeech
 *     ran, whatever the host's working folder is afterwards. Processes that
 *     speak to one path at once each replace it so: the last complete speech
 *     stays.
 *   a regular file the caller may write but not replace (the folder takes no
 *     new names, or is append-only, or sticky and owned, like the file, by
 *     another user; or the file is mounted over its name): written in place,
 *     for every speech of the cycle, as InitSpeech decides. Once a speech has
 *     samples the file is emptied and given a header whose lengths say
 *     "unknown", then the samples, then the lengths; its end is set after the
 *     samples and it is synced. Not atomic: a process killed mid-speech, or a
 *     speech cut short, leaves a WAV of the samples written so far, which
 *     players read up to where it stopped. The file keeps everything else
 *     (but set-ID bits and file capabilities, which the kernel clears as a
 *     caller without privileges writes), and its other hard links have the
 *     new content.
 *   a symbolic link: followed; the file it leads to is written as above, and
 *     the link stays.
 *   a character device, FIFO or socket: written straight into, each speech a
 *     WAV stream whose header gives its lengths as unknown. InitSpeech waits
 *     up to 2 seconds for a FIFO's reader.
 *   a file the caller may not write (immutable and append-only files
 *     included), no file in a folder the caller may not add to, a folder or
 *     a block device: InitSpeech fails and leaves it as it is.
 *
 * A speech reaches the path only when, once complete, the path still leads
 * to what it was written into (the file written in place, the folder a file
 * was replaced in); otherwise the wait returns VELMARITH_ERROR_OUTPUT_WRITE
 * (see docs/library.md).
 *
 * The library writes nothing to standard output or standard error, nor does
 * the engine (its standard streams are /dev/null). While it is initialised it
 * silences ALSA's error messages; CleanupSpeech gives them back to ALSA's
 * default handler. WAV output reaches for no sound server.
 *
 * Every descriptor the library opens is close-on-exec, so that the host's
 * children are given none of them. Those that ALSA's plugins open without it
 * (null's /dev/null, file's capture file) are made so once the device is
 * open, and so is one that another thread of the host opens without it while
 * the device opens.
 *
 * The functions are meant to be called from one thread at a time; called from
 * several at once, each gets a status of its own (busy, already initialised or
 * not initialised). No call waits while it holds what the others need. The
 * speech itself is driven by a thread of the library's own, which takes no
 * signals. A child of a forking host starts with the library released, and
 * leaves the parent's speech, engine and files alone.
 *
 * The engine is a child process of the host, started with clone and
 * CLONE_PIDFD: only its socket and /dev/null as descriptors, an environment of
 * the library's (only ESPEAK_DATA_PATH, when the host sets it), every signal
 * at its default and a session of its own. The library signals, watches and
 * reaps it only through that pidfd, never by its number: a host that ignores
 * SIGCHLD or reaps every child itself may collect it, and no process the host
 * starts later with its number is ever signalled. Its SIGCHLD handler sees
 * each engine end. The engine ends when the host does, even by SIGKILL: its
 * socket reaches its end. On a kernel that makes no pidfd (before Linux
 * 5.2), InitSpeech fails with VELMARITH_ERROR_SYNTHESIS; where pidfds cannot
 * be waited on (5.2 and 5.3), ended engines are left to the host to reap.
 */
#ifndef VELMARITH_ESPEAK_H
#define VELMARITH_ESPEAK_H

#include "velmarith.h"

/*
 * The statuses the functions return; 0 is success, as for every Velmarith
 * library.
 */
enum velmarith_status {
	VELMARITH_OK = 0,
	/* InitSpeech: the engine cannot be started, or eSpeak NG or its data
	 * cannot be set up in it. WaitUntilSpeechIsDone: the engine failed
	 * mid-speech (it crashed, was killed, took more than 2 seconds over a
	 * message while it was stuck, or sent more sound than any text of the
	 * speech's length makes); the next SpeakText starts a new one. */
	VELMARITH_ERROR_SYNTHESIS = 1,
	/* InitSpeech: the English voice cannot be loaded. */
	VELMARITH_ERROR_VOICE = 2,
	/* InitSpeech: the ALSA device cannot be opened or set up within 2
	 * seconds. */
	VELMARITH_ERROR_AUDIO_DEVICE = 3,
	/* InitSpeech, SpeakText: the WAV file cannot be created (within 2
	 * seconds). */
	VELMARITH_ERROR_OUTPUT_FILE = 4,
	/* InitSpeech: the library is already initialised. */
	VELMARITH_ERROR_ALREADY_INITIALISED = 5,
	/* SpeakText: the library is not initialised. */
	VELMARITH_ERROR_NOT_INITIALISED = 6,
	/* SpeakText: the text is a null pointer. */
	VELMARITH_ERROR_NO_TEXT = 7,
	/* SpeakText: a speech is already under way, or being handed over by
	 * another thread. CleanupSpeech: another thread is starting or
	 * releasing the library. InitSpeech: another thread is starting it, a
	 * thread that CleanupSpeech left behind in an ALSA device that blocks
	 * still holds it, or 8 WAV files are still being closed. */
	VELMARITH_ERROR_BUSY = 8,
	/* SpeakText: the speaking thread cannot be started. */
	VELMARITH_ERROR_THREAD = 9,
	/* WaitUntilSpeechIsDone: the limit ran out while the speech went on. */
	VELMARITH_STILL_SPEAKING = 10,
	/* WaitUntilSpeechIsDone: the speech ended early as its output failed, or
	 * did not reach the WAV file: a write, sync or rename failed (the disk
	 * full, the folder changed or removed), or the path no longer leads to
	 * what the speech was written into. */
	VELMARITH_ERROR_OUTPUT_WRITE = 11,
	/* Any function: memory or another resource of the system ran out
	 * (descriptors, processes, threads). */
	VELMARITH_ERROR_NO_MEMORY = 12,
	/* InitSpeech: the engine did not load within 2 seconds and was stuck
	 * when they had passed (asleep on nothing the host or storage owes it,
	 * stopped or frozen), or used up its CPU time for a load. */
	VELMARITH_ERROR_TIMED_OUT = 13
};

/*
 * What each function does here, beyond velmarith.h:
 *
 * InitSpeech: starts the engine, which loads eSpeak NG with an English
 *   voice, and opens the output while it does: within about 2 seconds in
 *   all, whatever a device, sound server, file system or the engine does,
 *   unless the engine is still working at a slow machine's pace or waits
 *   for storage (it then has another 2 seconds each time they pass, up to
 *   10 seconds of its CPU time, and 30 seconds of waiting for storage). On
 *   failure everything acquired is released again, the engine included.
 *
 * SpeakText: copies the text, makes the file the speech is written to (on a
 *   thread of the library's, without holding up the other calls: a file
 *   system that has not made it within 2 seconds makes SpeakText return
 *   VELMARITH_ERROR_OUTPUT_FILE, and later ones say busy until it has), and
 *   starts speaking it on the library's thread, returning then. When the
 *   last speech's engine failed or was cut short, a new engine is started
 *   for it (within the same bounds as InitSpeech's).
 *
 * WaitUntilSpeechIsDone(limit): blocks until the speech has ended (on a
 *   device: has been played out; to a file: the file is in place) or `limit`
 *   milliseconds have passed. Returns VELMARITH_OK when the speech ended,
 *   VELMARITH_STILL_SPEAKING when the limit ran out,
 *   VELMARITH_ERROR_OUTPUT_WRITE when the output failed,
 *   VELMARITH_ERROR_NO_MEMORY when memory ran out on the speaking thread,
 *   and VELMARITH_ERROR_SYNTHESIS when the engine failed: what reached the
 *   output is then a speech cut short (a WAV file keeps its old content).
 *   When nothing is speaking it returns at once, with the outcome of the
 *   last speech. A limit of 0 or below does not wait: it only tells whether
 *   the speech has ended.
 *
 * CleanupSpeech: cancels a speech still under way and drops its unplayed
 *   audio, ends the engine at once (SIGKILL, and the end of its socket,
 *   which ends it also where the host has since changed its user and may
 *   not signal it), then closes the output: a WAV file on a thread of the
 *   library's, which it waits for up to 20 ms (a file system that does not
 *   answer, or a large file that lost its name, whose last close frees its
 *   blocks, is left to that thread).
 *   Returns VELMARITH_OK, also when nothing is initialised, and
 *   VELMARITH_ERROR_BUSY while another thread's InitSpeech or CleanupSpeech
 *   is under way. It returns within about 100 ms whatever the output and the
 *   engine do: where the output blocks the speaking thread (a device's
 *   plugin that blocks whatever the mode, a file system that does not
 *   answer), the thread is left to end on its own with the output it holds;
 *   one left in an ALSA device makes InitSpeech return VELMARITH_ERROR_BUSY
 *   until it has, one left in a file does not. An engine that has not gone
 *   within a few milliseconds of its SIGKILL (a frozen one) is reaped by a
 *   thread of the library's once it has. InitSpeech may be called again
 *   afterwards.
 *
 * The library stays loaded once a host has loaded it, whatever dlclose is
 * called: a thread of its own may still run.
 */

#endif /* VELMARITH_ESPEAK_H */
