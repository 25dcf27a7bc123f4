/*
 * Process identifiers: a struct pid is one number per PID-namespace level, shared by the tasks
 * that use it as their thread, group, process-group or session ID; tasks are found from it
 * through one hash list per ID type. Numbers are looked up per namespace (find_pid_ns).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/refcount.h>
#include <quarn/wait.h>
#include <quarn/rcupdate.h>
#include <quarn/pid_namespace.h>

struct task_struct;
struct file;

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

/* A number in one namespace. */
struct upid {
	int nr;
	struct pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;                  /* numbers[0..level] are valid */
	struct hlist_head tasks[PIDTYPE_MAX]; /* tasks using this pid, per type (RCU-safe) */
	wait_queue_head_t wait_pidfd;         /* pidfd pollers, woken when the process exits */
	struct rcu_head rcu;
	struct upid numbers[1];               /* one per level: allocated with level + 1 entries */
};

extern struct pid init_struct_pid;
extern spinlock_t pidmap_lock;
extern int pid_max;
extern int pid_max_min, pid_max_max;
#define PID_MAX_DEFAULT 0x8000
#define RESERVED_PIDS 300

static inline struct pid *get_pid(struct pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}
void put_pid(struct pid *pid);

struct task_struct *pid_task(struct pid *pid, enum pid_type type);
struct task_struct *get_pid_task(struct pid *pid, enum pid_type type);
struct pid *get_task_pid(struct task_struct *task, enum pid_type type);

void attach_pid(struct task_struct *task, enum pid_type type);
void detach_pid(struct task_struct *task, enum pid_type type);
void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid);
void exchange_tids(struct task_struct *task, struct task_struct *old);
void transfer_pid(struct task_struct *old, struct task_struct *new_task, enum pid_type type);

/* alloc_pid: error pointer on failure. set_tid: requested numbers (innermost first), may be null. */
struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size);
void free_pid(struct pid *pid);
void disable_pid_allocation(struct pid_namespace *ns);

/* Lookups: under rcu_read_lock (or tasklist_lock). */
struct pid *find_pid_ns(int nr, struct pid_namespace *ns);
struct pid *find_vpid(int nr);
struct pid *find_get_pid(int nr);
struct pid *find_ge_pid(int nr, struct pid_namespace *ns);
struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns);
struct task_struct *find_task_by_vpid(pid_t vnr);
struct task_struct *find_get_task_by_vpid(pid_t nr);

static inline struct pid_namespace *ns_of_pid(struct pid *pid)
{
	return pid ? pid->numbers[pid->level].ns : nullptr;
}
/* The number in the initial namespace (0 for none). */
static inline pid_t pid_nr(struct pid *pid) { return pid ? pid->numbers[0].nr : 0; }
pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns);
pid_t pid_vnr(struct pid *pid);
static inline bool is_child_reaper(struct pid *pid) { return pid->numbers[pid->level].nr == 1; }

/* A task's IDs as the namespace `ns` (or the current task's) sees them; 0 when invisible. */
pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns);
pid_t task_pid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_pid_vnr(struct task_struct *tsk);
pid_t task_tgid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_tgid_vnr(struct task_struct *tsk);
pid_t task_pgrp_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_pgrp_vnr(struct task_struct *tsk);
pid_t task_session_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_session_vnr(struct task_struct *tsk);
pid_t task_ppid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns);
pid_t task_ppid_nr(struct task_struct *tsk);
struct pid *task_pid(struct task_struct *task);
/* The pid of `type` a task uses (its own, its group's, its process group's or session's). */
struct pid *task_pid_type(struct task_struct *task, enum pid_type type);
struct pid *task_tgid(struct task_struct *task);
struct pid *task_pgrp(struct task_struct *task);
struct pid *task_session(struct task_struct *task);
pid_t task_tgid_nr(struct task_struct *tsk);

/* pidfds */
extern const struct file_operations pidfd_fops;
int pidfd_create(struct pid *pid, unsigned int flags);
struct pid *pidfd_pid(const struct file *file);
struct pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);

#define do_each_pid_task(pid, type, task)                                            \
	do {                                                                         \
		if ((pid) != nullptr)                                                \
			for (struct hlist_node *__n = (pid)->tasks[type].first;      \
			     __n && ((task) = pid_links_task(__n, type), true);      \
			     __n = __n->next) {
#define while_each_pid_task(pid, type, task) \
				if (type == PIDTYPE_PID) \
					break;           \
			}                        \
	} while (0)

/* The task that owns one of its pid_links. */
struct task_struct *pid_links_task(struct hlist_node *node, enum pid_type type);
