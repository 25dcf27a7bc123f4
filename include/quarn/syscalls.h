/*
 * System-call handlers. Each entry point takes the saved register frame and reads its
 * arguments from it: di, si, dx, r10, r8, r9 for the 64-bit ABI, bx, cx, dx, si, di, bp for
 * the 32-bit one. Entry points are C names (the tables in arch/x86/entry name them).
 */
#pragma once
#include <quarn/types.h>
#include <asm/ptrace.h>

/* The handler of every unused slot: -ENOSYS. */
long sys_ni_syscall(void);

/* Arguments of a 64-bit call, in order. */
static inline unsigned long syscall_arg64(const struct pt_regs *regs, unsigned int i)
{
	switch (i) {
	case 0: return regs->di;
	case 1: return regs->si;
	case 2: return regs->dx;
	case 3: return regs->r10;
	case 4: return regs->r8;
	default: return regs->r9;
	}
}

/* Arguments of a 32-bit call, in order (the upper halves are not part of the ABI). */
static inline u32 syscall_arg32(const struct pt_regs *regs, unsigned int i)
{
	switch (i) {
	case 0: return (u32)regs->bx;
	case 1: return (u32)regs->cx;
	case 2: return (u32)regs->dx;
	case 3: return (u32)regs->si;
	case 4: return (u32)regs->di;
	default: return (u32)regs->bp;
	}
}
