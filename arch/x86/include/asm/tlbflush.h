/*
 * TLB flushes: this CPU's instructions, and the requests that reach every CPU. Until other
 * CPUs run, "every CPU" is this one; the cross-CPU sending comes with SMP bring-up.
 */
#pragma once
#include <quarn/types.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

/* Drop one kernel address from this CPU's TLB (and the paging-structure caches for it). */
static inline void __flush_tlb_one_kernel(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}

/* Everything but global entries: reload CR3. */
static inline void __native_flush_tlb(void)
{
	native_write_cr3(native_read_cr3());
}

/* Everything, global entries included: toggling CR4.PGE flushes them. */
static inline void __flush_tlb_all(void)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long cr4 = native_read_cr4();
	if (cr4 & X86_CR4_PGE) {
		native_write_cr4(cr4 ^ X86_CR4_PGE);
		native_write_cr4(cr4);
	} else {
		__native_flush_tlb();
	}
	local_irq_restore(flags);
}

/* A range end meaning "everything". */
constexpr unsigned long TLB_FLUSH_ALL = ~0UL;

enum tlb_flush_reason {
	TLB_FLUSH_ON_TASK_SWITCH = 0,
	TLB_REMOTE_SHOOTDOWN = 1,
	TLB_LOCAL_SHOOTDOWN = 2,
	TLB_LOCAL_MM_SHOOTDOWN = 3,
	TLB_REMOTE_SEND_IPI = 4,
};

struct mm_struct;
struct cpumask;

/* One flush request: what every receiving CPU must drop. */
struct flush_tlb_info {
	struct mm_struct *mm;       /* NULL: kernel range or everything */
	unsigned long start;
	unsigned long end;          /* exclusive; TLB_FLUSH_ALL: everything */
	u64 new_tlb_gen;
	unsigned int stride_shift;  /* log2 of the step between flushed addresses */
	bool freed_tables;
};

/* Beyond this many pages a range flush becomes a full flush. */
extern unsigned long tlb_single_page_flush_ceiling;

/* Everything, global entries included, on every CPU. */
void flush_tlb_all(void);
/* A kernel range on every CPU: page by page up to the ceiling, else everything. */
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

/*
 * The per-CPU work of a kernel flush request, run here and, through native_flush_tlb_others,
 * on every other CPU in the mask. The sending half is the inter-processor call that SMP
 * start-up brings; until other CPUs run it has no one to send to.
 */
void flush_tlb_func_kernel(const struct flush_tlb_info *info);
void native_flush_tlb_others(const struct cpumask *cpumask, const struct flush_tlb_info *info);
