/*
 * Tracing by 32-bit tracers: the 68-byte 32-bit register image (user_regs_struct32), the
 * 284-byte user area with the debug registers at 252, the 32-bit request table and the
 * register sets of the 32-bit view.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/uaccess.h>
#include <quarn/ptrace.h>
#include <quarn/compat_ptrace.h>
#include <asm/ptrace.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>
#include <asm/fpu/regset.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/xstate.h>
#include <uapi/quarn/elf.h>
#include <uapi/quarn/ptrace.h>

/* Byte offsets of the 32-bit image. */
enum : unsigned int {
	R32_BX = 0, R32_CX = 4, R32_DX = 8, R32_SI = 12, R32_DI = 16, R32_BP = 20, R32_AX = 24,
	R32_DS = 28, R32_ES = 32, R32_FS = 36, R32_GS = 40, R32_ORIG_AX = 44, R32_IP = 48,
	R32_CS = 52, R32_FLAGS = 56, R32_SP = 60, R32_SS = 64,
};
static_assert(offsetof(struct user_regs_struct32, ds) == R32_DS &&
	      offsetof(struct user_regs_struct32, orig_ax) == R32_ORIG_AX &&
	      offsetof(struct user_regs_struct32, cs) == R32_CS &&
	      offsetof(struct user_regs_struct32, ss) == R32_SS, "32-bit register image");
#define USER_REGS32_SIZE	((unsigned int)sizeof(struct user_regs_struct32))
#define USER32_DEBUGREG		((unsigned int)PTRACE_USER32_DEBUGREG)
#define USER32_SIZE		((unsigned int)PTRACE_USER32_SIZE)
/* The FP set: the 108-byte legacy record; the FXSAVE set: 512 bytes. */
#define USER_I387_IA32_SIZE	108u
#define USER_FXSR_SIZE		512u

#define UOFF(field) offsetof(struct user_regs_struct, field)

/* The saved 64-bit register behind a general-purpose slot, or null for the others. */
static unsigned long *gp_slot(struct pt_regs *regs, unsigned int regno)
{
	switch (regno) {
	case R32_BX: return &regs->bx;
	case R32_CX: return &regs->cx;
	case R32_DX: return &regs->dx;
	case R32_SI: return &regs->si;
	case R32_DI: return &regs->di;
	case R32_BP: return &regs->bp;
	case R32_AX: return &regs->ax;
	case R32_IP: return &regs->ip;
	case R32_SP: return &regs->sp;
	}
	return nullptr;
}

static int seg_offset(unsigned int regno, unsigned long *off)
{
	switch (regno) {
	case R32_DS: *off = UOFF(ds); return 1;
	case R32_ES: *off = UOFF(es); return 1;
	case R32_FS: *off = UOFF(fs); return 1;
	case R32_GS: *off = UOFF(gs); return 1;
	}
	return 0;
}

int getreg32(struct task_struct *child, unsigned int regno, u32 *val)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long off;

	if (unsigned long *slot = gp_slot(regs, regno)) {
		*val = (u32)*slot;
		return 0;
	}
	if (seg_offset(regno, &off)) {
		*val = (u32)getreg(child, off);
		return 0;
	}
	switch (regno) {
	case R32_ORIG_AX:
		*val = (u32)regs->orig_ax;
		return 0;
	case R32_CS:
		*val = (u32)regs->cs;
		return 0;
	case R32_SS:
		*val = (u32)regs->ss;
		return 0;
	case R32_FLAGS:
		*val = (u32)getreg(child, UOFF(flags));
		return 0;
	}
	if (regno >= USER32_DEBUGREG && regno <= USER32_DEBUGREG + 7 * 4 && !(regno & 3)) {
		*val = (u32)ptrace_get_debugreg(child, (int)((regno - USER32_DEBUGREG) / 4));
		return 0;
	}
	if (!(regno & 3) && regno <= USER32_SIZE) {
		*val = 0;
		return 0;
	}
	return -EIO;
}

int putreg32(struct task_struct *child, unsigned int regno, u32 value)
{
	struct pt_regs *regs = task_pt_regs(child);
	unsigned long off;

	if (unsigned long *slot = gp_slot(regs, regno)) {
		*slot = value;
		return 0;
	}
	if (seg_offset(regno, &off))
		return putreg(child, off, (u16)value);
	switch (regno) {
	case R32_ORIG_AX:
		regs->orig_ax = value;
		/* A call number now stands in a 32-bit register: restart and errors sign-extend it. */
		if ((s32)value >= 0)
			task_thread_words(child)->status |= TSTATUS_REGS_POKED;
		return 0;
	case R32_CS:
	case R32_SS:
		if ((value & 0xffff) == 0 || (value & 3) != 3)
			return -EIO;
		if (regno == R32_CS)
			regs->cs = value & 0xffff;
		else
			regs->ss = value & 0xffff;
		return 0;
	case R32_FLAGS:
		return putreg(child, UOFF(flags), value);
	}
	if (regno >= USER32_DEBUGREG && regno <= USER32_DEBUGREG + 7 * 4 && !(regno & 3))
		return ptrace_set_debugreg(child, (int)((regno - USER32_DEBUGREG) / 4), value);
	if (!(regno & 3) && regno <= USER32_SIZE)
		return 0;
	return -EIO;
}

/* The 32-bit tracer's register-set requests go through its own view, the 32-bit one. */
int ptrace_regset32(struct task_struct *task, int req, unsigned int type, user_ptr<void> base,
		    unsigned long *len)
{
	return ptrace_regset(task, req, type, base, len);
}

/* A whole set between the tracee and the 32-bit tracer's buffer. */
static long copy_regs32(struct task_struct *child, unsigned int type, bool set, unsigned int size, u32 data)
{
	return ptrace_copy_regs(child, type, set, size, user_ptr<void>((unsigned long)data));
}

long compat_arch_ptrace(struct task_struct *child, long request, u32 addr, u32 data)
{
	u32 val;
	long ret;

	/* A tracer not in a 32-bit call is an x32 one. */
	if (!(current->thread_info.status & TS_COMPAT))
		return x32_arch_ptrace(child, request, addr, data);

	switch (request) {
	case PTRACE_PEEKUSR:
		ret = getreg32(child, addr, &val);
		if (!ret)
			ret = put_user(val, user_ptr<u32>((unsigned long)data)) ? -EFAULT : 0;
		return ret;
	case PTRACE_POKEUSR:
		return putreg32(child, addr, data);
	case PTRACE_GETREGS:
		return copy_regs32(child, NT_PRSTATUS, false, USER_REGS32_SIZE, data);
	case PTRACE_SETREGS:
		return copy_regs32(child, NT_PRSTATUS, true, USER_REGS32_SIZE, data);
	case PTRACE_GETFPREGS:
		return copy_regs32(child, NT_PRFPREG, false, USER_I387_IA32_SIZE, data);
	case PTRACE_SETFPREGS:
		return copy_regs32(child, NT_PRFPREG, true, USER_I387_IA32_SIZE, data);
	case PTRACE_GETFPXREGS:
		return copy_regs32(child, NT_PRXFPREG, false, USER_FXSR_SIZE, data);
	case PTRACE_SETFPXREGS:
		return copy_regs32(child, NT_PRXFPREG, true, USER_FXSR_SIZE, data);
	default:
		return compat_ptrace_request(child, request, addr, data);
	}
}
