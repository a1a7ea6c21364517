/* SPDX-License-Identifier: MIT */
/* Preloaded into the engine only to count its instructions under callgrind:
   valgrind cannot run a process that loads a seccomp filter (it does not
   know the system call, and the engine rightly stops when its sandbox cannot
   be had), so here the two libseccomp calls that reach the kernel report
   success and do nothing. Never for anything but that measurement. */

/* libseccomp's, with its filter context as the pointer it is and its
   attribute as the enumeration's int. */
int seccomp_attr_set(void *filter, int attribute, unsigned int value);
int seccomp_load(void *filter);

int seccomp_attr_set(void *filter, int attribute, unsigned int value)
{
	(void)filter;
	(void)attribute;
	(void)value;
	return 0;
}

int seccomp_load(void *filter)
{
	(void)filter;
	return 0;
}
