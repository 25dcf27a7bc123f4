/*
 * The invalid-opcode trap of BUG and WARN sites: recognising the trap instruction, stepping over
 * a reported warning, and ending the context after a BUG.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/panic.h>
#include <quarn/sched.h>
#include <asm/bug.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>

static constexpr int X86_TRAP_UD = 6;
static constexpr int SIGSEGV_NR = 11;
static constexpr unsigned long TASK_SIZE_MAX = 0x7ffffffff000UL;
static constexpr u16 INSN_UD0 = 0xff0f;

int is_valid_bugaddr(unsigned long addr)
{
	if (addr < TASK_SIZE_MAX)
		return 0;
	u8 lo, hi;
	if (!get_kernel_nofault_u8(addr, &lo) || !get_kernel_nofault_u8(addr + 1, &hi))
		return 0;
	u16 insn = (u16)(lo | (hi << 8));
	return insn == INSN_UD2 || insn == INSN_UD0;
}

int fixup_bug(struct pt_regs *regs, int trapnr)
{
	if (trapnr != X86_TRAP_UD || user_mode(regs))
		return 0;
	if (report_bug(regs->ip, regs) == BUG_TRAP_TYPE_WARN) {
		regs->ip += LEN_OF_BUG_INSN;
		return 1;
	}
	return 0;
}

void bug_trap_fatal(struct pt_regs *regs)
{
	oops_enter();
	bust_spinlocks(1);
	console_verbose();
	show_regs(regs);
	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	oops_exit();

	if (panic_on_oops)
		panic("Fatal exception");
	/* No task can be ended yet: every context is the idle task or process 1. */
	if (current->pid == 0)
		panic("Attempted to kill the idle task!");
	panic("Attempted to kill init! exitcode=0x%08x", SIGSEGV_NR);
}
