/* System V semaphores: the per-task undo state shared with CLONE_SYSVSEM. */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/sem.h>

struct task_struct;
struct sem_undo_list;

struct sysv_sem {
	struct sem_undo_list *undo_list;
};

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk);
void exit_sem(struct task_struct *tsk);
void sem_init(void);
