/*
 * Page allocator; the start-up steps until the buddy allocator lands.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void build_all_zonelists(void *pgdat)
{
}

void page_alloc_init(void)
{
}

void setup_per_cpu_pageset(void)
{
}

void page_alloc_init_late(void)
{
}
