/*
 * Housekeeping CPUs and the CPU isolation boot options: one housekeeping mask and the set of
 * duties it governs; every query answers "all CPUs" until an option restricts a duty.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/sched/isolation.h>
#include <quarn/ctype.h>

static unsigned int housekeeping_flags;
static cpumask_t housekeeping_mask;
static bool housekeeping_overridden;

bool housekeeping_enabled(unsigned int flags)
{
	return !!(housekeeping_flags & flags);
}

static bool governed(unsigned int flags)
{
	return housekeeping_overridden && (housekeeping_flags & flags);
}

const struct cpumask *housekeeping_cpumask(unsigned int flags)
{
	return governed(flags) ? &housekeeping_mask : cpu_possible_mask;
}

bool housekeeping_test_cpu(int cpu, unsigned int flags)
{
	return governed(flags) ? cpumask_test_cpu((unsigned int)cpu, &housekeeping_mask) : true;
}

int housekeeping_any_cpu(unsigned int flags)
{
	if (!governed(flags))
		return smp_processor_id();
	if (cpumask_test_cpu((unsigned int)smp_processor_id(), &housekeeping_mask))
		return smp_processor_id();
	return (int)cpumask_any_and(&housekeeping_mask, cpu_online_mask);
}

void housekeeping_affine(struct task_struct *t, unsigned int flags)
{
	if (governed(flags))
		(void)set_cpus_allowed_ptr(t, &housekeeping_mask);
}

void housekeeping_init(void)
{
	if (!housekeeping_flags)
		return;
	housekeeping_overridden = true;
	WARN_ON_ONCE(cpumask_empty(&housekeeping_mask));
}

static int __init housekeeping_setup(const char *str, unsigned int flags)
{
	cpumask_t non_housekeeping;
	cpumask_t tmp;

	cpumask_clear(&non_housekeeping);
	if (cpulist_parse(str, &non_housekeeping) < 0 || cpumask_empty(&non_housekeeping)) {
		pr_warn("Housekeeping: nohz_full= or isolcpus= incorrect CPU range\n");
		return 0;
	}

	if (!housekeeping_flags) {
		cpumask_andnot(&housekeeping_mask, cpu_possible_mask, &non_housekeeping);
		cpumask_andnot(&tmp, cpu_present_mask, &non_housekeeping);
		if (cpumask_empty(&tmp)) {
			int cpu = smp_processor_id();
			pr_warn("Housekeeping: must include one present CPU, using boot CPU:%d\n", cpu);
			cpumask_set_cpu((unsigned int)cpu, &housekeeping_mask);
			cpumask_clear_cpu((unsigned int)cpu, &non_housekeeping);
		}
	} else {
		cpumask_andnot(&tmp, cpu_present_mask, &non_housekeeping);
		if (cpumask_empty(&tmp))
			cpumask_clear_cpu((unsigned int)smp_processor_id(), &non_housekeeping);
		cpumask_andnot(&tmp, cpu_possible_mask, &non_housekeeping);
		if (!cpumask_equal(&tmp, &housekeeping_mask)) {
			pr_warn("Housekeeping: nohz_full= must match isolcpus=\n");
			return 0;
		}
	}

	if ((flags & HK_FLAG_TICK) && !(housekeeping_flags & HK_FLAG_TICK)) {
		pr_warn("Housekeeping: nohz unsupported. Build with CONFIG_NO_HZ_FULL\n");
		return 0;
	}
	housekeeping_flags |= flags;
	return 1;
}

static int __init housekeeping_nohz_full_setup(char *str)
{
	return housekeeping_setup(str, HK_FLAG_TICK | HK_FLAG_WQ | HK_FLAG_TIMER | HK_FLAG_RCU | HK_FLAG_MISC);
}
__setup("nohz_full=", housekeeping_nohz_full_setup);

static int __init housekeeping_isolcpus_setup(char *str)
{
	unsigned int flags = 0;

	while (isalpha(*str)) {
		if (!strncmp(str, "nohz,", 5)) {
			str += 5;
			flags |= HK_FLAG_TICK;
			continue;
		}
		if (!strncmp(str, "domain,", 7)) {
			str += 7;
			flags |= HK_FLAG_DOMAIN;
			continue;
		}
		pr_warn("isolcpus: Error, unknown flag\n");
		return 0;
	}
	if (!flags)
		flags = HK_FLAG_DOMAIN;
	return housekeeping_setup(str, flags);
}
__setup("isolcpus=", housekeeping_isolcpus_setup);
