/* The frame-pointer unwinder: walks the chain of saved frame pointers across kernel stacks. */
#pragma once
#include <quarn/types.h>
#include <asm/stacktrace.h>

struct unwind_state {
	struct stack_info stack_info;
	unsigned long stack_mask; /* one bit per stack type already visited */
	struct task_struct *task;
	int graph_idx;
	bool error;
	bool got_irq;             /* an exception frame was crossed */
	unsigned long *bp, *orig_sp, ip;
	unsigned long *next_bp;   /* forced next frame after a call through a null pointer */
	struct pt_regs *regs;     /* the exception frame the walk stands on, if any */
};

void __unwind_start(struct unwind_state *state, struct task_struct *task, struct pt_regs *regs,
		    unsigned long *first_frame);
bool unwind_next_frame(struct unwind_state *state);
unsigned long unwind_get_return_address(struct unwind_state *state);
unsigned long *unwind_get_return_address_ptr(struct unwind_state *state);

static inline bool unwind_done(const struct unwind_state *state)
{
	return state->stack_info.type == STACK_TYPE_UNKNOWN;
}

static inline bool unwind_error(const struct unwind_state *state)
{
	return state->error;
}

static inline void unwind_start(struct unwind_state *state, struct task_struct *task,
				struct pt_regs *regs, unsigned long *first_frame)
{
	if (!first_frame) {
		if (regs)
			first_frame = (unsigned long *)regs->sp;
		else if (!task || task == current)
			first_frame = current_stack_pointer_addr();
		else
			first_frame = (unsigned long *)task->thread.sp;
	}
	__unwind_start(state, task, regs, first_frame);
}

/* The exception frame the walk stands on, when the whole frame is readable. */
static inline struct pt_regs *unwind_get_entry_regs(struct unwind_state *state, bool *partial)
{
	if (unwind_done(state))
		return nullptr;
	if (partial)
		*partial = false;
	return state->regs;
}
