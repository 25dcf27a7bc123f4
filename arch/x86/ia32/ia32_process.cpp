/*
 * The 32-bit side of starting a program: the ia32 and x32 personalities the ELF loader gives a
 * task, and the extra pages of a 32-bit address space.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/binfmts.h>
#include <asm/syscall.h>
#include <asm/stacktrace.h>
#include <asm/ptrace.h>
#include <asm/compat_task.h>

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
		me->personality &= ~PERSONALITY_READ_IMPLIES_EXEC;
		task_pt_regs(me)->orig_ax = X32_NR_execve;
		me->thread_info.status &= ~TS_COMPAT;
	} else {
		set_tsk_thread_flag(me, TIF_IA32);
		clear_tsk_thread_flag(me, TIF_X32);
		me->personality |= (unsigned int)force_personality32;
		task_pt_regs(me)->orig_ax = IA32_NR_execve;
		me->thread_info.status |= TS_COMPAT;
	}
}

/*
 * Neither a 32-bit nor an x32 vDSO image is built: such programs get no vDSO (no AT_SYSINFO,
 * no AT_SYSINFO_EHDR) and enter the kernel with int $0x80.
 */
int compat_arch_setup_additional_pages(struct quarn_binprm *bprm, int uses_interp)
{
	(void)bprm;
	(void)uses_interp;
	return 0;
}
