/* The 32-bit resource-usage record of the compatibility calls (wait4, waitid, getrusage). */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>

struct rusage;

struct compat_rusage {
	s32 ru_utime_sec, ru_utime_usec;
	s32 ru_stime_sec, ru_stime_usec;
	s32 ru_maxrss, ru_ixrss, ru_idrss, ru_isrss, ru_minflt, ru_majflt, ru_nswap;
	s32 ru_inblock, ru_oublock, ru_msgsnd, ru_msgrcv, ru_nsignals, ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(struct compat_rusage) == 72, "compat rusage layout");

/* Writes r in the 32-bit layout: 0 or -EFAULT. */
int put_compat_rusage(const struct rusage *r, user_ptr<struct compat_rusage> ru);
