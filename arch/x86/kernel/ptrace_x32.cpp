/*
 * The x86 requests of an x32 tracer. Its tracees are seen in the 64-bit register image (an
 * x32 program runs with the 64-bit registers), but every address and value it passes is a
 * 32-bit one: single registers are read as 4 bytes, and only from cs on.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/ptrace.h>
#include <quarn/compat_ptrace.h>
#include <quarn/elf.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <uapi/quarn/ptrace.h>

#define X32_USER_REGS_SIZE sizeof(struct user_regs_struct)

/* The user-area offsets an x32 tracer may name: 8-byte aligned, from cs to the end. */
static bool x32_user_offset_ok(u32 addr)
{
	return !(addr & 7) && addr < PTRACE_USER_SIZE && addr >= offsetof(struct user_regs_struct, cs);
}

long x32_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data)
{
	user_ptr<void> datap((unsigned long)data);

	switch (request) {
	case PTRACE_PEEKUSR: {
		u32 val = 0;
		if (!x32_user_offset_ok(addr))
			return -EIO;
		if (addr < X32_USER_REGS_SIZE)
			val = (u32)getreg(child, addr);
		else if (addr >= PTRACE_USER_DEBUGREG && addr <= PTRACE_USER_DEBUGREG + 7 * 8)
			val = (u32)ptrace_get_debugreg(child, (int)((addr - PTRACE_USER_DEBUGREG) / 8));
		return put_user(val, user_ptr<u32>(datap.addr())) ? -EFAULT : 0;
	}
	case PTRACE_POKEUSR:
		if (!x32_user_offset_ok(addr))
			return -EIO;
		if (addr < X32_USER_REGS_SIZE)
			return putreg(child, addr, (unsigned long)data);
		if (addr >= PTRACE_USER_DEBUGREG && addr <= PTRACE_USER_DEBUGREG + 7 * 8)
			return ptrace_set_debugreg(child, (int)((addr - PTRACE_USER_DEBUGREG) / 8), (unsigned long)data);
		return -EIO;
	case PTRACE_GETREGS:
		return ptrace_copy_regs(child, NT_PRSTATUS, false, X32_USER_REGS_SIZE, datap);
	case PTRACE_SETREGS:
		return ptrace_copy_regs(child, NT_PRSTATUS, true, X32_USER_REGS_SIZE, datap);
	case PTRACE_GETFPREGS:
		return ptrace_copy_regs(child, NT_PRFPREG, false, 512, datap);
	case PTRACE_SETFPREGS:
		return ptrace_copy_regs(child, NT_PRFPREG, true, 512, datap);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}
