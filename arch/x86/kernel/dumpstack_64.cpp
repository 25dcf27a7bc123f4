/*
 * Stack identification: which of the CPU's stacks an address lies on (task stack, exception
 * stacks, interrupt stack, entry stack), its bounds, and where the interrupted context's
 * stack pointer is found when the walk leaves it.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <asm/stacktrace.h>
#include <asm/desc.h>
#include <asm/ptrace.h>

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

#define ESTACK_PAGE(stack, first_page)                                                        \
	{ (u32)((first_page) * PAGE_SIZE), (u16)EXCEPTION_STKSZ, (u16)((int)STACK_TYPE_EXCEPTION + (int)(stack)) }

/* Pages of the exception-stack area; zero entries are guard pages (and the unused DB2 slot). */
const struct estack_pages estack_pages[19] = {
	{}, ESTACK_PAGE(ESTACK_DF, 1), ESTACK_PAGE(ESTACK_DF, 1),
	{}, ESTACK_PAGE(ESTACK_NMI, 4), ESTACK_PAGE(ESTACK_NMI, 4),
	{}, {}, {},
	{}, ESTACK_PAGE(ESTACK_DB1, 10), ESTACK_PAGE(ESTACK_DB1, 10),
	{}, ESTACK_PAGE(ESTACK_DB, 13), ESTACK_PAGE(ESTACK_DB, 13),
	{}, ESTACK_PAGE(ESTACK_MCE, 16), ESTACK_PAGE(ESTACK_MCE, 16),
	{},
};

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

static bool in_exception_stack(unsigned long *stack, struct stack_info *info)
{
	struct cea_exception_stacks *area = this_cpu_read(cea_exception_stacks);
	if (!area)
		return false;
	unsigned long begin = (unsigned long)area;
	unsigned long end = begin + sizeof(*area);
	unsigned long s = (unsigned long)stack;
	if (s < begin || s >= end)
		return false;

	const struct estack_pages *ep = &estack_pages[(s - begin) / PAGE_SIZE];
	if (!ep->size)
		return false;
	info->type = (enum stack_type)ep->type;
	info->begin = (unsigned long *)(begin + ep->offs);
	info->end = (unsigned long *)(begin + ep->offs + ep->size);
	/* The exception frame fills the top of the stack; its sp is where the walk continues. */
	struct pt_regs *regs = (struct pt_regs *)info->end - 1;
	info->next_sp = (unsigned long *)regs->sp;
	return true;
}

static bool in_irq_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *end = (unsigned long *)this_cpu_read(hardirq_stack_ptr);
	if (!end)
		return false;
	unsigned long *begin = end - IRQ_STACK_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_IRQ;
	info->begin = begin;
	info->end = end;
	/* The word below the top links back to the interrupted stack. */
	info->next_sp = (unsigned long *)*(end - 1);
	return true;
}

bool in_entry_stack(unsigned long *stack, struct stack_info *info)
{
	unsigned long *end = (unsigned long *)cpu_entry_stack_top(smp_processor_id());
	unsigned long *begin = end - PAGE_SIZE / sizeof(long);
	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_ENTRY;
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

	if (in_task_stack(stack, task, info))
		goto recursion_check;
	if (task != current)
		goto unknown;
	if (in_exception_stack(stack, info) || in_irq_stack(stack, info) ||
	    in_entry_stack(stack, info))
		goto recursion_check;
	goto unknown;

recursion_check:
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
