/*
 * Which system call a task is in, with its arguments, read from the user registers saved at
 * the top of the task's kernel stack.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/syscall_info.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/stacktrace.h>

/* A system call that entered through the 32-bit compatibility door. */
static bool in_compat_syscall_regs(const struct pt_regs *regs)
{
	return regs->cs == __USER32_CS;
}

static int collect_syscall_pinned(struct task_struct *target, struct syscall_info *info)
{
	struct pt_regs *regs = task_pt_regs(target);
	if (!regs)
		return -EAGAIN;

	info->sp = regs->sp;
	info->data.instruction_pointer = regs->ip;
	info->data.nr = (int)regs->orig_ax;
	if (info->data.nr == -1) {
		memset(info->data.args, 0, sizeof(info->data.args));
		return 0;
	}
	u64 *a = info->data.args;
	if (in_compat_syscall_regs(regs)) {
		a[0] = (u32)regs->bx; a[1] = (u32)regs->cx; a[2] = (u32)regs->dx;
		a[3] = (u32)regs->si; a[4] = (u32)regs->di; a[5] = (u32)regs->bp;
	} else {
		a[0] = regs->di; a[1] = regs->si; a[2] = regs->dx;
		a[3] = regs->r10; a[4] = regs->r8; a[5] = regs->r9;
	}
	return 0;
}

int collect_syscall(struct task_struct *target, struct syscall_info *info)
{
	/* The stack is pinned while the frame is read: an exiting task may release it meanwhile. */
	if (!try_get_task_stack(target)) {
		/* Already gone: the task is in no system call. */
		memset(info, 0, sizeof(*info));
		info->data.nr = -1;
		return 0;
	}
	int ret = collect_syscall_pinned(target, info);
	put_task_stack(target);
	return ret;
}

int task_current_syscall(struct task_struct *target, struct syscall_info *info)
{
	if (target == current)
		return collect_syscall(target, info);

	long state = target->state;
	if (!state)
		return -EAGAIN; /* running */
	unsigned long ncsw = wait_task_inactive(target, state);
	if (!ncsw)
		return -EAGAIN;
	if (collect_syscall(target, info))
		return -EAGAIN;
	/* The sample is good only if the task did not run while it was taken. */
	if (wait_task_inactive(target, state) != ncsw)
		return -EAGAIN;
	return 0;
}
