/*
 * The architecture's part of a task's life that does not depend on the register width: the
 * task record's FPU and thread-information words, duplicating a record at fork, and the
 * release of a thread's resources at exit.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <asm/syscall.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>
#include <asm/io_bitmap.h>
#include <quarn/hw_breakpoint.h>

static_assert(offsetof(struct task_struct, thread_info) == 0, "thread_info leads the task record");
static_assert(offsetof(struct thread_info, flags) == offsetof(struct thread_info_words, flags) &&
		      offsetof(struct thread_info, status) == offsetof(struct thread_info_words, status),
	      "thread-information layout seen by the entry code");

extern unsigned long arch_task_struct_size;

struct fpu *task_fpu(struct task_struct *tsk)
{
	return &tsk->thread.fpu;
}

unsigned long *task_thread_flags(struct task_struct *tsk)
{
	return &tsk->thread_info.flags;
}

struct thread_info_words *task_thread_words(struct task_struct *task)
{
	return reinterpret_cast<struct thread_info_words *>(&task->thread_info);
}

/* The FPU register image is the record's end: records are allocated only as far as it reaches. */
unsigned long task_struct_fpu_state_offset(void)
{
	return offsetof(struct task_struct, thread.fpu.state);
}

/* Bytes of a task record actually in use (the FPU image is sized for this processor). */
unsigned long task_struct_size(void)
{
	unsigned long size = arch_task_struct_size;
	if (!size || size > sizeof(struct task_struct))
		size = sizeof(struct task_struct);
	return size;
}

int arch_dup_task_struct(struct task_struct *dst, struct task_struct *src)
{
	memcpy(dst, src, task_struct_size());
	return fpu__copy(dst, src);
}

void exit_thread(struct task_struct *tsk)
{
	struct thread_struct *t = &tsk->thread;
	io_bitmap_exit(tsk);
	flush_ptrace_hw_breakpoint(tsk);
	fpu__drop(&t->fpu);
}

void release_thread(struct task_struct *dead_task)
{
	WARN_ON(dead_task->mm);
}

void arch_release_task_struct(struct task_struct *tsk)
{
}
