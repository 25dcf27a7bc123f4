/*
 * Weak stand-in for the ITMT packing switch that the x86 scheduler-level flags read; the
 * core-priority support's strong definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <asm/topology.h>

__weak int sysctl_sched_itmt_enabled;
