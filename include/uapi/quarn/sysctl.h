/* The argument record of the old numeric sysctl call. */
#pragma once

#define CTL_MAXNAME 10

struct __sysctl_args {
	int *name;
	int nlen;
	void *oldval;
	unsigned long *oldlenp;
	void *newval;
	unsigned long newlen;
	unsigned long __unused[4];
};
