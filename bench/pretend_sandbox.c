/* SPDX-License-Identifier: MIT */
/* Preloaded into the engine only to count its instructions under callgrind:
   valgrind cannot run a process that loads a seccomp filter (it does not
   know the system call, and the engine rightly stops when its sandbox cannot
   be had), so here the system call that loads the filter libseccomp built
   reports success and does nothing; every other goes through. Never for
   anything but that measurement. */
#include <dlfcn.h>
#include <stdarg.h>
#include <sys/syscall.h>

long syscall(long number, ...)
{
	va_list arguments;
	va_start(arguments, number);
	long argument[6];
	for (int i = 0; i < 6; ++i) {
		argument[i] = va_arg(arguments, long);
	}
	va_end(arguments);
	if (number == SYS_seccomp) {
		return 0;
	}
	/* POSIX's way to take a function from dlsym's object pointer. */
	long (*next)(long, ...) = 0;
	*(void **)&next = dlsym(RTLD_NEXT, "syscall");
	return next(number, argument[0], argument[1], argument[2], argument[3], argument[4],
		    argument[5]);
}
