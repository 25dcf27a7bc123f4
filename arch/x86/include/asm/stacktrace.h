/* Kernel stacks: which stack an address is on, and the register and call-trace dumps. */
#pragma once
#include <quarn/types.h>
#include <quarn/sched.h>
#include <quarn/percpu.h>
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

/*
 * The per-CPU exception-stack area (19 pages): a guard page below each 8 KiB stack and one on
 * top; the second debug stack slot (DB2) is a hole that is never used.
 */
#define EXCEPTION_STKSZ 8192
struct cea_exception_stacks {
	char DF_stack_guard[PAGE_SIZE];
	char DF_stack[EXCEPTION_STKSZ];
	char NMI_stack_guard[PAGE_SIZE];
	char NMI_stack[EXCEPTION_STKSZ];
	char DB2_stack_guard[PAGE_SIZE];
	char DB2_stack[EXCEPTION_STKSZ];
	char DB1_stack_guard[PAGE_SIZE];
	char DB1_stack[EXCEPTION_STKSZ];
	char DB_stack_guard[PAGE_SIZE];
	char DB_stack[EXCEPTION_STKSZ];
	char MCE_stack_guard[PAGE_SIZE];
	char MCE_stack[EXCEPTION_STKSZ];
	char IST_top_guard[PAGE_SIZE];
} __aligned(PAGE_SIZE);
static_assert(sizeof(struct cea_exception_stacks) == 19 * PAGE_SIZE, "exception-stack area");

/* Stack tops within the area, as the interrupt-stack table holds them. */
#define CEA_ESTACK_TOP_DF  0x3000UL
#define CEA_ESTACK_TOP_NMI 0x6000UL
#define CEA_ESTACK_TOP_DB1 0xc000UL
#define CEA_ESTACK_TOP_DB  0xf000UL
#define CEA_ESTACK_TOP_MCE 0x12000UL
static_assert(CEA_ESTACK_TOP_DF == __builtin_offsetof(struct cea_exception_stacks, NMI_stack_guard));
static_assert(CEA_ESTACK_TOP_NMI == __builtin_offsetof(struct cea_exception_stacks, DB2_stack_guard));
static_assert(CEA_ESTACK_TOP_DB1 == __builtin_offsetof(struct cea_exception_stacks, DB_stack_guard));
static_assert(CEA_ESTACK_TOP_DB == __builtin_offsetof(struct cea_exception_stacks, MCE_stack_guard));
static_assert(CEA_ESTACK_TOP_MCE == __builtin_offsetof(struct cea_exception_stacks, IST_top_guard));

enum exception_stack_ordering {
	ESTACK_DF,
	ESTACK_NMI,
	ESTACK_DB2,
	ESTACK_DB1,
	ESTACK_DB,
	ESTACK_MCE,
	N_EXCEPTION_STACKS,
};

/* One entry per page of the area: the stack the page belongs to (size 0: a guard page). */
struct estack_pages {
	u32 offs;
	u16 size;
	u16 type;
};
extern const struct estack_pages estack_pages[19];

DECLARE_PER_CPU(struct cea_exception_stacks *, cea_exception_stacks);
DECLARE_PER_CPU(char *, hardirq_stack_ptr);
DECLARE_PER_CPU(int, irq_count);
#define IRQ_STACK_SIZE (16 * 1024)

bool in_task_stack(unsigned long *stack, struct task_struct *task, struct stack_info *info);
bool in_entry_stack(unsigned long *stack, struct stack_info *info);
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
