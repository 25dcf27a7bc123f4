/*
 * User-wait control: every CPU's UMWAIT control MSR gets the kernel's value while the CPU is
 * online, and the value firmware left on the boot CPU when it goes offline, so that a CPU taken
 * down (or a kernel started after this one) sees what firmware set.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/cpuhotplug.h>
#include <asm/cpufeature.h>
#include <asm/irqflags.h>
#include <asm/msr.h>
#include <asm/msr-index.h>
#include <asm/umwait.h>

u32 umwait_control_cached = UMWAIT_DEFAULT_CONTROL;
u32 orig_umwait_control_cached;

void umwait_update_control_msr(void *unused)
{
	(void)unused;
	wrmsr(MSR_IA32_UMWAIT_CONTROL, READ_ONCE(umwait_control_cached), 0);
}

int umwait_cpu_online(unsigned int cpu)
{
	(void)cpu;
	unsigned long flags;
	local_irq_save(flags);
	umwait_update_control_msr(nullptr);
	local_irq_restore(flags);
	return 0;
}

int umwait_cpu_offline(unsigned int cpu)
{
	(void)cpu;
	wrmsr(MSR_IA32_UMWAIT_CONTROL, orig_umwait_control_cached, 0);
	return 0;
}

/* After resume the boot CPU's MSR holds firmware's value again. */
void umwait_syscore_resume(void)
{
	unsigned long flags;
	local_irq_save(flags);
	umwait_update_control_msr(nullptr);
	local_irq_restore(flags);
}

int umwait_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_WAITPKG))
		return -ENODEV;

	orig_umwait_control_cached = (u32)rdmsrl(MSR_IA32_UMWAIT_CONTROL);

	int ret = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "umwait:online", umwait_cpu_online,
				    umwait_cpu_offline);
	if (ret < 0)
		return ret;
	/*
	 * The resume hook and the "umwait_control" attribute group belong to the system-core
	 * and CPU device layers, which are not there yet: the MSR values are set up without them.
	 */
	return 0;
}
device_initcall(umwait_init);
