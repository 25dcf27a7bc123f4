/* The crash-kernel reservation and its option. */
#pragma once
#include <quarn/types.h>

struct resource;

extern struct resource crashk_res;
extern struct resource crashk_low_res;

/* "crashkernel=": size and base of the reservation; 0 or -EINVAL. */
int parse_crashkernel(char *cmdline, unsigned long long system_ram,
		      unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_high(char *cmdline, unsigned long long system_ram,
			   unsigned long long *crash_size, unsigned long long *crash_base);
int parse_crashkernel_low(char *cmdline, unsigned long long system_ram,
			  unsigned long long *crash_size, unsigned long long *crash_base);
