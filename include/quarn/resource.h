/*
 * Resource limits and usage inside the kernel: the limit table of a thread group lives in its
 * signal_struct; these read and change it.
 */
#pragma once
#include <quarn/types.h>
#include <uapi/quarn/resource.h>

struct task_struct;

/* The limits the boot task starts with (copied into every thread group at fork). */
#define _STK_LIM      (8 * 1024 * 1024)
#define MLOCK_LIMIT   (64 * 1024)
#define INR_OPEN_CUR  1024
#define INR_OPEN_MAX  4096
#define MQ_BYTES_MAX  819200
#define NR_OPEN       (1024 * 1024)


/*
 * Reads and/or sets one limit of `tsk`'s thread group: new_rlim null reads only, old_rlim null
 * writes only. 0, -EINVAL (bad resource or soft above hard), -EPERM (raising the hard limit
 * without CAP_SYS_RESOURCE, or RLIMIT_NOFILE above nr_open), -ESRCH (the group is gone).
 */
[[nodiscard]] int do_prlimit(struct task_struct *tsk, unsigned int resource, struct rlimit *new_rlim,
			     struct rlimit *old_rlim);
void getrusage(struct task_struct *p, int who, struct rusage *ru);
void update_rlimit_cpu(struct task_struct *task, unsigned long rlim_new);

extern unsigned int sysctl_nr_open;

/* Fills the first process's limit table (NPROC and SIGPENDING from the thread maximum). */
void init_boot_rlimits(struct rlimit *rlim);

#include <quarn/sched.h>
#include <quarn/sched/signal.h> /* task_rlimit: the limits live in the group's signal state */
static inline unsigned long task_rlimit_max(const struct task_struct *t, unsigned int limit)
{
	return READ_ONCE(t->signal->rlim[limit].rlim_max);
}
/* The current task's soft and hard limits (read without locks). */
unsigned long rlimit(unsigned int limit);
unsigned long rlimit_max(unsigned int limit);
