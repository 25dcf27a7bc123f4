/*
 * x86-64 memory initialisation steps of start-up.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void mem_init(void)
{
}

void free_initmem(void)
{
}

void mark_rodata_ro(void)
{
}

void poking_init(void)
{
}
