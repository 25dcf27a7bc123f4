/*
 * Namespace sets: one counted nsproxy per set of namespaces, shared by tasks until one of them
 * gets a new namespace of some kind at clone or unshare. Namespace-file inode numbers too.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/nsproxy.h>
#include <quarn/utsname.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/mnt_namespace.h>
#include <quarn/ipc_namespace.h>
#include <quarn/proc_ns.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/syscalls.h>

struct nsproxy init_nsproxy = {
	.count = ATOMIC_INIT(1),
	.uts_ns = &init_uts_ns,
	.ipc_ns = &init_ipc_ns,
	.mnt_ns = nullptr,
	.pid_ns_for_children = &init_pid_ns,
	.net_ns = nullptr,
	.cgroup_ns = nullptr,
};

static struct kmem_cache *nsproxy_cachep;

/* Namespace-file inode numbers: below the fixed numbers of the initial namespaces. */
static DEFINE_IDA(ns_inum_ida);
#define NS_INUM_BASE 0xF0000000U

int ns_alloc_inum(struct ns_common *ns)
{
	int id = ida_alloc_max(&ns_inum_ida, 0x0FFFFFFF - 0x10, GFP_KERNEL);
	if (id < 0)
		return id;
	ns->inum = NS_INUM_BASE + (unsigned int)id;
	return 0;
}

void ns_free_inum(struct ns_common *ns)
{
	if (ns->inum >= NS_INUM_BASE && ns->inum < NS_INUM_BASE + 0x0FFFFFF0U)
		ida_free(&ns_inum_ida, ns->inum - NS_INUM_BASE);
}

/* Kinds this kernel can create anew; the others are shared with the parent only. */
#define SUPPORTED_NS_FLAGS (CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC | CLONE_NEWPID)

static struct nsproxy *create_new_namespaces(unsigned long flags, struct task_struct *tsk,
					     struct user_namespace *user_ns, struct fs_struct *new_fs)
{
	if (flags & CLONE_NS_FLAGS_ALL & ~SUPPORTED_NS_FLAGS)
		return (struct nsproxy *)ERR_PTR(-EINVAL);
	if (!nsproxy_cachep)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	struct nsproxy *n = (struct nsproxy *)kmem_cache_zalloc(nsproxy_cachep, GFP_KERNEL);
	if (!n)
		return (struct nsproxy *)ERR_PTR(-ENOMEM);
	atomic_set(&n->count, 1);
	struct nsproxy *old = tsk->nsproxy;
	long err;
	n->net_ns = old->net_ns;
	n->cgroup_ns = old->cgroup_ns;
	n->mnt_ns = copy_mnt_ns(flags, old->mnt_ns, user_ns, new_fs ? new_fs : tsk->fs);
	if (IS_ERR(n->mnt_ns)) {
		err = PTR_ERR(n->mnt_ns);
		goto out_free;
	}
	n->uts_ns = copy_utsname(flags, user_ns, old->uts_ns);
	if (IS_ERR(n->uts_ns)) {
		err = PTR_ERR(n->uts_ns);
		goto out_mnt;
	}
	n->ipc_ns = copy_ipcs(flags, user_ns, old->ipc_ns);
	if (IS_ERR(n->ipc_ns)) {
		err = PTR_ERR(n->ipc_ns);
		put_uts_ns(n->uts_ns);
		goto out_mnt;
	}
	n->pid_ns_for_children = copy_pid_ns(flags, user_ns, old->pid_ns_for_children);
	if (IS_ERR(n->pid_ns_for_children)) {
		err = PTR_ERR(n->pid_ns_for_children);
		put_ipc_ns(n->ipc_ns);
		put_uts_ns(n->uts_ns);
		goto out_mnt;
	}
	return n;
out_mnt:
	put_mnt_ns(n->mnt_ns);
out_free:
	kmem_cache_free(nsproxy_cachep, n);
	return (struct nsproxy *)ERR_PTR(err);
}

int copy_namespaces(unsigned long flags, struct task_struct *tsk)
{
	struct nsproxy *old = tsk->nsproxy;
	struct user_namespace *user_ns = tsk->real_cred->user_ns;
	if (!(flags & CLONE_NS_FLAGS_ALL)) {
		get_nsproxy(old);
		return 0;
	}
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & (CLONE_NEWIPC | CLONE_SYSVSEM)) == (CLONE_NEWIPC | CLONE_SYSVSEM))
		return -EINVAL;
	struct nsproxy *n = create_new_namespaces(flags, tsk, user_ns, nullptr);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	tsk->nsproxy = n;
	return 0;
}

void free_nsproxy(struct nsproxy *ns)
{
	if (ns->mnt_ns)
		put_mnt_ns(ns->mnt_ns);
	if (ns->uts_ns)
		put_uts_ns(ns->uts_ns);
	if (ns->ipc_ns)
		put_ipc_ns(ns->ipc_ns);
	if (ns->pid_ns_for_children)
		put_pid_ns(ns->pid_ns_for_children);
	kmem_cache_free(nsproxy_cachep, ns);
}

int unshare_nsproxy_namespaces(unsigned long unshare_flags, struct nsproxy **new_nsp, struct cred *new_cred,
			       struct fs_struct *new_fs)
{
	if (!(unshare_flags & CLONE_NS_FLAGS_ALL))
		return 0;
	struct user_namespace *user_ns = new_cred ? new_cred->user_ns : current_user_ns();
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct nsproxy *n = create_new_namespaces(unshare_flags, current, user_ns, new_fs);
	if (IS_ERR(n))
		return (int)PTR_ERR(n);
	*new_nsp = n;
	return 0;
}

void switch_task_namespaces(struct task_struct *p, struct nsproxy *n)
{
	might_sleep();
	task_lock(p);
	struct nsproxy *old = p->nsproxy;
	p->nsproxy = n;
	task_unlock(p);
	if (old)
		put_nsproxy(old);
}

void exit_task_namespaces(struct task_struct *p)
{
	switch_task_namespaces(p, nullptr);
}

/*
 * setns: join the namespace an nsfs descriptor stands for. The caller gets a fresh copy of
 * its record with the kind's member replaced (user namespaces change the credentials instead).
 */
static long sys_setns(int fd, int nstype)
{
	struct file *file = proc_ns_fget(fd);
	if (IS_ERR(file))
		return PTR_ERR(file);
	struct ns_common *ns = get_proc_ns(file_inode(file));
	long err = -EINVAL;
	if (nstype && ns->ops->type != nstype)
		goto out;
	{
		struct nsproxy *n = create_new_namespaces(0, current, current_user_ns(), current->fs);
		if (IS_ERR(n)) {
			err = PTR_ERR(n);
			goto out;
		}
		err = ns->ops->install(n, ns);
		if (err) {
			free_nsproxy(n);
			goto out;
		}
		switch_task_namespaces(current, n);
	}
out:
	fput(file);
	return err;
}
SYSCALL_ENTRY64(__x64_sys_setns, sys_setns)
SYSCALL_ENTRY32(__ia32_sys_setns, sys_setns)

static int __init nsproxy_cache_init(void)
{
	nsproxy_cachep = KMEM_CACHE(nsproxy, SLAB_PANIC);
	/* The initial namespaces are static; give them their kinds here. */
	init_uts_ns.ns.ops = &utsns_operations;
	init_ipc_ns.ns.ops = &ipcns_operations;
	init_pid_ns.ns.ops = &pidns_operations;
	init_user_ns.ns.ops = &userns_operations;
	return 0;
}
pure_initcall(nsproxy_cache_init);
