/* Task work: callbacks a task runs itself on the way back to user mode, on signals and at exit. */
#pragma once
#include <quarn/types.h>

struct task_struct;
typedef void (*task_work_func_t)(struct callback_head *);

static inline void init_task_work(struct callback_head *twork, task_work_func_t func)
{
	twork->func = func;
}

/* 0, or -ESRCH once the task has run its last work at exit. */
[[nodiscard]] int task_work_add(struct task_struct *task, struct callback_head *twork, bool notify);
struct callback_head *task_work_cancel(struct task_struct *task, task_work_func_t func);
void task_work_run(void);

static inline void exit_task_work(struct task_struct *task)
{
	(void)task;
	task_work_run();
}
