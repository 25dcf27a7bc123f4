/*
 * The x86 stack walkers behind the generic stack-trace layer: kernel frames through the
 * frame-pointer unwinder (the one the oops path uses), user frames through the chain of saved
 * frame pointers on the user stack.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/stacktrace.h>
#include <quarn/uaccess.h>
#include <asm/unwind.h>
#include <asm/stacktrace.h>
#include <asm/pgtable_64_types.h>
#include <asm/fpu/internal.h>

void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, struct task_struct *task,
		     struct pt_regs *regs)
{
	struct unwind_state state;

	if (regs && !consume_entry(cookie, regs->ip, false))
		return;
	/* For the current task the walk starts at this function's frame, which is not reported. */
	for (unwind_start(&state, task, regs, nullptr); !unwind_done(&state); unwind_next_frame(&state)) {
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr || !consume_entry(cookie, addr, false))
			break;
	}
}

int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie,
			     struct task_struct *task)
{
	struct unwind_state state;

	for (unwind_start(&state, task, nullptr, nullptr); !unwind_done(&state) && !unwind_error(&state);
	     unwind_next_frame(&state)) {
		struct pt_regs *regs = unwind_get_entry_regs(&state, nullptr);
		if (regs) {
			/* The task's own frame from user mode ends the walk well. */
			if (user_mode(regs))
				return 0;
			/* An interrupt or exception in kernel mode: frame pointers may be half set up. */
			return -EINVAL;
		}
		unsigned long addr = unwind_get_return_address(&state);
		if (!addr)
			return -EINVAL;
		if (!consume_entry(cookie, addr, true))
			return -EINVAL;
	}
	if (unwind_error(&state))
		return -EINVAL;
	return 0;
}

/* One frame of the user stack as the frame-pointer convention lays it out. */
struct stack_frame_user {
	unsigned long next_fp;
	unsigned long ret_addr;
};

void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie,
			  const struct pt_regs *regs)
{
	unsigned long fp = regs->bp;

	if (!consume_entry(cookie, regs->ip, false))
		return;
	for (;;) {
		struct stack_frame_user frame;
		unsigned long end;

		/* The frame must lie wholly below the user limit (only 64-bit tasks exist). */
		if (__builtin_add_overflow(fp, sizeof(frame), &end) || end > TASK_SIZE_MAX)
			break;
		/* A frame pointer below the stack pointer would loop or read stale data. */
		if (fp < regs->sp)
			break;
		pagefault_disable();
		unsigned long left = copy_from_user(&frame, user_ptr<const struct stack_frame_user>(fp), sizeof(frame));
		pagefault_enable();
		if (left)
			break;
		if (!frame.ret_addr || !consume_entry(cookie, frame.ret_addr, false))
			break;
		fp = frame.next_fp;
	}
}
