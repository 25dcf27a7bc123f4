/*
 * SMT control: the system-wide setting for sibling threads, the rule that decides whether a CPU
 * may come up under it, the run-time switch that takes secondary siblings down or brings CPUs
 * back, and the logic of the smt/control and smt/active files.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/cpumask.h>
#include <quarn/cpu.h>
#include <quarn/mutex.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/cpu_smt.h>
#include <asm/topology.h>
#include <asm/page_types.h>
#include <quarn/device.h>

int cpu_smt_control = CPU_SMT_ENABLED;

/* Texts of the control file, indexed by enum cpuhp_smt_control. */
static constexpr const char *smt_states[] = { "on", "off", "forceoff", "notsupported", "notimplemented" };
static_assert(ARRAY_SIZE(smt_states) == CPU_SMT_NOT_IMPLEMENTED + 1);

static bool smt_setting_final(void)
{
	return cpu_smt_control == CPU_SMT_FORCE_DISABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED;
}

void cpu_smt_disable(bool force)
{
	if (smt_setting_final())
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
}

void cpu_smt_check_topology(void)
{
	if (!topology_smt_supported())
		cpu_smt_control = CPU_SMT_NOT_SUPPORTED;
}

static int __init smt_cmdline_disable(char *str)
{
	cpu_smt_disable(str && !strcmp(str, "force"));
	return 0;
}
early_param("nosmt", smt_cmdline_disable);

bool cpu_smt_possible(void)
{
	return !smt_setting_final();
}

/*
 * A secondary sibling that never ran is let through once even with SMT off: the architecture
 * has to initialise it before it can sleep for good. Its bring-up then ends in -ECANCELED and
 * the engine takes it down again.
 */
bool cpu_smt_allowed(unsigned int cpu)
{
	if (cpu_smt_control == CPU_SMT_ENABLED)
		return true;
	if (topology_is_primary_thread(cpu))
		return true;
	return !cpumask_test_cpu(cpu, &cpus_booted_once_mask);
}

/* Serialises the run-time switches against each other. */
static DEFINE_MUTEX(smt_switch_lock);

int cpuhp_smt_disable(enum cpuhp_smt_control ctrlval)
{
	unsigned int cpu;
	int ret = 0;

	if (ctrlval != CPU_SMT_DISABLED && ctrlval != CPU_SMT_FORCE_DISABLED)
		return -EINVAL;

	mutex_guard guard(&smt_switch_lock);
	for_each_online_cpu(cpu) {
		if (topology_is_primary_thread(cpu))
			continue;
		ret = cpu_down(cpu);
		if (ret)
			break;
	}
	/* A sibling that refused to go leaves the setting as it was. */
	if (!ret)
		cpu_smt_control = ctrlval;
	return ret;
}

int cpuhp_smt_enable(void)
{
	unsigned int cpu;
	int ret = 0;

	mutex_guard guard(&smt_switch_lock);
	cpu_smt_control = CPU_SMT_ENABLED;
	for_each_present_cpu(cpu) {
		if (cpu_online(cpu) || !node_online(cpu_to_node((int)cpu)))
			continue;
		ret = cpu_up(cpu);
		if (ret)
			break;
	}
	return ret;
}

ssize_t show_smt_control(char *buf)
{
	const char *state = "unknown";

	if (cpu_smt_control >= 0 && cpu_smt_control < (int)ARRAY_SIZE(smt_states))
		state = smt_states[cpu_smt_control];
	return scnprintf(buf, PAGE_SIZE, "%s\n", state);
}

/* The final states refuse every write. */
static int smt_store_refused(void)
{
	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED)
		return -EPERM;
	if (cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return -ENODEV;
	return 0;
}

ssize_t __store_smt_control(const char *buf, size_t count)
{
	int ctrlval, ret;

	if (sysfs_streq(buf, "on"))
		ctrlval = CPU_SMT_ENABLED;
	else if (sysfs_streq(buf, "off"))
		ctrlval = CPU_SMT_DISABLED;
	else if (sysfs_streq(buf, "forceoff"))
		ctrlval = CPU_SMT_FORCE_DISABLED;
	else
		return -EINVAL;

	ret = smt_store_refused();
	if (ret)
		return ret;

	ret = lock_device_hotplug_sysfs();
	if (ret)
		return ret;

	/* A writer that got the lock first may have forced SMT off meanwhile: that stays final. */
	ret = smt_store_refused();
	if (!ret && ctrlval != cpu_smt_control) {
		if (ctrlval == CPU_SMT_ENABLED)
			ret = cpuhp_smt_enable();
		else
			ret = cpuhp_smt_disable((enum cpuhp_smt_control)ctrlval);
	}

	unlock_device_hotplug();
	return ret ? ret : (ssize_t)count;
}

ssize_t show_smt_active(char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", sched_smt_active() ? 1 : 0);
}
