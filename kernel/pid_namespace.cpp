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
#include <uapi/quarn/wait.h>
#include <quarn/capability.h>
#include <quarn/nsproxy.h>
#include <quarn/proc_ns.h>
#include <quarn/rcupdate.h>
#include <quarn/acct.h>
#include <quarn/sysctl.h>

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
		return (struct pid_namespace *)ERR_PTR(-EINVAL);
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
	ns->ns.ops = &pidns_operations;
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

/* "ns_last_pid": the last number handed out in the caller's namespace; writing moves the cursor. */
static int pid_ns_ctl_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct pid_namespace *pid_ns = task_active_pid_ns(current);
	if (write && !ns_capable(pid_ns->user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	int next = (int)idr_get_cursor(&pid_ns->idr) - 1;
	struct ctl_table tmp = *table;
	tmp.data = &next;
	int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
	if (!ret && write)
		idr_set_cursor(&pid_ns->idr, (unsigned int)next + 1);
	return ret;
}

static int ns_last_pid_zero;
static struct ctl_table pid_ns_ctl_table[] = {
	{ .procname = "ns_last_pid", .maxlen = sizeof(int), .mode = 0666,
	  .proc_handler = pid_ns_ctl_handler, .extra1 = &ns_last_pid_zero, .extra2 = &pid_max },
	{},
};

static int __init pid_namespaces_init(void)
{
	pid_ns_cachep = KMEM_CACHE(pid_namespace, SLAB_PANIC);
	register_sysctl("kernel", pid_ns_ctl_table);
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

/*
 * The init of a namespace is exiting with no thread left to take over: nothing new may enter,
 * every other task is killed, and the init waits until all of them are reaped.
 */
void zap_pid_ns_processes(struct pid_namespace *pid_ns)
{
	struct task_struct *me = current;
	unsigned int init_pids = thread_group_leader(me) ? 1 : 2;

	disable_pid_allocation(pid_ns);

	/* Children that exit from now on are reaped at once. */
	spin_lock_irq(&me->sighand->siglock);
	me->sighand->action[SIGCHLD - 1].sa.sa_handler = SIG_IGN;
	spin_unlock_irq(&me->sighand->siglock);

	read_lock(&tasklist_lock);
	int nr = 2;
	struct pid *pid;
	rcu_read_lock();
	while ((pid = (struct pid *)idr_get_next(&pid_ns->idr, &nr)) != nullptr) {
		struct task_struct *task = pid_task(pid, PIDTYPE_PID);
		if (task && !sigismember(&task->pending.signal, SIGKILL))
			group_send_sig_info(SIGKILL, SEND_SIG_PRIV, task, PIDTYPE_TGID);
		nr++;
	}
	rcu_read_unlock();
	read_unlock(&tasklist_lock);

	/* Reap the children that were already zombies, and wait for the others. */
	long rc;
	do {
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		rc = kernel_wait4(-1, user_ptr<int>(), __WALL, user_ptr<struct rusage>());
	} while (rc != -ECHILD);

	/* Tasks reaped by someone else, and non-leader threads, still hold numbers here. */
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(pid_ns->pid_allocated) == init_pids)
			break;
		clear_tsk_thread_flag(current, TIF_SIGPENDING);
		schedule();
	}
	__set_current_state(TASK_RUNNING);

	if (pid_ns->reboot)
		me->signal->group_exit_code = pid_ns->reboot;

	acct_exit_ns(pid_ns);
}

/* --- namespace files ------------------------------------------------------------------------ */

static struct pid_namespace *to_pid_ns(struct ns_common *ns)
{
	return container_of(ns, struct pid_namespace, ns);
}

static struct ns_common *pidns_get(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;
	rcu_read_lock();
	struct pid *pid = task_pid(task);
	if (pid) {
		ns = ns_of_pid(pid);
		get_pid_ns(ns);
	}
	rcu_read_unlock();
	return ns ? &ns->ns : nullptr;
}

static struct ns_common *pidns_for_children_get(struct task_struct *task)
{
	struct pid_namespace *ns = nullptr;
	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->pid_ns_for_children;
		get_pid_ns(ns);
	}
	task_unlock(task);
	if (ns) {
		/* A namespace without its init yet cannot be opened. */
		read_lock(&tasklist_lock);
		bool no_reaper = !ns->child_reaper;
		read_unlock(&tasklist_lock);
		if (no_reaper) {
			put_pid_ns(ns);
			ns = nullptr;
		}
	}
	return ns ? &ns->ns : nullptr;
}

static void pidns_put(struct ns_common *ns)
{
	put_pid_ns(to_pid_ns(ns));
}

static int pidns_install(struct nsproxy *nsproxy, struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *new_ns = to_pid_ns(ns);
	if (!ns_capable(new_ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	/* Only the active namespace or one below it. */
	if (new_ns->level < active->level)
		return -EINVAL;
	struct pid_namespace *ancestor = new_ns;
	while (ancestor->level > active->level)
		ancestor = ancestor->parent;
	if (ancestor != active)
		return -EINVAL;
	put_pid_ns(nsproxy->pid_ns_for_children);
	nsproxy->pid_ns_for_children = get_pid_ns(new_ns);
	return 0;
}

static struct ns_common *pidns_get_parent(struct ns_common *ns)
{
	struct pid_namespace *active = task_active_pid_ns(current);
	struct pid_namespace *pid_ns = to_pid_ns(ns)->parent;
	/* The parent is reachable only from it or from above it. */
	for (struct pid_namespace *p = pid_ns; p; p = p->parent) {
		if (p == active)
			return &get_pid_ns(pid_ns)->ns;
	}
	return (struct ns_common *)ERR_PTR(-EPERM);
}

static struct user_namespace *pidns_owner(struct ns_common *ns)
{
	return to_pid_ns(ns)->user_ns;
}

const struct proc_ns_operations pidns_operations = {
	.name = "pid",
	.real_ns_name = nullptr,
	.type = CLONE_NEWPID,
	.get = pidns_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};

const struct proc_ns_operations pidns_for_children_operations = {
	.name = "pid_for_children",
	.real_ns_name = "pid",
	.type = CLONE_NEWPID,
	.get = pidns_for_children_get,
	.put = pidns_put,
	.install = pidns_install,
	.owner = pidns_owner,
	.get_parent = pidns_get_parent,
};
