/* UTS namespaces: the host and domain names and system identification, per namespace. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/rwsem.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/utsname.h>
#include <quarn/nsproxy.h>
#include <quarn/user_namespace.h>
#include <quarn/sched/task.h>
#include <quarn/capability.h>
#include <quarn/proc_ns.h>
#include <generated/compile.h>

struct uts_namespace init_uts_ns = {
	.kref = { .refcount = REFCOUNT_INIT(2) },
	.name = {
		.sysname = "Quarn",
		.nodename = "(none)",
		.release = QUARN_RELEASE,
		.version = "#" QUARN_VERSION_NUMBER " SMP " QUARN_BUILD_DATE,
		.machine = "x86_64",
		.domainname = "(none)",
	},
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.ns = { .stashed = {}, .ops = nullptr, .inum = PROC_UTS_INIT_INO },
};

DECLARE_RWSEM(uts_sem);

static struct kmem_cache *uts_ns_cache;

struct new_utsname *utsname(void) { return &current->nsproxy->uts_ns->name; }
struct new_utsname *init_utsname(void) { return &init_uts_ns.name; }

struct uts_namespace *copy_utsname(unsigned long flags, struct user_namespace *user_ns,
				   struct uts_namespace *old_ns)
{
	get_uts_ns(old_ns);
	if (!(flags & CLONE_NEWUTS))
		return old_ns;
	struct uts_namespace *ns = (struct uts_namespace *)ERR_PTR(-ENOSPC);
	struct ucounts *ucounts = inc_ucount(user_ns, current_euid(), UCOUNT_UTS_NAMESPACES);
	if (!ucounts)
		goto out;
	ns = (struct uts_namespace *)kmem_cache_zalloc(uts_ns_cache, GFP_KERNEL);
	if (!ns) {
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		ns = (struct uts_namespace *)ERR_PTR(-ENOMEM);
		goto out;
	}
	if (int err = ns_alloc_inum(&ns->ns); err) {
		kmem_cache_free(uts_ns_cache, ns);
		dec_ucount(ucounts, UCOUNT_UTS_NAMESPACES);
		ns = (struct uts_namespace *)ERR_PTR(err);
		goto out;
	}
	kref_init(&ns->kref);
	ns->ns.ops = &utsns_operations;
	ns->ucounts = ucounts;
	down_read(&uts_sem);
	memcpy(&ns->name, &old_ns->name, sizeof(ns->name));
	up_read(&uts_sem);
	ns->user_ns = get_user_ns(user_ns);
out:
	put_uts_ns(old_ns);
	return ns;
}

void free_uts_ns(struct kref *kref)
{
	struct uts_namespace *ns = container_of(kref, struct uts_namespace, kref);
	dec_ucount(ns->ucounts, UCOUNT_UTS_NAMESPACES);
	put_user_ns(ns->user_ns);
	ns_free_inum(&ns->ns);
	kmem_cache_free(uts_ns_cache, ns);
}

void __init uts_ns_init(void)
{
	uts_ns_cache = kmem_cache_create("uts_namespace", sizeof(struct uts_namespace), 0, SLAB_PANIC, nullptr);
}

/* --- namespace files ------------------------------------------------------------------------ */

static struct uts_namespace *to_uts_ns(struct ns_common *ns)
{
	return container_of(ns, struct uts_namespace, ns);
}

static struct ns_common *utsns_get(struct task_struct *task)
{
	struct uts_namespace *ns = nullptr;
	task_lock(task);
	if (task->nsproxy) {
		ns = task->nsproxy->uts_ns;
		get_uts_ns(ns);
	}
	task_unlock(task);
	return ns ? &ns->ns : nullptr;
}

static void utsns_put(struct ns_common *ns)
{
	put_uts_ns(to_uts_ns(ns));
}

static int utsns_install(struct nsproxy *nsproxy, struct ns_common *new_ns)
{
	struct uts_namespace *ns = to_uts_ns(new_ns);
	if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN) || !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EPERM;
	get_uts_ns(ns);
	put_uts_ns(nsproxy->uts_ns);
	nsproxy->uts_ns = ns;
	return 0;
}

static struct user_namespace *utsns_owner(struct ns_common *ns)
{
	return to_uts_ns(ns)->user_ns;
}

const struct proc_ns_operations utsns_operations = {
	.name = "uts",
	.real_ns_name = nullptr,
	.type = CLONE_NEWUTS,
	.get = utsns_get,
	.put = utsns_put,
	.install = utsns_install,
	.owner = utsns_owner,
	.get_parent = nullptr,
};
