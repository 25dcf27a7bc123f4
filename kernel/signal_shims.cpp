/*
 * Stand-ins for what the signal code needs from the process code (credentials, per-user
 * counts, process groups, group exit, waiting parents) and from core dumps. Each is weak: the
 * owner's definition replaces it. Until then every task is root's and its own process group.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/atomic.h>

/* One user owns everything: its queued-signal count. */
static atomic_t root_user_sigpending = ATOMIC_INIT(0);

__weak struct user_struct *task_real_user(struct task_struct *t) { return nullptr; }
__weak void free_uid(struct user_struct *up) {}
__weak atomic_t *user_sigpending(struct user_struct *up) { return &root_user_sigpending; }
__weak unsigned int task_real_uid(struct task_struct *t) { return 0; }
__weak unsigned int task_saved_uid(struct task_struct *t) { return 0; }
__weak unsigned int current_euid_val(void) { return 0; }
__weak bool capable_kill(struct task_struct *t) { return true; }
__weak pid_t task_pgrp_nr(struct task_struct *t) { return t->group_leader->pid; }
__weak pid_t task_session_nr(struct task_struct *t) { return 1; }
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
