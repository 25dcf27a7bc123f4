/* Automatic task groups: each session gets its own group of the fair scheduler. */
#pragma once

struct task_struct;
struct signal_struct;

/* setsid: the caller's process moves into a new group of its own. */
void sched_autogroup_create_attach(struct task_struct *p);
void sched_autogroup_detach(struct task_struct *p);
/* fork: a new process shares its parent's group; exit: the reference goes with the group. */
void sched_autogroup_fork(struct signal_struct *sig);
void sched_autogroup_exit(struct signal_struct *sig);
void sched_autogroup_exit_task(struct task_struct *p);
void autogroup_init(struct task_struct *init_task);

struct seq_file;
/* The per-process /proc file: "/autogroup-<id> nice <nice>", and setting the nice. */
void proc_sched_autogroup_show_task(struct task_struct *p, struct seq_file *m);
int proc_sched_autogroup_set_nice(struct task_struct *p, int nice);
