/*
 * Hardware breakpoints of user tasks: the debug address registers DR0-DR3 as breakpoint
 * events, armed while their task runs. Tracers create them through the debug-register slots
 * of the user area.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/err.h>

struct task_struct;
struct pt_regs;
struct perf_event;
struct thread_struct;

/* Generic breakpoint types and lengths. */
enum {
	HW_BREAKPOINT_EMPTY = 0,
	HW_BREAKPOINT_R = 1,
	HW_BREAKPOINT_W = 2,
	HW_BREAKPOINT_RW = 3,
	HW_BREAKPOINT_X = 4,
};
enum {
	HW_BREAKPOINT_LEN_1 = 1,
	HW_BREAKPOINT_LEN_2 = 2,
	HW_BREAKPOINT_LEN_4 = 4,
	HW_BREAKPOINT_LEN_8 = 8,
};

/* x86 length and type codes: their low four bits are a register's DR7 control field. */
#define X86_BREAKPOINT_LEN_1 0x40
#define X86_BREAKPOINT_LEN_2 0x44
#define X86_BREAKPOINT_LEN_4 0x4c
#define X86_BREAKPOINT_LEN_8 0x48
#define X86_BREAKPOINT_EXECUTE 0x80
#define X86_BREAKPOINT_WRITE   0x81
#define X86_BREAKPOINT_RW      0x83

#define PERF_TYPE_BREAKPOINT 5

/* The attributes of a breakpoint event that this layer looks at. */
struct perf_event_attr {
	u32 type;
	u32 size;
	u64 sample_period;
	u64 bp_addr;
	u64 bp_len;
	u32 bp_type;
	unsigned int disabled : 1;
	unsigned int pinned : 1;
	unsigned int exclude_kernel : 1;
};

struct arch_hw_breakpoint {
	unsigned long address;
	unsigned long mask;
	u8 len;
	u8 type;
};

typedef void (*perf_overflow_handler_t)(struct perf_event *bp, void *data, struct pt_regs *regs);

/* A breakpoint event bound to one task. */
struct perf_event {
	struct perf_event_attr attr;
	struct arch_hw_breakpoint hw;
	perf_overflow_handler_t overflow_handler;
	struct task_struct *target;
};

static inline void hw_breakpoint_init(struct perf_event_attr *attr)
{
	__builtin_memset(attr, 0, sizeof(*attr));
	attr->type = PERF_TYPE_BREAKPOINT;
	attr->size = 112;
	attr->pinned = 1;
	attr->sample_period = 1;
}

static inline struct arch_hw_breakpoint *counter_arch_bp(struct perf_event *bp) { return &bp->hw; }

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type);
int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type);
int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type);

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
					       void *context, struct task_struct *tsk);
int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr);
void unregister_hw_breakpoint(struct perf_event *bp);

/* Exit and exec: drop the task's tracer breakpoints and its debug-register view. */
void flush_ptrace_hw_breakpoint(struct task_struct *tsk);
/* Context switch (interrupts off): arm next's breakpoints on this CPU, disarm prev's. */
void switch_hw_breakpoints(struct task_struct *prev, struct task_struct *next);
