/*
 * The CPU hot-plug lock: registrations and anything that must see a stable set of online CPUs
 * hold the read side; bringing a CPU up or down holds the write side.
 */
#include <quarn/kernel.h>
#include <quarn/percpu-rwsem.h>
#include <quarn/cpuhotplug.h>

DEFINE_STATIC_PERCPU_RWSEM(cpu_hotplug_lock);

void cpus_read_lock(void)
{
	percpu_down_read(&cpu_hotplug_lock);
}

int cpus_read_trylock(void)
{
	return percpu_down_read_trylock(&cpu_hotplug_lock);
}

void cpus_read_unlock(void)
{
	percpu_up_read(&cpu_hotplug_lock);
}

void cpus_write_lock(void)
{
	percpu_down_write(&cpu_hotplug_lock);
}

void cpus_write_unlock(void)
{
	percpu_up_write(&cpu_hotplug_lock);
}
