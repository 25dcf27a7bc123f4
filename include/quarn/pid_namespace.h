/*
 * PID namespaces: nested numberings of tasks. A task has one number in its own namespace and in
 * every ancestor; the first task of a namespace is its init and reaps its orphans.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/idr.h>
#include <quarn/kref.h>
#include <quarn/ns_common.h>

#define MAX_PID_NS_LEVEL 32
/* pid_allocated's top bit: the namespace still accepts new tasks (cleared when its init exits). */
#define PIDNS_ADDING (1U << 31)

struct task_struct;
struct user_namespace;
struct ucounts;
struct kmem_cache;
struct bsd_acct_struct;

struct pid_namespace {
	struct kref kref;
	struct idr idr;                /* number -> struct pid, guarded by pidmap_lock */
	struct rcu_head rcu;
	unsigned int pid_allocated;    /* numbers in use, plus PIDNS_ADDING */
	struct task_struct *child_reaper;
	struct kmem_cache *pid_cachep;
	unsigned int level;
	struct pid_namespace *parent;
	struct user_namespace *user_ns;
	struct ucounts *ucounts;
	struct bsd_acct_struct *bacct; /* the active accounting file, or NULL */
	int reboot;                    /* the exit code its init is killed with by reboot() */
	struct ns_common ns;
};

extern struct pid_namespace init_pid_ns;

static inline struct pid_namespace *get_pid_ns(struct pid_namespace *ns)
{
	if (ns != &init_pid_ns)
		kref_get(&ns->kref);
	return ns;
}
void put_pid_ns(struct pid_namespace *ns);
struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns,
				  struct pid_namespace *old_ns);
void zap_pid_ns_processes(struct pid_namespace *pid_ns);
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd);
struct pid_namespace *task_active_pid_ns(struct task_struct *tsk);
