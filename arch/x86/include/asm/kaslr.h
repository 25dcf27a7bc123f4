/* Boot-time entropy for the placement of randomised memory regions, and the CPU's random word. */
#pragma once
#include <quarn/types.h>

unsigned long kaslr_get_random_long(const char *purpose);
/* False at once without RDRAND; else up to ten tries, the last value read in *v. */
bool arch_get_random_long(unsigned long *v);
