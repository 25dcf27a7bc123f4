/*
 * Stack identification: which of the CPU's stacks an address lies on. Only task stacks exist
 * so far; the interrupt, exception and entry stacks join when the CPU sets them up.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <asm/stacktrace.h>

static const char *const exception_stack_names[] = { "#DF", "NMI", "#DB2", "#DB1", "#DB", "#MC" };

const char *stack_type_name(enum stack_type type)
{
	if (type == STACK_TYPE_IRQ)
		return "IRQ";
	if (type == STACK_TYPE_ENTRY)
		return "ENTRY_TRAMPOLINE";
	if (type >= STACK_TYPE_EXCEPTION && type <= STACK_TYPE_EXCEPTION_LAST)
		return exception_stack_names[type - STACK_TYPE_EXCEPTION];
	return nullptr;
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info)
{
	unsigned long *begin = (unsigned long *)task->stack;
	unsigned long *end = (unsigned long *)((unsigned long)task->stack + THREAD_SIZE);
	if (!begin || stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack)
		goto unknown;
	task = task ? task : current;
	if (!in_task_stack(stack, task, info))
		goto unknown;

	/* A chain that comes back to a stack it already left is corrupt: stop it. */
	if (visit_mask) {
		if (*visit_mask & (1UL << info->type)) {
			static bool warned;
			if (!warned) {
				warned = true;
				printk_deferred(KERN_WARNING "WARNING: stack recursion on stack type %d\n",
						info->type);
			}
			goto unknown;
		}
		*visit_mask |= 1UL << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}
