/* SPDX-License-Identifier: MIT */
/* Preloaded into the engine only to count its instructions under callgrind:
   valgrind cannot run a process that loads a seccomp filter (it does not
   know the system call, and the engine rightly stops when its sandbox cannot
   be had), so here the engine's seccomp call reports success and does
   nothing; every other call through syscall() goes to the C library's.
   Never for anything but that measurement. */
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/syscall.h>

long syscall(long number, ...);

long syscall(long number, ...)
{
	if (number == SYS_seccomp) {
		return 0;
	}
	va_list arguments;
	va_start(arguments, number);
	long argument[6];
	for (int at = 0; at < 6; ++at) {
		argument[at] = va_arg(arguments, long);
	}
	va_end(arguments);
	/* A function's address as dlsym gives it, as POSIX has it. */
	union {
		void *object;
		long (*function)(long, ...);
	} real = {dlsym(RTLD_NEXT, "syscall")};
	return real.function(number, argument[0], argument[1], argument[2], argument[3],
			     argument[4], argument[5]);
}
