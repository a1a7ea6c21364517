// SPDX-License-Identifier: MIT
// Built into the program only under ThreadSanitizer, whose hooks these are.

// The runs that end while the library has left a thread behind in a device
// that does not answer are timed: ThreadSanitizer is not to wait a second at
// exit for the threads still running.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char *__tsan_default_options()
{
	return "atexit_sleep_ms=0";
}

// In those runs, ALSA's pulse plugin brings libX11, whose exit-time teardown
// races with the left thread's set-up of it: two other libraries, at exit,
// in a thread the library has given up on.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" const char *__tsan_default_suppressions()
{
	return "race:XFreeThreads\n";
}
