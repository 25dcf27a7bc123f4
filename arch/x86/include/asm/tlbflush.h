/*
 * TLB flushes: this CPU's instructions, the per-CPU record of which address space is loaded
 * and how current its entries are, and the requests that reach every CPU caching a space.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/mm_types.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

/* Drop one kernel address from this CPU's TLB (and the paging-structure caches for it). */
static inline void __flush_tlb_one_kernel(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}

/* Drop one address of the loaded address space from this CPU's TLB. */
static inline void __flush_tlb_one_user(unsigned long addr)
{
	__asm__ __volatile__("invlpg (%0)" ::"r"(addr) : "memory");
}

/* Everything but global entries (of the loaded PCID): reload CR3. */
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

/* One flush request: what every receiving CPU must drop. */
struct flush_tlb_info {
	struct mm_struct *mm;       /* NULL: kernel range or everything */
	unsigned long start;
	unsigned long end;          /* exclusive; TLB_FLUSH_ALL: everything */
	u64 new_tlb_gen;
	unsigned int stride_shift;  /* log2 of the step between flushed addresses */
	bool freed_tables;
};

/* Beyond this many pages (strides) a range flush becomes a full flush. */
extern unsigned long tlb_single_page_flush_ceiling;

/* Identifier slots per CPU; slot n is loaded as hardware PCID n + 1 (PCID 0 is never an mm's). */
constexpr unsigned int TLB_NR_DYN_ASIDS = 6;
/* Bit 63 of CR3 with PCIDs on: keep the entries of the PCID being loaded. */
constexpr unsigned long CR3_NOFLUSH = 1UL << 63;

/* What one identifier slot of a CPU holds. */
struct tlb_context {
	u64 ctx_id;  /* context identity of the owning space; 0: none */
	u64 tlb_gen; /* the owner's flush generation the slot's entries are current up to */
};

/* A CPU's address-space state; touched only by that CPU, with interrupts off. */
struct tlb_state {
	/* The space CR3 holds; LOADED_MM_SWITCHING while a switch is under way. */
	struct mm_struct *loaded_mm;
	union {
		struct mm_struct *last_user_mm;
		unsigned long last_user_mm_ibpb; /* bit 0: that task asked for branch barriers */
	};
	u16 loaded_mm_asid;
	u16 next_asid;
	bool is_lazy;          /* a kernel thread runs on a borrowed user space */
	bool invalidate_other; /* all slots but the loaded one are stale */
	u16 user_pcid_flush_mask;
	struct tlb_context ctxs[TLB_NR_DYN_ASIDS];
};
DECLARE_PER_CPU(struct tlb_state, cpu_tlbstate);

#define LOADED_MM_SWITCHING ((struct mm_struct *)1UL)

/*
 * Start a flush request: the new generation the receivers must reach. The atomic increment
 * is a full barrier, ordering the page-table change before and the mask read after it
 * against the mask update and generation read of a concurrent switch.
 */
static inline u64 inc_mm_tlb_gen(struct mm_struct *mm)
{
	return (u64)atomic64_inc_return(&mm->context.tlb_gen);
}

/*
 * Flush [start, end) of one address space on every CPU that may cache it, one address per
 * 1 << stride_shift bytes up to the ceiling. freed_tables: page-table pages were freed, so
 * lazy CPUs must drop their paging-structure caches too.
 */
void flush_tlb_mm_range(struct mm_struct *mm, unsigned long start, unsigned long end,
			unsigned int stride_shift, bool freed_tables);

/* The CPUs whose TLBs reclaim must flush before freeing the pages it unmapped. */
struct arch_tlbflush_unmap_batch {
	struct cpumask cpumask;
};
/* Note that mm's unmapped entries must go: its CPUs join the batch, its generation moves. */
void arch_tlbbatch_add_mm(struct arch_tlbflush_unmap_batch *batch, struct mm_struct *mm);
/* Flush everything on the batch's CPUs, then empty the batch. */
void arch_tlbbatch_flush(struct arch_tlbflush_unmap_batch *batch);

/*
 * The per-CPU work of a request; interrupts off. local: the requesting CPU itself.
 * A lazy CPU leaves the borrowed space for init_mm instead of flushing it.
 */
void flush_tlb_func_common(const struct flush_tlb_info *f, bool local, enum tlb_flush_reason reason);
/* True when cpu is not running a kernel thread on a borrowed space. */
bool tlb_is_not_lazy(int cpu, void *data);

/* Everything, global entries included, on every CPU. */
void flush_tlb_all(void);
/* A kernel range on every CPU: page by page up to the ceiling, else everything. */
void flush_tlb_kernel_range(unsigned long start, unsigned long end);

/* The per-CPU work of a kernel-range or flush-everything request (no address space named). */
void flush_tlb_func_kernel(const struct flush_tlb_info *info);
/*
 * Ask the other CPUs of cpumask to run the request and wait. A request for an address space
 * skips lazy CPUs unless page tables were freed; they catch up at their next switch.
 */
void native_flush_tlb_others(const struct cpumask *cpumask, const struct flush_tlb_info *info);
