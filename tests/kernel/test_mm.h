/* An address space of a kernel test's own: made, entered by the test thread, and left. */
#pragma once
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/mm_types.h>
#include <quarn/mm.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>

/* A new empty space with the exec-time layout, not yet anyone's. */
static inline struct mm_struct *new_mm(void)
{
	struct mm_struct *mm = mm_alloc();
	if (mm)
		arch_pick_mmap_layout(mm, nullptr);
	return mm;
}

/* The test thread runs on mm as its own space (user copies reach it). */
static inline void enter_mm(struct mm_struct *mm)
{
	unsigned long flags;
	/* Areas this thread found in an earlier space must not be found in this one. */
	vmacache_flush(current);
	local_irq_save(flags);
	current->mm = mm;
	current->active_mm = mm;
	switch_mm_irqs_off(nullptr, mm, current);
	local_irq_restore(flags);
}

static inline void leave_mm_space(struct mm_struct *mm)
{
	unsigned long flags;
	vmacache_flush(current);
	local_irq_save(flags);
	current->mm = nullptr;
	current->active_mm = nullptr;
	switch_mm_irqs_off(mm, &init_mm, current);
	local_irq_restore(flags);
}
