/* Boot-time entropy for the placement of randomised memory regions. */
#pragma once
#include <quarn/types.h>

unsigned long kaslr_get_random_long(const char *purpose);
