/*
 * Types and services the signal code needs from the process code that its headers do not hold
 * yet. Folded into their owners' headers once those exist.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>

struct task_struct;
struct user_struct;
struct pid;

#include <quarn/pid.h>               /* enum pid_type */
#include <uapi/quarn/resource.h>     /* struct rlimit, RLIM_NLIMITS */

/* The user charged for queued signals: the real user of the target, referenced. */
struct user_struct *task_real_user(struct task_struct *t);
void free_uid(struct user_struct *up);
/* The user's count of queued signal records. */
atomic_t *user_sigpending(struct user_struct *up);
/* Real uid of a task, in the initial numbering. */
unsigned int task_real_uid(struct task_struct *t);
/* Saved uid and effective uid; used by the kill permission check. */
unsigned int task_saved_uid(struct task_struct *t);
unsigned int current_euid_val(void);
bool capable_kill(struct task_struct *t);

/* Thread-group and process-group walking. */
struct task_struct *find_task_by_vpid(pid_t nr);
pid_t task_pgrp_nr(struct task_struct *t);
pid_t task_session_nr(struct task_struct *t);
/* Group exit: kills the other threads and exits with `exit_code`; does not return. */
[[noreturn]] void do_group_exit(int exit_code);
/* Wakes the parent's waiters in wait4/waitid. */
void __wake_up_parent(struct task_struct *p, struct task_struct *parent);
/* Is the current task's process group orphaned (no member has a parent in another group of
 * the same session)? */
bool is_current_pgrp_orphaned(void);
