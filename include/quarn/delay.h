/* Busy-wait delays. Usable with interrupts disabled and from any context, including panic. */
#pragma once
#include <quarn/types.h>

void ndelay(unsigned long nsecs);
void udelay(unsigned long usecs);
void mdelay(unsigned long msecs);
