/*
 * x86-64 thread state: the C half of the context switch and the set-up of a new thread's
 * kernel stack so that its first switch-in lands in ret_from_fork.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/errno.h>
#include <quarn/percpu.h>
#include <asm/desc.h>
#include <asm/segment.h>
#include <asm/idtentry.h>
#include <asm/msr.h>
#include <asm/stacktrace.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>

namespace {

constexpr u32 MSR_FS_BASE_ADDR = 0xC0000100;
constexpr u32 MSR_KERNEL_GS_BASE_ADDR = 0xC0000102;

inline unsigned short read_seg_fs()
{
	unsigned short sel;
	__asm__ __volatile__("movw %%fs, %0" : "=rm"(sel));
	return sel;
}
inline unsigned short read_seg_gs()
{
	unsigned short sel;
	__asm__ __volatile__("movw %%gs, %0" : "=rm"(sel));
	return sel;
}
inline unsigned short read_seg_es()
{
	unsigned short sel;
	__asm__ __volatile__("movw %%es, %0" : "=rm"(sel));
	return sel;
}
inline unsigned short read_seg_ds()
{
	unsigned short sel;
	__asm__ __volatile__("movw %%ds, %0" : "=rm"(sel));
	return sel;
}
inline void load_seg_es(unsigned short sel) { __asm__ __volatile__("movw %0, %%es" ::"rm"(sel) : "memory"); }
inline void load_seg_ds(unsigned short sel) { __asm__ __volatile__("movw %0, %%ds" ::"rm"(sel) : "memory"); }

inline void wrmsrl_local(u32 msr, u64 val) { __wrmsr(msr, (u32)val, (u32)(val >> 32)); }

/* A non-zero selector means the descriptor provides the base: the saved base is stale. */
void save_fsgs(struct task_struct *task)
{
	task->thread.fsindex = read_seg_fs();
	task->thread.gsindex = read_seg_gs();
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
					loadsegment_fs(next_index);
				else
					native_load_gs_index(next_index);
			}
		} else {
			if (next_index != prev_index) {
				if (which == FS)
					loadsegment_fs(next_index);
				else
					native_load_gs_index(next_index);
			}
			wrmsrl_local(which == FS ? MSR_FS_BASE_ADDR : MSR_KERNEL_GS_BASE_ADDR, next_base);
		}
	} else {
		if (which == FS)
			loadsegment_fs(next_index);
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
	load_TLS(next, cpu);

	prev->es = read_seg_es();
	if (unlikely(next->es | prev->es))
		load_seg_es(next->es);
	prev->ds = read_seg_ds();
	if (unlikely(next->ds | prev->ds))
		load_seg_ds(next->ds);

	load_seg_legacy(prev->fsindex, prev->fsbase, next->fsindex, next->fsbase, FS);
	load_seg_legacy(prev->gsindex, prev->gsbase, next->gsindex, next->gsbase, GS);

	this_cpu_write(current_task, next_p);
	this_cpu_write(cpu_tss_rw.x86_tss.sp1, (unsigned long)task_stack_page(next_p) + THREAD_SIZE);

	switch_fpu_finish(&next->fpu);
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

	p->thread.gsindex = read_seg_gs();
	p->thread.gsbase = p->thread.gsindex ? 0 : current->thread.gsbase;
	p->thread.fsindex = read_seg_fs();
	p->thread.fsbase = p->thread.fsindex ? 0 : current->thread.fsbase;
	p->thread.es = read_seg_es();
	p->thread.ds = read_seg_ds();
	memset(p->thread.ptrace_bps, 0, sizeof(p->thread.ptrace_bps));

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
	/* TLS set-up and I/O bitmaps arrive with user processes. */
	if (clone_flags & 0x00080000UL)
		return -EINVAL;
	return 0;
}

unsigned long KSTK_ESP(struct task_struct *task)
{
	return task_pt_regs(task)->sp;
}
