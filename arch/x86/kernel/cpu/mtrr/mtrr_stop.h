/* The stop-machine calls the MTRR rendezvous uses, from the scheduler's header once it exists. */
#pragma once
#include <quarn/types.h>
#include <quarn/cpumask.h>

#if __has_include(<quarn/stop_machine.h>)
#include <quarn/stop_machine.h>
#else
typedef int (*cpu_stop_fn_t)(void *arg);
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
#endif
