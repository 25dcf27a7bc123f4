/*
 * TLB flushes of kernel mappings. Until other CPUs run, "all CPUs" is this CPU; the
 * cross-CPU forms come with SMP bring-up.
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

static inline void flush_tlb_all(void)
{
	__flush_tlb_all();
}

/* Beyond this many pages a range flush becomes a full flush. */
extern unsigned long tlb_single_page_flush_ceiling;

static inline void flush_tlb_kernel_range(unsigned long start, unsigned long end)
{
	if (end - start > (tlb_single_page_flush_ceiling << 12)) {
		__flush_tlb_all();
		return;
	}
	for (unsigned long a = start & ~0xfffUL; a < end; a += 4096)
		__flush_tlb_one_kernel(a);
}
