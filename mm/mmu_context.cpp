/* Kernel threads adopting a user address space: workers that act for a process. */
#include <quarn/mmu_context.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <asm/irqflags.h>
#include <asm/mmu_context.h>

void use_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	mmgrab(mm);
	task_lock(tsk);
	struct mm_struct *prev = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	local_irq_save(flags);
	switch_mm_irqs_off(prev ? prev : &init_mm, mm, tsk);
	local_irq_restore(flags);
	task_unlock(tsk);
	if (prev)
		mmdrop(prev);
}

void unuse_mm(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	unsigned long flags;

	task_lock(tsk);
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	local_irq_save(flags);
	switch_mm_irqs_off(mm, &init_mm, tsk);
	local_irq_restore(flags);
	task_unlock(tsk);
	mmdrop(mm);
}
