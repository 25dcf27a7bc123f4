/*
 * Stand-ins for the SMT control of the CPU hot-plug core until it lands: SMT stays as set up,
 * and disabling it only records the decision (there are no sibling threads to stop yet).
 */
#include <quarn/kernel.h>
#include <quarn/cpu_smt.h>

__weak int cpu_smt_control = CPU_SMT_ENABLED;

__weak void cpu_smt_disable(bool force)
{
	if (cpu_smt_control == CPU_SMT_FORCE_DISABLED || cpu_smt_control == CPU_SMT_NOT_SUPPORTED)
		return;
	if (force) {
		pr_info("SMT: Force disabled\n");
		cpu_smt_control = CPU_SMT_FORCE_DISABLED;
	} else {
		pr_info("SMT: disabled\n");
		cpu_smt_control = CPU_SMT_DISABLED;
	}
}

__weak bool cpu_smt_possible(void)
{
	return cpu_smt_control != CPU_SMT_FORCE_DISABLED && cpu_smt_control != CPU_SMT_NOT_SUPPORTED;
}

/* One CPU runs: no sibling threads are active. */
__weak bool sched_smt_active(void)
{
	return false;
}
