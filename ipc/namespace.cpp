/* IPC namespaces: the initial one, new ones for CLONE_NEWIPC, and their teardown. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <quarn/sched.h>
#include <quarn/nsproxy.h>
#include <uapi/quarn/sched.h>
#include <quarn/ipc_namespace.h>
#include <quarn/sem.h>
#include <quarn/msg.h>
#include <quarn/shm.h>
#include <quarn/proc_ns.h>

struct ipc_namespace init_ipc_ns = {
	.count = REFCOUNT_INIT(1),
	.user_ns = &init_user_ns,
	.ns = { .inum = 0xEFFFFFFFU },
};

struct ipc_namespace *current_ipc_ns(void)
{
	struct nsproxy *nsp = current->nsproxy;
	if (!nsp || !nsp->ipc_ns)
		return &init_ipc_ns;
	return nsp->ipc_ns;
}

struct ipc_namespace *get_ipc_ns_exported(struct ipc_namespace *ns) { return get_ipc_ns(ns); }
struct ipc_namespace *show_init_ipc_ns(void) { return &init_ipc_ns; }

struct ipc_namespace *copy_ipcs(unsigned long flags, struct user_namespace *user_ns,
				struct ipc_namespace *old)
{
	if (!(flags & CLONE_NEWIPC))
		return get_ipc_ns(old);
	struct ipc_namespace *ns = (struct ipc_namespace *)kzalloc(sizeof(*ns), GFP_KERNEL);
	if (!ns)
		return (struct ipc_namespace *)ERR_PTR(-ENOMEM);
	int err = ns_alloc_inum(&ns->ns);
	if (err) {
		kfree(ns);
		return (struct ipc_namespace *)ERR_PTR(err);
	}
	refcount_set(&ns->count, 1);
	ns->ns.ops = &ipcns_operations;
	ns->user_ns = get_user_ns(user_ns);
	err = mq_init_ns(ns);
	if (err) {
		put_user_ns(ns->user_ns);
		ns_free_inum(&ns->ns);
		kfree(ns);
		return (struct ipc_namespace *)ERR_PTR(err);
	}
	sem_init_ns(ns);
	msg_init_ns(ns);
	shm_init_ns(ns);
	return ns;
}

void put_ipc_ns(struct ipc_namespace *ns)
{
	if (!ns || !refcount_dec_and_test(&ns->count))
		return;
	if (ns == &init_ipc_ns)
		return;
	mq_put_mnt(ns);
	sem_exit_ns(ns);
	msg_exit_ns(ns);
	shm_exit_ns(ns);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kfree(ns);
}

static int __init ipc_init(void)
{
	sem_init();
	msg_init();
	shm_init();
	return 0;
}
device_initcall(ipc_init);

/* --- namespace files ------------------------------------------------------------------------ */

static struct ipc_namespace *to_ipc_ns(struct ns_common *ns)
{
	return container_of(ns, struct ipc_namespace, ns);
}

static struct ns_common *ipcns_get(struct task_struct *task)
{
	struct ipc_namespace *ns = nullptr;
	task_lock(task);
	if (task->nsproxy)
		ns = get_ipc_ns(task->nsproxy->ipc_ns);
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void ipcns_put(struct ns_common *ns)
{
	put_ipc_ns(to_ipc_ns(ns));
}

static int ipcns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct ipc_namespace *ns = to_ipc_ns(new_ns);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	/* Undo entries belong to the semaphores of the namespace being left. */
	exit_sem(current);
	put_ipc_ns(nsproxy->ipc_ns);
	nsproxy->ipc_ns = get_ipc_ns(ns);
	return 0;
}

static struct user_namespace *ipcns_owner(struct ns_common *ns)
{
	return to_ipc_ns(ns)->user_ns;
}

const struct proc_ns_operations ipcns_operations = {
	.name = "ipc",
	.real_ns_name = nullptr,
	.type = CLONE_NEWIPC,
	.get = ipcns_get,
	.put = ipcns_put,
	.install = ipcns_install,
	.owner = ipcns_owner,
	.get_parent = nullptr,
};
