/* A thread's I/O port permissions (ioperm) and their copy in the CPU's task-state segment. */
#pragma once
#include <quarn/user_ptr.h>

struct task_struct;
struct thread_struct;

/* Thread flag: the thread has an I/O permission bitmap. */
#define TFLAG_IO_BITMAP 22

/* Allow (turn_on) or deny ports from .. from + num - 1 to the calling thread. */
long ksys_ioperm(unsigned long from, unsigned long num, int turn_on);
/* Context switch: load next's permissions into this CPU's TSS, preemption off. */
void switch_io_bitmap(struct thread_struct *prev, struct thread_struct *next);
/* Fork: give dst a copy of src's bitmap (or none). */
int io_bitmap_copy(struct thread_struct *dst, const struct thread_struct *src);
/* Exit and exec: drop tsk's bitmap and, for the running task, its TSS copy. */
void io_bitmap_exit(struct task_struct *tsk);
/* The I/O bitmap register set (read-only) of a tracee, from byte pos. */
int ioperm_get(struct task_struct *target, unsigned int pos, unsigned int count, user_ptr<void> ubuf);
