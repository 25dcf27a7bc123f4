/* Kernel stacks: which stack an address is on, and the register and call-trace dumps. */
#pragma once
#include <quarn/types.h>
#include <quarn/sched.h>
#include <asm/ptrace.h>
#include <asm/page_types.h>

enum stack_type {
	STACK_TYPE_UNKNOWN = 0,
	STACK_TYPE_TASK = 1,
	STACK_TYPE_IRQ = 2,
	STACK_TYPE_SOFTIRQ = 3,
	STACK_TYPE_ENTRY = 4,
	STACK_TYPE_EXCEPTION = 5,
	STACK_TYPE_EXCEPTION_LAST = STACK_TYPE_EXCEPTION + 5,
};

/* One stack's bounds [begin, end) and where the interrupted context's stack pointer is found. */
struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};

static inline bool on_stack(const struct stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin, *end = info->end;
	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end &&
	       (const char *)addr + len > addr && (const char *)addr + len <= end;
}

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
int get_stack_info(unsigned long *stack, struct task_struct *task, struct stack_info *info,
		   unsigned long *visit_mask);
const char *stack_type_name(enum stack_type type);

/* The register frame every task keeps at the top of its stack. */
static inline struct pt_regs *task_pt_regs(struct task_struct *task)
{
	return (struct pt_regs *)((unsigned long)task->stack + THREAD_SIZE) - 1;
}

static __always_inline unsigned long *current_stack_pointer_addr(void)
{
	unsigned long sp;
	__asm__ __volatile__("mov %%rsp, %0" : "=r"(sp));
	return (unsigned long *)sp;
}

enum show_regs_mode {
	SHOW_REGS_SHORT = 0, /* the general registers only */
	SHOW_REGS_USER = 1,  /* and the segment bases */
	SHOW_REGS_ALL = 2,   /* and the control registers */
};

void __show_regs(struct pt_regs *regs, enum show_regs_mode mode);
void show_regs(struct pt_regs *regs);
void show_ip(struct pt_regs *regs, const char *loglvl);
void show_opcodes(struct pt_regs *regs, const char *loglvl);
void show_iret_regs(struct pt_regs *regs);
void show_stack(struct task_struct *task, unsigned long *sp);
void show_stack_regs(struct pt_regs *regs);
void show_trace_log_lvl(struct task_struct *task, struct pt_regs *regs, unsigned long *stack,
			const char *log_lvl);
