/*
 * x86-64 thread state: the C half of the context switch and the set-up of a new thread's
 * kernel stack so that its first switch-in lands in ret_from_fork.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <asm/resctrl.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/idtentry.h>
#include <asm/msr.h>
#include <asm/stacktrace.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>
#include <quarn/syscalls.h>
#include <asm/asm.h>
#include <quarn/mm.h>
#include <quarn/random.h>
#include <quarn/preempt.h>
#include <asm/uaccess.h>
#include <uapi/quarn/prctl.h>
#include <asm/ldt.h>
#include <asm/io_bitmap.h>
#include <quarn/hw_breakpoint.h>
#include <quarn/ptrace.h>
#include <asm/vdso.h>

namespace {

constexpr u32 MSR_FS_BASE_ADDR = 0xC0000100;
constexpr u32 MSR_KERNEL_GS_BASE_ADDR = 0xC0000102;

inline void wrmsrl_local(u32 msr, u64 val) { __wrmsr(msr, (u32)val, (u32)(val >> 32)); }

/* A non-zero selector means the descriptor provides the base: the saved base is stale. */
void save_fsgs(struct task_struct *task)
{
	task->thread.fsindex = savesegment("fs");
	task->thread.gsindex = savesegment("gs");
	if (task->thread.fsindex)
		task->thread.fsbase = 0;
	if (task->thread.gsindex)
		task->thread.gsbase = 0;
}

enum which_selector { FS, GS };

void load_seg_legacy(unsigned short prev_index, unsigned long prev_base, unsigned short next_index,
		     unsigned long next_base, enum which_selector which)
{
	if (likely(next_index <= 3)) {
		if (likely(next_base == 0)) {
			/* Loading a null selector zeroes the hidden base on this processor family. */
			if (prev_index | next_index | prev_base) {
				if (which == FS)
					loadsegment_safe("fs", next_index);
				else
					native_load_gs_index(next_index);
			}
		} else {
			if (next_index != prev_index) {
				if (which == FS)
					loadsegment_safe("fs", next_index);
				else
					native_load_gs_index(next_index);
			}
			wrmsrl_local(which == FS ? MSR_FS_BASE_ADDR : MSR_KERNEL_GS_BASE_ADDR, next_base);
		}
	} else {
		if (which == FS)
			loadsegment_safe("fs", next_index);
		else
			native_load_gs_index(next_index);
	}
}

void load_TLS(struct thread_struct *t, unsigned int cpu)
{
	struct desc_struct *gdt = get_cpu_gdt_rw(cpu);
	for (unsigned int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		gdt[GDT_ENTRY_TLS_MIN + i] = t->tls_array[i];
}

} // namespace

/*
 * Runs on next's stack with interrupts off, entered from __switch_to_asm; returns prev, which
 * the new task passes on to finish_task_switch.
 */
extern "C" struct task_struct *__switch_to(struct task_struct *prev_p, struct task_struct *next_p)
{
	/* The stack-pointer slot offset for the assembly half, checked against the layout here. */
	__asm__(".globl TASK_threadsp\n\t.set TASK_threadsp, %c0" ::"i"(offsetof(struct task_struct, thread.sp)));

	struct thread_struct *prev = &prev_p->thread;
	struct thread_struct *next = &next_p->thread;
	unsigned int cpu = (unsigned int)smp_processor_id();

	switch_fpu_prepare(&prev->fpu, (int)cpu);
	save_fsgs(prev_p);
	/* The segment loads below may name LDT entries: the table comes first. */
	if (next_p->mm)
		load_mm_ldt(next_p->mm);
	load_TLS(next, cpu);

	prev->es = savesegment("es");
	if (unlikely(next->es | prev->es))
		loadsegment_safe("es", next->es);
	prev->ds = savesegment("ds");
	if (unlikely(next->ds | prev->ds))
		loadsegment_safe("ds", next->ds);

	load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, FS);
	load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, GS);

	if (unlikely(prev->io_bitmap_ptr || next->io_bitmap_ptr))
		switch_io_bitmap(prev, next);
	switch_hw_breakpoints(prev_p, next_p);
	switch_blockstep(prev_p, next_p);

	this_cpu_write(current_task, next_p);
	this_cpu_write(cpu_tss_rw.x86_tss.sp1, (unsigned long)task_stack_page(next_p) + THREAD_SIZE);

	switch_fpu_finish(&next->fpu);
	resctrl_sched_in_check(next_p);
	return prev_p;
}

/*
 * Lays out the child's first frame at the top of its stack: the callee-saved registers that
 * __switch_to_asm pops, returning into ret_from_fork, and below them the user register frame.
 * A kernel thread gets its function in bx and the argument in r12.
 */
