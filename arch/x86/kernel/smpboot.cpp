/*
 * x86 SMP bring-up; one CPU until the bring-up engine lands.
 * Until the subsystem lands this holds the least its callers need: the start-up steps below
 * run in their place in the boot order and do nothing yet.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>

void native_smp_prepare_boot_cpu(void)
{
}

void native_smp_prepare_cpus(unsigned int max_cpus)
{
}
