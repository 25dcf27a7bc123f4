/*
 * The trap sites of BUG and WARN: recognising the trap instruction and stepping over a
 * reported warning. A BUG site is reported and then ends in the invalid-opcode oops.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <asm/bug.h>
#include <asm/extable.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/syscall.h>

static constexpr u16 INSN_UD0 = 0xff0f;

/* A kernel address holding UD0 or UD2 (user addresses never are trap sites). */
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

/* An invalid opcode in kernel mode at a warning site: reported and stepped over. */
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
