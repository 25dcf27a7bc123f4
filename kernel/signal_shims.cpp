/*
 * Stand-ins for what the signal code needs from the process code (thread groups, process
 * groups and sessions, group exit, waiting parents, the kill capability) and from core dumps.
 * Each is weak: the owner's definition replaces it. Until then every process is its own
 * process group in one session.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>

__weak bool thread_group_empty(struct task_struct *p) { return list_empty(&p->thread_group); }
__weak pid_t task_pgrp_vnr(struct task_struct *t) { return t->group_leader->pid; }
__weak pid_t task_session_vnr(struct task_struct *t) { return 1; }
__weak bool capable_kill(struct task_struct *t) { return true; }
__weak bool is_current_pgrp_orphaned(void) { return false; }
__weak void __wake_up_parent(struct task_struct *p, struct task_struct *parent)
{
	__wake_up(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, 1, p);
}
__weak void do_group_exit(int exit_code)
{
	do_exit(exit_code);
}
__weak void do_coredump(const struct kernel_siginfo *siginfo) {}
