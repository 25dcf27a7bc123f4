/*
 * Single-stepping a tracee: the trap flag in its saved user flags, with thread flags that
 * record whether the kernel or the program set it, so that stepping removes only what it
 * added. Called on a tracee frozen by the ptrace core (or on the current task).
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/mm.h>
#include <quarn/ptrace.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/stacktrace.h>

/* 64-bit code runs with a zero-based flat segment: the saved ip is the linear address. */
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	(void)child;
	/* An LDT code segment would need its base; no LDT is ever installed for a task. */
	if (regs->cs & 4)
		return ~0UL;
	return regs->ip;
}

/* Whether the instruction at the tracee's ip loads the flags itself (POPF or IRET). */
static bool is_setting_trap_flag(struct task_struct *child, struct pt_regs *regs)
{
	unsigned char opcode[15];
	unsigned long addr = convert_ip_to_linear(child, regs);
	int copied = access_process_vm(child, addr, opcode, sizeof(opcode), FOLL_FORCE);

	for (int i = 0; i < copied; i++) {
		switch (opcode[i]) {
		case 0x9d: /* popf */
		case 0xcf: /* iret */
			return true;
		case 0x66: case 0x67: /* operand and address size */
		case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: /* segments */
		case 0xf0: case 0xf2: case 0xf3: /* lock and repeat */
			continue;
		case 0x40 ... 0x4f: /* REX in 64-bit code, inc/dec otherwise */
			if (regs->cs != __USER_CS)
				return false;
			continue;
		default:
			return false;
		}
	}
	return false;
}

/* Returns true when the kernel owns the trap flag it set. */
static bool enable_single_step(struct task_struct *child)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long oflags;

	/* A step into a system call may have left TF clear: set it again. */
	if (test_tsk_thread_flag(child, TFLAG_SINGLE_STEP))
		regs->flags |= X86_EFLAGS_TF;

	set_tsk_thread_flag(child, TFLAG_SINGLE_STEP);
	oflags = regs->flags;
	regs->flags |= X86_EFLAGS_TF;

	if (is_setting_trap_flag(child, regs)) {
		clear_tsk_thread_flag(child, TFLAG_FORCED_TF);
		return false;
	}
	if (oflags & X86_EFLAGS_TF)
		return test_tsk_thread_flag(child, TFLAG_FORCED_TF);
	set_tsk_thread_flag(child, TFLAG_FORCED_TF);
	return true;
}

void user_enable_single_step(struct task_struct *child)
{
	enable_single_step(child);
}

void user_disable_single_step(struct task_struct *child)
{
	clear_tsk_thread_flag(child, TFLAG_BLOCK_STEP);
	clear_tsk_thread_flag(child, TFLAG_SINGLE_STEP);
	if (test_and_clear_tsk_thread_flag(child, TFLAG_FORCED_TF))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}
