/*
 * Weak stand-in for the stop-machine rendezvous the MTRR changes use. With one CPU online
 * running the function here with interrupts off is the whole rendezvous; the real one from the
 * scheduler replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <asm/irqflags.h>
#include "mtrr_stop.h"

static int run_here(cpu_stop_fn_t fn, void *data)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = fn(data);
	local_irq_restore(flags);
	return ret;
}

/* Without the rendezvous other online CPUs would keep their old registers: say so. */
static int run_on_online(cpu_stop_fn_t fn, void *data)
{
	WARN_ONCE(num_online_cpus() > 1, "mtrr: change made on one CPU of %u\n", num_online_cpus());
	return run_here(fn, data);
}

__weak int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	(void)cpus;
	return run_on_online(fn, data);
}

__weak int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	(void)cpus;
	return run_on_online(fn, data);
}

/* Only the CPU coming up has anything to do: the online ones skip the whole-state write. */
__weak int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	(void)cpus;
	return run_here(fn, data);
}
