/*
 * Stand-ins for what the FPU code needs from subsystems that do not exist yet: page-fault
 * control, interrupt frames, the ptrace set-up and seq_file output. Each is weak: the owner's
 * definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <asm/irqflags.h>
#include <asm/syscall.h>
#include <asm/fpu/internal.h>

/* User memory is never paged in on demand yet. */

/* No saved user frames or thread records yet. */
__weak unsigned long task_user_cs(struct task_struct *tsk)
{
	return 0;
}

__weak unsigned long task_saved_ds(struct task_struct *tsk)
{
	return 0;
}

