/*
 * TLB flushing of kernel mappings on every CPU: the full flush and the range flush with its
 * page-by-page ceiling, as requests that each CPU runs (this one directly, the others through
 * a cross-CPU call that waits until every one of them has flushed).
 */
#include <quarn/kernel.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <asm/cpufeature.h>
#include <quarn/smp.h>
#include <quarn/hardirq.h>
#include <asm/hardirq.h>
#include <asm/tlbflush.h>

/* Range flushes of more pages than this become one full flush. */
unsigned long tlb_single_page_flush_ceiling = 33;

static void do_flush_tlb_all(void)
{
	__flush_tlb_all();
}

void flush_tlb_func_kernel(const struct flush_tlb_info *info)
{
	if (info->end == TLB_FLUSH_ALL) {
		do_flush_tlb_all();
		return;
	}
	for (unsigned long addr = info->start & ~0xfffUL; addr < info->end; addr += 1UL << info->stride_shift)
		__flush_tlb_one_kernel(addr);
}

static void flush_tlb_func_remote(void *info)
{
	inc_irq_stat(irq_tlb_count);
	flush_tlb_func_kernel((const struct flush_tlb_info *)info);
}

/*
 * Ask the CPUs of the mask to run the flush and wait for all of them. Kernel requests name no
 * address space, so no CPU may be skipped as lazy.
 */
void native_flush_tlb_others(const struct cpumask *cpumask, const struct flush_tlb_info *info)
{
	smp_call_function_many(cpumask, flush_tlb_func_remote, (void *)info, true);
}

static void flush_on_each_cpu(const struct flush_tlb_info *info)
{
	unsigned long flags;

	preempt_disable();
	local_irq_save(flags);
	flush_tlb_func_kernel(info);
	local_irq_restore(flags);
	if (cpumask_any_but(cpu_online_mask, smp_processor_id()) < nr_cpu_ids)
		native_flush_tlb_others(cpu_online_mask, info);
	preempt_enable();
}

void flush_tlb_all(void)
{
	static const struct flush_tlb_info full = { nullptr, 0, TLB_FLUSH_ALL, 0, 12, false };
	flush_on_each_cpu(&full);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	struct flush_tlb_info info = { nullptr, start, end, 0, 12, false };
	if (end == TLB_FLUSH_ALL || end - start > (tlb_single_page_flush_ceiling << 12)) {
		info.start = 0;
		info.end = TLB_FLUSH_ALL;
	}
	flush_on_each_cpu(&info);
}
