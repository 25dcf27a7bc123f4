/*
 * The 32-bit side of starting a program: the ia32 and x32 personalities the ELF loader gives a
 * task, and the 32-bit vDSO ("vdso32=") with the entry points the kernel hands out of it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/binfmts.h>
#include <quarn/kstrtox.h>
#include <quarn/printk.h>
#include <quarn/sysctl.h>
#include <asm/stacktrace.h>
#include <asm/ptrace.h>
#include <asm/vdso.h>
#include <asm/compat_task.h>
#include "../entry/entry_hooks.h"

/* The execve numbers the saved call number takes, so a tracer sees the call of the new ABI. */
#define IA32_NR_execve	11
#define X32_NR_execve	(0x40000000UL | 520)
#define PERSONALITY_READ_IMPLIES_EXEC 0x0400000U

void set_personality_ia32(bool x32)
{
	struct task_struct *me = current;

	set_tsk_thread_flag(me, TIF_ADDR32);
	if (x32) {
		clear_tsk_thread_flag(me, TIF_IA32);
		set_tsk_thread_flag(me, TIF_X32);
		if (me->mm)
			me->mm->context.ia32_compat = TIF_X32;
		me->personality &= ~PERSONALITY_READ_IMPLIES_EXEC;
		task_pt_regs(me)->orig_ax = X32_NR_execve;
		me->thread_info.status &= ~TS_COMPAT;
	} else {
		set_tsk_thread_flag(me, TIF_IA32);
		clear_tsk_thread_flag(me, TIF_X32);
		if (me->mm)
			me->mm->context.ia32_compat = TIF_IA32;
		me->personality |= (unsigned int)force_personality32;
		task_pt_regs(me)->orig_ax = IA32_NR_execve;
		me->thread_info.status |= TS_COMPAT;
	}
}

/* --- the 32-bit vDSO ----------------------------------------------------------------------- */

unsigned int vdso32_enabled = 1;

static int __init vdso32_setup(char *s)
{
	unsigned long v;
	if (kstrtoul(s, 0, &v))
		return 0;
	vdso32_enabled = (unsigned int)v;
	if (vdso32_enabled > 1) {
		pr_warn("vdso32 values other than 0 and 1 are no longer allowed; vdso disabled\n");
		vdso32_enabled = 0;
	}
	return 1;
}
__setup("vdso32=", vdso32_setup);

/* "abi/vsyscall32": the same switch at run time, for programs started afterwards. */
static struct ctl_table abi_table[] = {
	{ .procname = "vsyscall32", .data = &vdso32_enabled, .maxlen = sizeof(unsigned int),
	  .mode = 0644, .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO,
	  .extra2 = SYSCTL_ONE },
	{},
};

static int __init ia32_binfmt_init(void)
{
	register_sysctl("abi", abi_table);
	return 0;
}
device_initcall(ia32_binfmt_init);

/*
 * An x32 program gets the x32 image at a random place above its stack (under the 64-bit
 * switch); an ia32 program the 32-bit image at any free address.
 */
int compat_arch_setup_additional_pages(struct quarn_binprm *bprm, int uses_interp)
{
	(void)bprm;
	(void)uses_interp;
	if (test_tsk_thread_flag(current, TIF_X32))
		return vdso64_enabled ? map_vdso_randomized(&vdso_image_x32) : 0;
	if (vdso32_enabled != 1)
		return 0;
	return map_vdso(&vdso_image_32, 0);
}

/* The address of the 32-bit image's symbol at `offset` in the current program, or 0 without one. */
unsigned long vdso32_symbol(long offset)
{
	struct mm_struct *mm = current->mm;
	if (!mm || !mm->context.vdso || mm->context.vdso_image != &vdso_image_32 || !offset)
		return 0;
	return (unsigned long)mm->context.vdso + (unsigned long)offset;
}

/* Where the fast 32-bit doors return: just after the int $0x80 of __kernel_vsyscall. */
unsigned long vdso32_int80_landing_pad(void)
{
	return vdso32_symbol(vdso_image_32.sym_int80_landing_pad);
}
