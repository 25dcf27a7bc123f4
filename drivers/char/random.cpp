/*
 * Random numbers; start-up entry points until the pool lands.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void rand_initialize(void)
{
}

void add_device_randomness(const void *buf, unsigned int size)
{
}
void get_random_bytes(void *buf, int nbytes)
{
	/* No entropy pool yet: the caller mixes in the time-stamp counter. */
	u8 *p = (u8 *)buf;
	for (int i = 0; i < nbytes; i++)
		p[i] = 0;
}
