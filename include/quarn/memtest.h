/* The boot memory test ("memtest"): patterns through free boot memory, bad ranges reserved. */
#pragma once
#include <quarn/types.h>

extern unsigned int memtest_pattern;
void early_memtest(phys_addr_t start, phys_addr_t end);
