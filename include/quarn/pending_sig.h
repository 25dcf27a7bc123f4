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

/* The user charged for queued signals: the real user of the target, referenced (or null). */
struct user_struct *task_real_user(struct task_struct *t);
/* The user's count of queued signal records (the root user's for null). */
atomic_t *user_sigpending(struct user_struct *up);
/* Real and saved uid of a task and the caller's effective uid, as numbers. */
unsigned int task_real_uid(struct task_struct *t);
unsigned int task_saved_uid(struct task_struct *t);
unsigned int current_euid_val(void);

/* Is the current task's process group orphaned (no member has a parent in another group of
 * the same session)? */
bool is_current_pgrp_orphaned(void);

/* Writes a core file for the current task's fatal signal (program execution area). */
struct kernel_siginfo;
void do_coredump(const struct kernel_siginfo *siginfo);
