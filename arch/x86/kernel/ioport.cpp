/*
 * The I/O privilege level of a thread: iopl(2) sets the IOPL bits of its saved user flags, so
 * that in and out instructions work from user mode at that level.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

#define IOPL_SHIFT 12
#define IOPL_MASK  (3UL << IOPL_SHIFT)

static long do_sys_iopl(unsigned int level)
{
	struct pt_regs *regs = task_pt_regs(current);
	struct thread_struct *t = &current->thread;
	/* The level in force is the one in the saved flags: exec resets them to 0. */
	unsigned int old = (unsigned int)((regs->flags & IOPL_MASK) >> IOPL_SHIFT);

	if (level > 3)
		return -EINVAL;
	/* Raising it needs the raw I/O capability; lowering is always allowed. */
	if (level > old) {
		if (!capable(CAP_SYS_RAWIO) || security_locked_down(LOCKDOWN_IOPORT))
			return -EPERM;
	}
	regs->flags = (regs->flags & ~IOPL_MASK) | ((unsigned long)level << IOPL_SHIFT);
	t->iopl = (unsigned long)level << IOPL_SHIFT;
	return 0;
}

SYSCALL_ENTRY64(__x64_sys_iopl, do_sys_iopl)
SYSCALL_ENTRY32(__ia32_sys_iopl, do_sys_iopl)
