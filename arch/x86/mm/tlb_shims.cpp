/* Stand-in for the cross-CPU half of TLB flushing until SMP start-up provides it. */
#include <quarn/kernel.h>
#include <asm/tlbflush.h>

/* Must run flush_tlb_func_kernel(info) on every other CPU of the mask and wait for them. */
__weak void native_flush_tlb_others(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	(void)cpumask;
	(void)info;
}
