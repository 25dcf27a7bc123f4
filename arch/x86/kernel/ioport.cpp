/*
 * I/O port access from user mode: iopl(2) sets the IOPL bits of a thread's saved user flags,
 * so that in and out instructions work at that level; ioperm(2) opens single ports through
 * the thread's permission bitmap.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/syscalls.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <quarn/preempt.h>
#include <quarn/percpu.h>
#include <quarn/bitmap.h>
#include <asm/desc.h>
#include <asm/syscall.h>
#include <asm/io_bitmap.h>

#define IOPL_SHIFT 12
#define IOPL_MASK  (3UL << IOPL_SHIFT)

static long do_sys_iopl(unsigned int level)
{
	struct pt_regs *regs = task_pt_regs(current);
	struct thread_struct *t = &current->thread;
	/* The level in force is the one in the saved flags: exec resets them to 0. */
	unsigned int old = (unsigned int)((regs->flags & IOPL_MASK) >> IOPL_SHIFT);

	if (level > 3)
		return -EINVAL;
	/* Raising it needs the raw I/O capability; lowering is always allowed. */
	if (level > old) {
		if (!capable(CAP_SYS_RAWIO) || security_locked_down(LOCKDOWN_IOPORT))
			return -EPERM;
	}
	regs->flags = (regs->flags & ~IOPL_MASK) | ((unsigned long)level << IOPL_SHIFT);
	t->iopl = (unsigned long)level << IOPL_SHIFT;
	return 0;
}

SYSCALL_ENTRY64(__x64_sys_iopl, do_sys_iopl)
SYSCALL_ENTRY32(__ia32_sys_iopl, do_sys_iopl)

/* --- the I/O permission bitmap ------------------------------------------------------------------ */

/*
 * A thread's bitmap has a set bit for every port it may not use; the first io_bitmap_max
 * bytes hold every cleared bit. While the thread runs, the CPU's TSS holds the same bytes.
 */
long ksys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	struct thread_struct *t = &current->thread;

	if ((from + num <= from && num) || from + num > IO_BITMAP_BITS)
		return -EINVAL;
	if (turn_on && (!capable(CAP_SYS_RAWIO) || security_locked_down(LOCKDOWN_IOPORT)))
		return -EPERM;

	unsigned long *bitmap = t->io_bitmap_ptr;
	if (!bitmap) {
		bitmap = (unsigned long *)kmalloc(IO_BITMAP_BYTES, GFP_KERNEL);
		if (!bitmap)
			return -ENOMEM;
		memset(bitmap, 0xff, IO_BITMAP_BYTES);
		t->io_bitmap_ptr = bitmap;
		set_tsk_thread_flag(current, TFLAG_IO_BITMAP);
	}

	preempt_disable();
	if (turn_on)
		bitmap_clear(bitmap, (unsigned int)from, (unsigned int)num);
	else
		bitmap_set(bitmap, (unsigned int)from, (unsigned int)num);

	unsigned int max_long = 0;
	for (unsigned int i = 0; i < IO_BITMAP_LONGS; i++)
		if (bitmap[i] != ~0UL)
			max_long = i;
	unsigned int bytes = (max_long + 1) * (unsigned int)sizeof(long);
	unsigned int bytes_updated = bytes > t->io_bitmap_max ? bytes : t->io_bitmap_max;
	t->io_bitmap_max = bytes;
	memcpy(this_cpu_ptr(&cpu_tss_rw)->io_bitmap, bitmap, bytes_updated);
	preempt_enable();
	return 0;
}

static long sys_ioperm(unsigned long from, unsigned long num, int turn_on)
{
	return ksys_ioperm(from, num, turn_on);
}
SYSCALL_ENTRY64(__x64_sys_ioperm, sys_ioperm)

static long compat_sys_ioperm(unsigned int from, unsigned int num, int turn_on)
{
	return ksys_ioperm(from, num, turn_on);
}
SYSCALL_ENTRY32(__ia32_sys_ioperm, compat_sys_ioperm)

/* The switch: bring the CPU's copy from prev's permissions to next's. Preemption off. */
void switch_io_bitmap(struct thread_struct *prev, struct thread_struct *next)
{
	struct tss_struct *tss = this_cpu_ptr(&cpu_tss_rw);
	if (next->io_bitmap_ptr) {
		unsigned int n = next->io_bitmap_max > prev->io_bitmap_max ? next->io_bitmap_max : prev->io_bitmap_max;
		memcpy(tss->io_bitmap, next->io_bitmap_ptr, n);
	} else if (prev->io_bitmap_ptr) {
		memset(tss->io_bitmap, 0xff, prev->io_bitmap_max);
	}
}

/* Fork: the child starts with a copy of the caller's permissions. */
int io_bitmap_copy(struct thread_struct *dst, const struct thread_struct *src)
{
	dst->io_bitmap_ptr = nullptr;
	if (!src->io_bitmap_ptr) {
		dst->io_bitmap_max = 0;
		return 0;
	}
	dst->io_bitmap_ptr = (unsigned long *)kmemdup(src->io_bitmap_ptr, IO_BITMAP_BYTES, GFP_KERNEL);
	if (!dst->io_bitmap_ptr)
		return -ENOMEM;
	dst->io_bitmap_max = src->io_bitmap_max;
	return 0;
}

/* Exit and exec: drop the permissions, and their copy in the TSS when tsk runs here. */
void io_bitmap_exit(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	unsigned long *bitmap = t->io_bitmap_ptr;
	if (!bitmap)
		return;
	preempt_disable();
	t->io_bitmap_ptr = nullptr;
	clear_tsk_thread_flag(tsk, TFLAG_IO_BITMAP);
	if (tsk == current)
		memset(this_cpu_ptr(&cpu_tss_rw)->io_bitmap, 0xff, t->io_bitmap_max);
	t->io_bitmap_max = 0;
	preempt_enable();
	kfree(bitmap);
}

/* The I/O bitmap register set of a tracee: -ENXIO until the thread has one. */
int ioperm_get(struct task_struct *target, unsigned int pos, unsigned int count, user_ptr<void> ubuf)
{
	const unsigned char *bitmap = (const unsigned char *)target->thread.io_bitmap_ptr;
	if (!bitmap)
		return -ENXIO;
	if (pos >= IO_BITMAP_BYTES)
		return 0;
	if (count > IO_BITMAP_BYTES - pos)
		count = IO_BITMAP_BYTES - pos;
	return copy_to_user(ubuf, bitmap + pos, count) ? -EFAULT : 0;
}
