/* Exception vectors, the C handlers the entry stubs call, and the trap helpers they share. */
#pragma once
#include <quarn/types.h>
#include <asm/ptrace.h>
#include <asm/processor.h>

enum x86_trap {
	X86_TRAP_DE = 0,
	X86_TRAP_DB = 1,
	X86_TRAP_NMI = 2,
	X86_TRAP_BP = 3,
	X86_TRAP_OF = 4,
	X86_TRAP_BR = 5,
	X86_TRAP_UD = 6,
	X86_TRAP_NM = 7,
	X86_TRAP_DF = 8,
	X86_TRAP_OLD_MF = 9,
	X86_TRAP_TS = 10,
	X86_TRAP_NP = 11,
	X86_TRAP_SS = 12,
	X86_TRAP_GP = 13,
	X86_TRAP_PF = 14,
	X86_TRAP_SPURIOUS = 15,
	X86_TRAP_MF = 16,
	X86_TRAP_AC = 17,
	X86_TRAP_MC = 18,
	X86_TRAP_XF = 19,
	X86_TRAP_IRET = 32,
};

/* Signal numbers and codes the traps deliver. */
#define SIGILL_NR  4
#define SIGTRAP_NR 5
#define SIGBUS_NR  7
#define SIGFPE_NR  8
#define SIGKILL_NR 9
#define SIGSEGV_NR 11
#define ILL_ILLOPN 2
#define FPE_INTDIV 1
#define BUS_ADRALN 1
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4

/* The debug-status bits the debug trap keeps. */
#define DR_TRAP0     0x1
#define DR_TRAP_BITS 0xf
#define DR_STEP      0x4000
#define DR6_RESERVED_KEEP 0xf00f /* B0-B3, BD, BS, BT */

#define X86_EFLAGS_TF_BIT 8
#define X86_EFLAGS_TF  (1UL << 8)
#define X86_EFLAGS_DF  (1UL << 10)
#define X86_EFLAGS_NT  (1UL << 14)
#define X86_EFLAGS_RF  (1UL << 16)

extern "C" {
/* Handlers the entry stubs call: frame and hardware error code (0 when there is none). */
void do_divide_error(struct pt_regs *regs, long error_code);
void do_debug(struct pt_regs *regs, long error_code);
void do_nmi(struct pt_regs *regs, long error_code);
void do_int3(struct pt_regs *regs, long error_code);
void do_overflow(struct pt_regs *regs, long error_code);
void do_bounds(struct pt_regs *regs, long error_code);
void do_invalid_op(struct pt_regs *regs, long error_code);
void do_device_not_available(struct pt_regs *regs, long error_code);
void do_double_fault(struct pt_regs *regs, long error_code, unsigned long cr2);
void do_coprocessor_segment_overrun(struct pt_regs *regs, long error_code);
void do_invalid_TSS(struct pt_regs *regs, long error_code);
void do_segment_not_present(struct pt_regs *regs, long error_code);
void do_stack_segment(struct pt_regs *regs, long error_code);
void do_general_protection(struct pt_regs *regs, long error_code);
void do_spurious_interrupt_bug(struct pt_regs *regs, long error_code);
void do_coprocessor_error(struct pt_regs *regs, long error_code);
void do_alignment_check(struct pt_regs *regs, long error_code);
void do_simd_coprocessor_error(struct pt_regs *regs, long error_code);
void do_page_fault(struct pt_regs *regs, unsigned long error_code, unsigned long address);
void do_mce(struct pt_regs *regs, long error_code);

/* An IRET to user mode faulted: the frame the entry code moves to. */
struct bad_iret_stack {
	void *error_entry_ret;
	struct pt_regs regs;
};
struct bad_iret_stack *fixup_bad_iret(struct bad_iret_stack *s);
struct pt_regs *sync_regs(struct pt_regs *eregs);
}

void ist_enter(struct pt_regs *regs);
void ist_exit(struct pt_regs *regs);
void ist_begin_non_atomic(struct pt_regs *regs);
void ist_end_non_atomic(void);

void do_trap(int trapnr, int signr, const char *str, struct pt_regs *regs, long error_code,
	     int sicode, void *addr);
[[noreturn]] void handle_stack_overflow(const char *message, struct pt_regs *regs,
					unsigned long fault_address);

/* The oops entry: print the report and end the context. */
void die(const char *str, struct pt_regs *regs, long err);
int __die(const char *str, struct pt_regs *regs, long err);
unsigned long oops_begin(void);
void oops_end(unsigned long flags, struct pt_regs *regs, int signr);

void trap_init(void);
void cpu_init(void);
void syscall_init(void);

/* The conditional interrupt enable of the handlers: only if the interrupted context had them on. */
static inline void cond_local_irq_enable(struct pt_regs *regs)
{
	if (regs->flags & 0x200UL)
		__asm__ __volatile__("sti" ::: "memory");
}
static inline void cond_local_irq_disable(struct pt_regs *regs)
{
	if (regs->flags & 0x200UL)
		__asm__ __volatile__("cli" ::: "memory");
}
