/* The profiling tick. */
#pragma once
#include <quarn/types.h>

void profile_tick(int type);
/* Counts hits for a kernel-text address when the profiler runs in that mode. */
void profile_hits(int type, void *ip, unsigned int nr_hits);

/* The boot-time profiler: on when non-zero; started by "profile=" or /sys/kernel/profiling. */
extern int prof_on;
int profile_setup(char *str);
int create_proc_profile(void);