int copy_thread_tls(unsigned long clone_flags, unsigned long sp, unsigned long arg, struct task_struct *p,
		    unsigned long tls)
{
	struct pt_regs *childregs = task_pt_regs(p);
	struct fork_frame *fork_frame = container_of(childregs, struct fork_frame, regs);
	struct inactive_task_frame *frame = &fork_frame->frame;

	frame->bp = 0;
	frame->ret_addr = (unsigned long)ret_from_fork;
	p->thread.sp = (unsigned long)fork_frame;
	p->thread.io_bitmap_ptr = nullptr;
	p->thread.io_bitmap_max = 0;
	clear_tsk_thread_flag(p, TFLAG_IO_BITMAP);

	p->thread.gsindex = savesegment("gs");
	p->thread.gsbase = p->thread.gsindex ? 0 : current->thread.gsbase;
	p->thread.fsindex = savesegment("fs");
	p->thread.fsbase = p->thread.fsindex ? 0 : current->thread.fsbase;
	p->thread.es = savesegment("es");
	p->thread.ds = savesegment("ds");
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));
	p->thread.debugreg6 = 0;
	p->thread.ptrace_dr7 = 0;

	if (unlikely(p->flags & PF_KTHREAD)) {
		memset(childregs, 0, sizeof(struct pt_regs));
		frame->bx = sp;
		frame->r12 = arg;
		return 0;
	}

	/* A user thread: the child resumes the caller's system call with result 0. */
	frame->bx = 0;
	*childregs = *task_pt_regs(current);
	childregs->ax = 0;
	if (sp)
		childregs->sp = sp;
	if (clone_flags & CLONE_SETTLS) {
		/* A 32-bit caller names a TLS descriptor record, a 64-bit one the FS base. */
		if (current->thread_info.status & TS_COMPAT)
			return do_set_thread_area(p, -1, user_ptr<struct user_desc>(tls), 0);
		long ret = do_arch_prctl_64(p, ARCH_SET_FS, tls);
		if (ret)
			return (int)ret;
	}
	/* The child inherits the caller's I/O port permissions. */
	int err = io_bitmap_copy(&p->thread, &current->thread);
	if (err)
		return err;
	if (p->thread.io_bitmap_ptr)
		set_tsk_thread_flag(p, TFLAG_IO_BITMAP);
	return 0;
}

/* --- new programs --------------------------------------------------------------------------- */

static void start_thread_common(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp,
				unsigned int cs, unsigned int ss, unsigned int ds)
{
	WARN_ON_ONCE(regs != task_pt_regs(current));
	loadsegment_safe("fs", 0);
	loadsegment_safe("es", (unsigned short)ds);
	loadsegment_safe("ds", (unsigned short)ds);
	native_load_gs_index(0);
	current->thread.fsindex = current->thread.gsindex = 0;
	current->thread.fsbase = current->thread.gsbase = 0;
	wrmsrl_local(MSR_FS_BASE_ADDR, 0);
	wrmsrl_local(MSR_KERNEL_GS_BASE_ADDR, 0);
	regs->ip = new_ip;
	regs->sp = new_sp;
	regs->cs = cs;
	regs->ss = ss;
	regs->flags = 0x200; /* interrupts on, nothing else */
	/* The return to user mode restores the whole frame. */
	set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
}

void start_thread(struct pt_regs *regs, unsigned long new_ip, unsigned long new_sp)
{
	start_thread_common(regs, new_ip, new_sp, __USER_CS, __USER_DS, 0);
}

void compat_start_thread(struct pt_regs *regs, u32 new_ip, u32 new_sp)
{
	start_thread_common(regs, new_ip, new_sp,
			    test_tsk_thread_flag(current, TIF_X32) ? __USER_CS : __USER32_CS, __USER_DS, __USER_DS);
}

void set_personality_64bit(void)
{
	clear_tsk_thread_flag(current, TIF_IA32);
	clear_tsk_thread_flag(current, TIF_ADDR32);
	clear_tsk_thread_flag(current, TIF_X32);
	if (current->mm)
		current->mm->context.ia32_compat = 0;
	task_pt_regs(current)->orig_ax = 59;
	current->thread_info.status &= ~TS_COMPAT;
	current->personality &= ~0x0400000U; /* READ_IMPLIES_EXEC */
}

/* --- FS and GS bases ------------------------------------------------------------------------- */

/* The highest base arch_prctl accepts: the last address below the top user page. */
#define FSGS_BASE_MAX 0x7FFFFFFFEFFFUL

