/*
 * The global CPU masks and the boot CPU's hot-plug state. The bring-up engine and the hot-plug
 * state machine join here when secondary CPUs start.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/bootsteps.h>
#include <quarn/cpuhotplug.h>

unsigned int nr_cpu_ids = 1;

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;
atomic_t __num_online_cpus;

/* The online count changes only when the bit really changes. */
void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&__cpu_present_mask, src);
}

void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&__cpu_possible_mask, src);
}

void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
	atomic_set(&__num_online_cpus, (int)cpumask_weight(src));
}

/* The boot CPU is on line, active, present and possible. */
void boot_cpu_init(void)
{
	unsigned int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
}

/* The boot CPU starts at the top of the hot-plug ladder. */
void boot_cpu_hotplug_init(void)
{
	cpuhp_cpu_state_of(smp_processor_id())->state = CPUHP_ONLINE;
}
