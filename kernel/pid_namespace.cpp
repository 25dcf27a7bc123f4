/*
 * PID namespaces: creation at clone/unshare with CLONE_NEWPID (a child numbering one level
 * deeper, its own number space and record cache), and release with the last reference.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/mutex.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/sched/signal.h>
#include <uapi/quarn/reboot.h>

static struct kmem_cache *pid_ns_cachep;
static struct kmem_cache *pid_caches[MAX_PID_NS_LEVEL + 1];
static char pid_cache_names[MAX_PID_NS_LEVEL + 1][12];
static DEFINE_MUTEX(pid_caches_mutex);

/* The cache of pid records with level + 1 numbers. */
static struct kmem_cache *create_pid_cachep(unsigned int level)
{
	mutex_guard g(&pid_caches_mutex);
	if (!pid_caches[level]) {
		snprintf(pid_cache_names[level], sizeof(pid_cache_names[level]), "pid_%u", level + 1);
		unsigned int size = (unsigned int)(sizeof(struct pid) + level * sizeof(struct upid));
		pid_caches[level] = kmem_cache_create(pid_cache_names[level], size, 0, SLAB_HWCACHE_ALIGN, nullptr);
	}
	return pid_caches[level];
}

static struct pid_namespace *create_pid_namespace(struct user_namespace *user_ns, struct pid_namespace *parent)
{
	unsigned int level = parent->level + 1;
	if (!in_userns(parent->user_ns, user_ns))
		return (struct pid_namespace *)ERR_PTR(-EPERM);
	if (level > MAX_PID_NS_LEVEL)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_PID_NAMESPACES);
	if (!ucounts)
		return (struct pid_namespace *)ERR_PTR(-ENOSPC);
	int err = -ENOMEM;
	struct pid_namespace *ns = pid_ns_cachep ? (struct pid_namespace *)kmem_cache_zalloc(pid_ns_cachep, GFP_KERNEL)
						 : nullptr;
	if (!ns)
		goto out_dec;
	idr_init(&ns->idr);
	ns->pid_cachep = create_pid_cachep(level);
	if (!ns->pid_cachep)
		goto out_free;
	err = ns_alloc_inum(&ns->ns);
	if (err)
		goto out_free;
	kref_init(&ns->kref);
	ns->level = level;
	ns->parent = get_pid_ns(parent);
	ns->user_ns = get_user_ns(user_ns);
	ns->ucounts = ucounts;
	ns->pid_allocated = PIDNS_ADDING;
	return ns;
out_free:
	kmem_cache_free(pid_ns_cachep, ns);
out_dec:
	dec_ucount(ucounts, UCOUNT_PID_NAMESPACES);
	return (struct pid_namespace *)ERR_PTR(err);
}

struct pid_namespace *copy_pid_ns(unsigned long flags, struct user_namespace *user_ns, struct pid_namespace *old_ns)
{
	if (!(flags & CLONE_NEWPID))
		return get_pid_ns(old_ns);
	/* Only a task whose children already go to its own namespace may start a deeper one. */
	if (task_active_pid_ns(current) != old_ns)
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
	return create_pid_namespace(user_ns, old_ns);
}

static void delayed_free_pidns(struct rcu_head *p)
{
	struct pid_namespace *ns = container_of(p, struct pid_namespace, rcu);
	dec_ucount(ns->ucounts, UCOUNT_PID_NAMESPACES);
	put_user_ns(ns->user_ns);
	kmem_cache_free(pid_ns_cachep, ns);
}

static void free_pid_ns(struct kref *kref)
{
	struct pid_namespace *ns = container_of(kref, struct pid_namespace, kref);
	ns_free_inum(&ns->ns);
	idr_destroy(&ns->idr);
	call_rcu(&ns->rcu, delayed_free_pidns);
}

void put_pid_ns(struct pid_namespace *ns)
{
	while (ns != &init_pid_ns) {
		struct pid_namespace *parent = ns->parent;
		if (!kref_put(&ns->kref, free_pid_ns))
			break;
		ns = parent;
	}
}

struct pid_namespace *task_active_pid_ns(struct task_struct *tsk)
{
	return ns_of_pid(task_pid(tsk));
}

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = KMEM_CACHE(pid_namespace, SLAB_PANIC);
	return 0;
}
device_initcall(pid_namespaces_init);

/*
 * reboot() inside a child namespace ends that namespace: its init is killed and the reason
 * (SIGHUP for a restart, SIGINT for halt and power-off) becomes its exit signal.
 */
int reboot_pid_ns(struct pid_namespace *pid_ns, int cmd)
{
	if (pid_ns == &init_pid_ns)
		return 0;
	switch ((unsigned int)cmd) {
	case REBOOT_CMD_RESTART2:
	case REBOOT_CMD_RESTART:
		pid_ns->reboot = SIGHUP;
		break;
	case REBOOT_CMD_POWER_OFF:
	case REBOOT_CMD_HALT:
		pid_ns->reboot = SIGINT;
		break;
	default:
		return -EINVAL;
	}
	read_lock(&tasklist_lock);
	send_sig(SIGKILL, pid_ns->child_reaper, 1);
	read_unlock(&tasklist_lock);
	do_exit(0);
}