/* Maps `image` at `addr` unless the program has a vDSO already: its size, or the error. */
static long prctl_map_vdso(struct task_struct *task, const struct vdso_image *image, unsigned long addr)
{
	/* The image goes into the caller's own address space, never a tracee's. */
	if (task != current)
		return -EINVAL;
	int ret = map_vdso_once(image, addr);
	return ret ? ret : (long)image->size;
}

long do_arch_prctl_64(struct task_struct *task, int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_MAP_VDSO_X32:
		return prctl_map_vdso(task, &vdso_image_x32, arg2);
	case ARCH_MAP_VDSO_32:
		return prctl_map_vdso(task, &vdso_image_32, arg2);
	case ARCH_MAP_VDSO_64:
		return prctl_map_vdso(task, &vdso_image_64, arg2);
	case ARCH_SET_GS:
		if (unlikely(arg2 > FSGS_BASE_MAX))
			return -EPERM;
		if (task == current) {
			preempt_disable();
			native_load_gs_index(0);
			wrmsrl_local(MSR_KERNEL_GS_BASE_ADDR, arg2);
			task->thread.gsindex = 0;
			task->thread.gsbase = arg2;
			preempt_enable();
		} else {
			task->thread.gsindex = 0;
			task->thread.gsbase = arg2;
		}
		return 0;
	case ARCH_SET_FS:
		if (unlikely(arg2 > FSGS_BASE_MAX))
			return -EPERM;
		if (task == current) {
			preempt_disable();
			loadsegment_safe("fs", 0);
			wrmsrl_local(MSR_FS_BASE_ADDR, arg2);
			task->thread.fsindex = 0;
			task->thread.fsbase = arg2;
			preempt_enable();
		} else {
			task->thread.fsindex = 0;
			task->thread.fsbase = arg2;
		}
		return 0;
	case ARCH_GET_FS: {
		unsigned long base = task->thread.fsbase;
		if (task == current && !task->thread.fsindex)
			base = __rdmsr(MSR_FS_BASE_ADDR);
		return put_user(base, user_ptr<unsigned long>(arg2)) ? -EFAULT : 0;
	}
	case ARCH_GET_GS: {
		unsigned long base = task->thread.gsbase;
		if (task == current && !task->thread.gsindex)
			base = __rdmsr(MSR_KERNEL_GS_BASE_ADDR);
		return put_user(base, user_ptr<unsigned long>(arg2)) ? -EFAULT : 0;
	}
	default:
		return -EINVAL;
	}
}

static long do_arch_prctl_common(struct task_struct *task, int option, unsigned long arg2)
{
	switch (option) {
	case ARCH_GET_CPUID:
		return test_tsk_thread_flag(task, 15 /* TIF_NOCPUID */) ? 0 : 1;
	case ARCH_SET_CPUID:
		return -ENODEV; /* no CPUID faulting here */
	}
	return -EINVAL;
}

static long do_arch_prctl_common_current(int option, unsigned long arg2)
{
	return do_arch_prctl_common(current, option, arg2);
}

static long sys_arch_prctl(int option, unsigned long arg2)
{
	long ret = do_arch_prctl_64(current, option, arg2);
	if (ret == -EINVAL)
		ret = do_arch_prctl_common(current, option, arg2);
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_arch_prctl, sys_arch_prctl)
/* A 32-bit caller has only the options common to both widths (no FS/GS bases). */
SYSCALL_ENTRY32(__ia32_compat_sys_arch_prctl, do_arch_prctl_common_current)

unsigned long KSTK_ESP(struct task_struct *task)
{
	return task_pt_regs(task)->sp;
}

/* --- exec -------------------------------------------------------------------------------------- */

/* A new program starts without TLS descriptors, debug-register state or FPU contents. */
void flush_thread(void)
{
	struct task_struct *tsk = current;
	memset(tsk->thread.tls_array, 0, sizeof(tsk->thread.tls_array));
	flush_ptrace_hw_breakpoint(tsk);
	fpu__clear(&tsk->thread.fpu);
	/* I/O port permissions stay with the thread until it exits. */
	/* The new space has no LDT: stop using the old program's. */
	preempt_disable();
	load_mm_ldt(tsk->mm);
	load_TLS(&tsk->thread, (unsigned int)smp_processor_id());
	preempt_enable();
}

void arch_setup_new_exec(void)
{
	/* Nothing of the old program's speculation or CPUID state carries over on this system. */
	clear_tsk_thread_flag(current, 15 /* TIF_NOCPUID */);
}

unsigned long arch_align_stack(unsigned long sp)
{
	if (!(current->personality & 0x0040000U /* ADDR_NO_RANDOMIZE */) && randomize_va_space)
		sp -= get_random_u32() % 8192;
	return sp & ~0xfUL;
}
