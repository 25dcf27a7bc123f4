/*
 * The frame-pointer unwinder. Every kernel function keeps its caller's frame pointer and the
 * return address in a two-word frame; the walk follows that chain, moving only upwards and only
 * within stacks whose bounds are known, so a corrupted pointer ends the walk instead of faulting.
 */
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/extable.h>
#include <asm/unwind.h>
#include <asm/stacktrace.h>

static constexpr size_t FRAME_HEADER_WORDS = 2; /* saved frame pointer, return address */

unsigned long *unwind_get_return_address_ptr(struct unwind_state *state)
{
	if (unwind_done(state))
		return nullptr;
	return state->regs ? &state->regs->ip : state->bp + 1;
}

unsigned long unwind_get_return_address(struct unwind_state *state)
{
	if (unwind_done(state))
		return 0;
	return __kernel_text_address(state->ip) ? state->ip : 0;
}

/* The frame that the task's entry code built just below its register frame. */
static bool is_last_task_frame(struct unwind_state *state)
{
	unsigned long *last_bp = (unsigned long *)task_pt_regs(state->task) - FRAME_HEADER_WORDS;
	return state->bp == last_bp;
}

/* Frame pointers with bit 0 set encode an exception frame saved by the entry code. */
static struct pt_regs *decode_frame_pointer(unsigned long *bp)
{
	unsigned long regs = (unsigned long)bp;
	if (!(regs & 0x1))
		return nullptr;
	return (struct pt_regs *)(regs & ~0x1UL);
}

static bool update_stack_state(struct unwind_state *state, unsigned long *next_bp)
{
	struct stack_info *info = &state->stack_info;
	enum stack_type prev_type = info->type;
	unsigned long *frame, *prev_frame_end;
	size_t len;

	if (state->regs)
		prev_frame_end = (unsigned long *)(state->regs + 1);
	else
		prev_frame_end = state->bp + FRAME_HEADER_WORDS;

	struct pt_regs *regs = (unsigned long)next_bp != 1 ? decode_frame_pointer(next_bp) : nullptr;
	if (regs) {
		frame = (unsigned long *)regs;
		len = sizeof(*regs);
		state->got_irq = true;
	} else {
		frame = next_bp;
		len = FRAME_HEADER_WORDS * sizeof(long);
	}

	/* Leave for the next stack while the frame is not wholly on this one. */
	while (!on_stack(info, frame, len))
		if (get_stack_info(info->next_sp, state->task, info, &state->stack_mask))
			return false;

	/* Frames only move up within one stack. */
	if (state->orig_sp && info->type == prev_type && frame < prev_frame_end)
		return false;

	if (regs) {
		state->regs = regs;
		state->bp = nullptr;
	} else {
		state->bp = next_bp;
		state->regs = nullptr;
	}

	if (state->regs && user_mode(state->regs))
		state->ip = 0;
	else
		state->ip = READ_ONCE(*unwind_get_return_address_ptr(state));

	if (!state->orig_sp)
		state->orig_sp = frame;
	return true;
}

static void unwind_dump(struct unwind_state *state)
{
	static bool dumped_before;
	if (dumped_before)
		return;
	dumped_before = true;

	printk_deferred(KERN_WARNING "unwind stack type:%d next_sp:%p mask:0x%lx graph_idx:%d\n",
			state->stack_info.type, state->stack_info.next_sp, state->stack_mask,
			state->graph_idx);

	unsigned long visit_mask = 0;
	struct stack_info info;
	for (unsigned long *sp = PTR_ALIGN(state->orig_sp, sizeof(long)); sp;
	     sp = PTR_ALIGN(info.next_sp, sizeof(long))) {
		if (get_stack_info(sp, state->task, &info, &visit_mask))
			break;
		bool zero = false;
		for (; sp < info.end; sp++) {
			unsigned long word = READ_ONCE(*sp);
			if (!word) {
				if (!zero)
					printk_deferred(KERN_WARNING "%p: %0*x ...\n", sp,
							(int)(2 * sizeof(long)), 0);
				zero = true;
				continue;
			}
			zero = false;
			printk_deferred(KERN_WARNING "%p: %0*lx (%pB)\n", sp, (int)(2 * sizeof(long)), word,
					(void *)word);
		}
	}
}

bool unwind_next_frame(struct unwind_state *state)
{
	if (unwind_done(state))
		return false;

	/* The walk ends at a frame from user mode. */
	if (state->regs && user_mode(state->regs))
		goto the_end;

	if (is_last_task_frame(state)) {
		struct pt_regs *regs = task_pt_regs(state->task);
		/* Kernel threads (and the boot task) have no user frame above this one. */
		if (!user_mode(regs))
			goto the_end;
		state->regs = regs;
		state->bp = nullptr;
		state->ip = 0;
		return true;
	}

	{
		unsigned long *next_bp;
		if (state->next_bp) {
			next_bp = state->next_bp;
			state->next_bp = nullptr;
		} else if (state->regs) {
			next_bp = (unsigned long *)state->regs->bp;
		} else {
			next_bp = (unsigned long *)READ_ONCE(*state->bp);
		}
		if (update_stack_state(state, next_bp))
			return true;

		state->error = true;
		/* Another task's stack may be changing under the walk: stop silently. */
		if (state->task != current)
			goto the_end;

		static bool warned;
		if (!warned) {
			warned = true;
			if (state->regs)
				printk_deferred(KERN_WARNING
						"WARNING: kernel stack regs at %p in %s:%d has bad 'bp' value %p\n",
						state->regs, state->task->comm, state->task->pid, next_bp);
			else
				printk_deferred(KERN_WARNING
						"WARNING: kernel stack frame pointer at %p in %s:%d has bad value %p\n",
						state->bp, state->task->comm, state->task->pid, next_bp);
			unwind_dump(state);
		}
	}
the_end:
	state->stack_info.type = STACK_TYPE_UNKNOWN;
	return false;
}

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame)
{
	memset(state, 0, sizeof(*state));
	state->task = task ? task : current;
	state->got_irq = regs != nullptr;

	/* Nothing to walk for a frame from user mode. */
	if (regs && user_mode(regs)) {
		state->stack_info.type = STACK_TYPE_UNKNOWN;
		return;
	}

	unsigned long *bp;
	if (regs)
		bp = (unsigned long *)regs->bp;
	else if (state->task == current)
		bp = (unsigned long *)__builtin_frame_address(0);
	else
		/* The saved frame-pointer slot of the switch frame, followed by the resume address. */
		bp = &((struct inactive_task_frame *)state->task->thread.sp)->bp;

	/*
	 * A call through a null pointer faults at ip 0 before the callee built a frame: read the
	 * return address the bad call pushed as this frame's, and continue with the caller's frame.
	 */
	if (regs && regs->ip == 0 && (unsigned long *)regs->sp >= first_frame) {
		state->next_bp = bp;
		bp = (unsigned long *)regs->sp - 1;
	}

	get_stack_info(bp, state->task, &state->stack_info, &state->stack_mask);
	update_stack_state(state, bp);

	/* Skip the frames below the one the caller asked to start with. */
	while (!unwind_done(state) &&
	       (!on_stack(&state->stack_info, first_frame, sizeof(long)) ||
		(!state->next_bp && state->bp < first_frame)))
		unwind_next_frame(state);
}
