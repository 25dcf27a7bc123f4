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
#include <asm/ldt.h>
#include <asm/msr.h>
#include <asm/irqflags.h>

/*
 * The linear address of the saved ip. Global-table code segments are flat; an LDT code
 * segment adds its base (and a 16-bit one uses only the low 16 bits of ip). A selector past
 * the end of the LDT gives an address that cannot be read.
 */
unsigned long convert_ip_to_linear(struct task_struct *child, struct pt_regs *regs)
{
	unsigned long addr = regs->ip;
	if (regs->cs & 4) {
		struct desc_struct desc;
		if (!ldt_get_descriptor(child->mm, (unsigned int)(regs->cs >> 3), &desc))
			return ~0UL;
		if (!desc.d())
			addr &= 0xffff;
		addr += desc.base();
	}
	return addr;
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

#define MSR_IA32_DEBUGCTL_ADDR 0x1d9
#define DEBUGCTL_BTF           (1UL << 1)

/* A processor (or emulator) without the register simply keeps single-stepping. */
static u64 read_debugctl(void)
{
	int err = 0;
	u64 v = native_read_msr_safe(MSR_IA32_DEBUGCTL_ADDR, &err);
	return err ? 0 : v;
}

static void write_debugctl(u64 v)
{
	(void)native_write_msr_safe(MSR_IA32_DEBUGCTL_ADDR, (u32)v, (u32)(v >> 32));
}

/* Branch trap: TF then fires only on taken branches while the task runs. */
void set_task_blockstep(struct task_struct *task, bool on)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 debugctl = read_debugctl();
	if (on) {
		debugctl |= DEBUGCTL_BTF;
		set_tsk_thread_flag(task, TFLAG_BLOCK_STEP);
	} else {
		debugctl &= ~DEBUGCTL_BTF;
		clear_tsk_thread_flag(task, TFLAG_BLOCK_STEP);
	}
	/* Another task gets the bit at its next switch-in. */
	if (task == current)
		write_debugctl(debugctl);
	local_irq_restore(flags);
}

/* Context switch: carry the branch-trap bit over when prev and next differ in it. */
void switch_blockstep(struct task_struct *prev, struct task_struct *next)
{
	bool want = test_tsk_thread_flag(next, TFLAG_BLOCK_STEP);
	if (want == test_tsk_thread_flag(prev, TFLAG_BLOCK_STEP))
		return;
	u64 debugctl = read_debugctl();
	if (want)
		debugctl |= DEBUGCTL_BTF;
	else
		debugctl &= ~DEBUGCTL_BTF;
	write_debugctl(debugctl);
}

/* Block stepping is used only while the kernel owns TF; a program's own TF is single-stepped. */
static void enable_step(struct task_struct *child, bool block)
{
	if (enable_single_step(child) && block)
		set_task_blockstep(child, true);
	else if (test_tsk_thread_flag(child, TFLAG_BLOCK_STEP))
		set_task_blockstep(child, false);
}

void user_enable_single_step(struct task_struct *child)
{
	enable_step(child, false);
}

void user_enable_block_step(struct task_struct *child)
{
	enable_step(child, true);
}

void user_disable_single_step(struct task_struct *child)
{
	if (test_tsk_thread_flag(child, TFLAG_BLOCK_STEP))
		set_task_blockstep(child, false);
	clear_tsk_thread_flag(child, TFLAG_SINGLE_STEP);
	if (test_and_clear_tsk_thread_flag(child, TFLAG_FORCED_TF))
		task_pt_regs(child)->flags &= ~X86_EFLAGS_TF;
}
