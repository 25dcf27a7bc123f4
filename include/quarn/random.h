/* Entropy sources and the pseudo-random generator. */
#pragma once
#include <quarn/types.h>

void add_interrupt_randomness(int irq, int irq_flags);
int get_random_bytes_arch(void *buf, int nbytes);
void prandom_bytes(void *buf, size_t nbytes);
