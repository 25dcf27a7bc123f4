/* System-call tables and dispatchers of the x86-64, x32 and 32-bit compatibility doors. */
#pragma once
#include <quarn/types.h>
#include <asm/ptrace.h>

typedef long (*sys_call_ptr_t)(const struct pt_regs *regs);

#define __NR_syscall_max        435
#define NR_syscalls             436   /* 64-bit table slots */
#define IA32_NR_syscalls        436   /* 32-bit compatibility table slots */
#define X32_NR_syscalls         548   /* x32 table slots */
#define __X32_SYSCALL_BIT       0x40000000UL

extern "C" {
extern const sys_call_ptr_t sys_call_table[NR_syscalls];
extern const sys_call_ptr_t x32_sys_call_table[X32_NR_syscalls];
extern const sys_call_ptr_t ia32_sys_call_table[IA32_NR_syscalls];

void do_syscall_64(unsigned long nr, struct pt_regs *regs);
void do_int80_syscall_32(struct pt_regs *regs);
bool do_fast_syscall_32(struct pt_regs *regs);
void syscall_return_slowpath(struct pt_regs *regs);
void prepare_exit_to_usermode(struct pt_regs *regs);
}

long syscall_trace_enter(struct pt_regs *regs);
void syscall_slow_exit_work(struct pt_regs *regs, u32 cached_flags);
void exit_to_usermode_loop(struct pt_regs *regs, u32 cached_flags);

/*
 * An index below `size`, or 0 for any other value, computed without a branch so that a
 * mispredicted bounds check cannot read past a table.
 */
static __always_inline unsigned long array_index_nospec(unsigned long index, unsigned long size)
{
	unsigned long mask;
	/* mask = all ones when index < size, else 0 (carry of the compare). */
	__asm__("cmp %2, %1; sbb %0, %0" : "=r"(mask) : "r"(index), "r"(size) : "cc");
	return index & mask;
}

/* Thread-flag bits of the entry and exit work. */
#define TFLAG_SYSCALL_TRACE       0
#define TFLAG_NOTIFY_RESUME       1
#define TFLAG_SIGNAL_PENDING      2
#define TFLAG_NEED_RESCHED        3
#define TFLAG_SINGLE_STEP         4
#define TFLAG_SYSCALL_EMULATION   6
#define TFLAG_SYSCALL_AUDIT       7
#define TFLAG_SECCOMP             8
#define TFLAG_USER_RETURN_NOTIFY  11
#define TFLAG_UPROBE              12
#define TFLAG_PATCH_PENDING       13
#define TFLAG_NEED_FPU_LOAD       14
#define TFLAG_SLOWPATH_ENTRY      19
#define TFLAG_FORCED_TF           24
#define TFLAG_BLOCK_STEP          25
#define TFLAG_SYSCALL_TRACEPOINT  28
#define TFLAG_ADDR_LIMIT_CHECK    31

#define _TFLAG(b) (1UL << (b))
#define TFLAG_WORK_SYSCALL_ENTRY                                                          \
	(_TFLAG(TFLAG_SYSCALL_TRACE) | _TFLAG(TFLAG_SYSCALL_EMULATION) |                      \
	 _TFLAG(TFLAG_SYSCALL_AUDIT) | _TFLAG(TFLAG_SECCOMP) | _TFLAG(TFLAG_SLOWPATH_ENTRY) | \
	 _TFLAG(TFLAG_SYSCALL_TRACEPOINT))
#define TFLAG_WORK_SYSCALL_EXIT                                                     \
	(_TFLAG(TFLAG_SYSCALL_TRACE) | _TFLAG(TFLAG_SINGLE_STEP) |                      \
	 _TFLAG(TFLAG_SYSCALL_AUDIT) | _TFLAG(TFLAG_SYSCALL_TRACEPOINT))
#define TFLAG_EXIT_TO_USERMODE_LOOP                                                      \
	(_TFLAG(TFLAG_NOTIFY_RESUME) | _TFLAG(TFLAG_SIGNAL_PENDING) |                        \
	 _TFLAG(TFLAG_NEED_RESCHED) | _TFLAG(TFLAG_USER_RETURN_NOTIFY) |                     \
	 _TFLAG(TFLAG_UPROBE) | _TFLAG(TFLAG_PATCH_PENDING))
static_assert(TFLAG_WORK_SYSCALL_ENTRY == 0x100801c1UL, "entry-work mask");
static_assert(TFLAG_WORK_SYSCALL_EXIT == 0x10000091UL, "exit-work mask");
static_assert(TFLAG_EXIT_TO_USERMODE_LOOP == 0x380eUL, "exit-loop mask");

#define TSTATUS_COMPAT     0x2 /* the system call in progress is a 32-bit one */
#define TSTATUS_REGS_POKED 0x4
#define AUDIT_ARCH_X86_64  0xC000003EU
#define AUDIT_ARCH_I386    0x40000003U
#define TASK_SIZE_MAX      0x7ffffffff000UL

/* The thread-information words of a task (flags and status). */
struct thread_info_words {
	unsigned long flags;
	u32 status;
};
struct task_struct;
struct thread_info_words *task_thread_words(struct task_struct *task);

/* The current system call entered through the 32-bit door (int 0x80, sysenter, 32-bit syscall). */
bool in_ia32_syscall(void);
/* The current system call came through the x32 table (call number with the x32 bit). */
bool in_x32_syscall(void);
/* Either: a call whose pointers and longs are 32 bits wide. */
static inline bool in_compat_syscall(void)
{
	return in_ia32_syscall() || in_x32_syscall();
}
