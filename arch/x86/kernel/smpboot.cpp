/*
 * x86 SMP bring-up. One CPU until the bring-up engine lands: the boot CPU's own share of the
 * preparation runs here in its place in the start-up order.
 */
#define pr_fmt(fmt) "smpboot: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/bootsteps.h>
#include <asm/processor.h>

void native_pv_lock_init(void);

void native_smp_prepare_boot_cpu(void)
{
	native_pv_lock_init();
}

void native_smp_prepare_cpus(unsigned int max_cpus)
{
	cpu_data(0) = boot_cpu_data;
	pr_info("CPU0: ");
	print_cpu_info(&boot_cpu_data);
}
