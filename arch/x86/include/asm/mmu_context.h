/* Switching a CPU between address spaces, and an address space's x86 context set-up. */
#pragma once
#include <quarn/mm_types.h>
#include <asm/tlbflush.h>

struct task_struct;

/* Give a new address space its unique context identity and a fresh flush generation. */
static inline int init_new_context(struct task_struct *tsk, struct mm_struct *mm)
{
	(void)tsk;
	mm->context.ctx_id = (u64)atomic64_inc_return(&last_mm_ctx_id);
	atomic64_set(&mm->context.tlb_gen, 0);
	mm->context.pkey_allocation_map = 0x1;
	mm->context.execute_only_pkey = -1;
	return 0;
}

static inline void destroy_context(struct mm_struct *mm)
{
	(void)mm;
}

/*
 * A kernel thread starts on this CPU keeping the space that is loaded: unless that is
 * init_mm, the CPU becomes lazy and is skipped by flushes that free no page tables.
 */
void enter_lazy_tlb(struct mm_struct *mm, struct task_struct *tsk);

/*
 * Load next on this CPU; interrupts off. prev is ignored (the CPU's own loaded space is
 * used); tsk is the incoming task or NULL.
 */
void switch_mm_irqs_off(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
/* switch_mm_irqs_off with interrupts disabled around it. */
void switch_mm(struct mm_struct *prev, struct mm_struct *next, struct task_struct *tsk);
/* A lazy CPU drops its borrowed space for init_mm (before deep idle states). */
void leave_mm(int cpu);
/* At CPU start: the current CR3 is init_mm in slot 0, fully flushed. */
void initialize_tlbstate_and_flush(void);

/* Exec: load the new space on this CPU (interrupts disabled around the switch). */
void activate_mm(struct mm_struct *prev, struct mm_struct *next);
/* Fork and exit hooks of the x86 context (nothing beyond the identity so far). */
static inline int arch_dup_mmap(struct mm_struct *oldmm, struct mm_struct *mm)
{
	/* The child's areas carry the parent's keys: the allocations go with them. */
	mm->context.pkey_allocation_map = oldmm->context.pkey_allocation_map;
	mm->context.execute_only_pkey = oldmm->context.execute_only_pkey;
	return 0;
}
static inline void arch_exit_mmap(struct mm_struct *mm) { (void)mm; }
