/*
 * CPU stopper threads ("migration/N"): run a function on one CPU, on two CPUs in lock-step, on a
 * set of CPUs, or on the whole machine with every other online CPU spinning with interrupts off.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/cpumask.h>

typedef int (*cpu_stop_fn_t)(void *arg);

struct cpu_stop_done;

/* A queued stopper call; the owner keeps it alive until it has run. */
struct cpu_stop_work {
	struct list_head list;
	cpu_stop_fn_t fn;
	void *arg;
	struct cpu_stop_done *done;
};

/* Result: fn's return value, or -ENOENT when the CPU's stopper is disabled (CPU down). */
int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg);
int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg);
/* True if queued; work_buf must stay valid until fn has run. */
bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf);
int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg);
void stop_machine_park(int cpu);
void stop_machine_unpark(int cpu);
void stop_machine_yield(const struct cpumask *cpumask);

/*
 * Runs fn(data) on the CPUs of `cpus` (null: the first online CPU) while every online CPU is
 * held with interrupts disabled. Returns the last non-zero result of fn, else 0.
 */
int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* The same with the CPU hot-plug read lock already held by the caller. */
int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);
/* From a CPU being brought up that is not active yet: spins instead of sleeping. */
int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus);

bool cpu_stopper_enabled(int cpu);
