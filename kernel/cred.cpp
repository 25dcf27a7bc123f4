/*
 * Credentials: the "cred_jar" cache, copying a task's credentials at fork and for changes,
 * committing and aborting prepared records, temporary overrides and the RCU-delayed release.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/panic.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/user.h>
#include <quarn/user_namespace.h>

static struct kmem_cache *cred_jar;

struct group_info init_groups = { .usage = ATOMIC_INIT(2), .ngroups = 0 };

struct cred init_cred = {
	.usage = ATOMIC_INIT(4),
	.uid = GLOBAL_ROOT_UID,
	.gid = GLOBAL_ROOT_GID,
	.suid = GLOBAL_ROOT_UID,
	.sgid = GLOBAL_ROOT_GID,
	.euid = GLOBAL_ROOT_UID,
	.egid = GLOBAL_ROOT_GID,
	.fsuid = GLOBAL_ROOT_UID,
	.fsgid = GLOBAL_ROOT_GID,
	.securebits = 0,
	.cap_inheritable = { { 0, 0 } },
	.cap_permitted = { { 0xFFFFFFFFU, 0x3FU } },
	.cap_effective = { { 0xFFFFFFFFU, 0x3FU } },
	.cap_bset = { { 0xFFFFFFFFU, 0x3FU } },
	.cap_ambient = { { 0, 0 } },
	.jit_keyring = 0,
	.session_keyring = nullptr,
	.process_keyring = nullptr,
	.thread_keyring = nullptr,
	.request_key_auth = nullptr,
	.security = nullptr,
	.user = INIT_USER,
	.user_ns = &init_user_ns,
	.group_info = &init_groups,
	.non_rcu = 0,
};

static void put_cred_rcu(struct rcu_head *rcu)
{
	struct cred *cred = container_of(rcu, struct cred, rcu);
	if (atomic_read(&cred->usage) != 0)
		panic("CRED: put_cred_rcu() sees %p with usage %d\n", cred, atomic_read(&cred->usage));
	security_cred_free(cred);
	if (cred->group_info)
		put_group_info(cred->group_info);
	free_uid(cred->user);
	if (cred->user_ns)
		put_user_ns(cred->user_ns);
	kmem_cache_free(cred_jar, cred);
}

void __put_cred(struct cred *cred)
{
	BUG_ON(atomic_read(&cred->usage) != 0);
	BUG_ON(cred == current->cred || cred == current->real_cred);
	if (cred->non_rcu)
		put_cred_rcu(&cred->rcu);
	else
		call_rcu(&cred->rcu, put_cred_rcu);
}

void exit_creds(struct task_struct *tsk)
{
	const struct cred *cred = tsk->real_cred;
	tsk->real_cred = nullptr;
	put_cred(cred);
	cred = tsk->cred;
	tsk->cred = nullptr;
	put_cred(cred);
}

const struct cred *get_task_cred(struct task_struct *task)
{
	const struct cred *cred;
	rcu_read_lock();
	do {
		cred = __task_cred(task);
		BUG_ON(!cred);
	} while (!get_cred_rcu(cred));
	rcu_read_unlock();
	return cred;
}

/* Takes the references a copied record holds. */
static void get_cred_refs(struct cred *c)
{
	get_group_info(c->group_info);
	get_uid(c->user);
	get_user_ns(c->user_ns);
}

struct cred *cred_alloc_blank(void)
{
	struct cred *n = (struct cred *)kmem_cache_zalloc(cred_jar, GFP_KERNEL);
	if (!n)
		return nullptr;
	atomic_set(&n->usage, 1);
	if (security_cred_alloc_blank(n, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

struct cred *prepare_creds(void)
{
	const struct cred *old = current->cred;
	struct cred *n = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!n)
		return nullptr;
	memcpy(n, old, sizeof(struct cred));
	atomic_set(&n->usage, 1);
	n->non_rcu = 0;
	get_cred_refs(n);
	n->security = nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		abort_creds(n);
		return nullptr;
	}
	return n;
}

struct cred *prepare_exec_creds(void)
{
	struct cred *n = prepare_creds();
	if (!n)
		return n;
	/* A new program gets neither the thread's nor the process's keyring. */
	n->thread_keyring = nullptr;
	n->process_keyring = nullptr;
	return n;
}

int copy_creds(struct task_struct *p, unsigned long clone_flags)
{
	if (!p->cred->thread_keyring && (clone_flags & CLONE_THREAD)) {
		p->real_cred = get_cred(p->cred);
		get_cred(p->cred);
		atomic_inc(&p->cred->user->processes);
		return 0;
	}
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	if (clone_flags & CLONE_NEWUSER) {
		int ret = create_user_ns(n);
		if (ret < 0) {
			put_cred(n);
			return ret;
		}
	}
	n->thread_keyring = nullptr;
	if (!(clone_flags & CLONE_THREAD))
		n->process_keyring = nullptr;
	atomic_inc(&n->user->processes);
	p->cred = p->real_cred = get_cred(n);
	return 0;
}

static bool cred_cap_issubset(const struct cred *set, const struct cred *subset)
{
	const struct user_namespace *set_ns = set->user_ns;
	const struct user_namespace *subset_ns = subset->user_ns;
	if (set_ns == subset_ns) {
		for (int i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
			if (subset->cap_permitted.cap[i] & ~set->cap_permitted.cap[i])
				return false;
		return true;
	}
	for (; subset_ns != &init_user_ns; subset_ns = subset_ns->parent)
		if (subset_ns->parent == set_ns && uid_eq(subset_ns->owner, set->euid))
			return true;
	return false;
}

int commit_creds(struct cred *new_cred)
{
	struct task_struct *task = current;
	const struct cred *old = task->real_cred;

	BUG_ON(task->cred != old);
	BUG_ON(atomic_read(&new_cred->usage) < 1);

	get_cred(new_cred);
	if (!uid_eq(old->euid, new_cred->euid) || !gid_eq(old->egid, new_cred->egid) ||
	    !uid_eq(old->fsuid, new_cred->fsuid) || !gid_eq(old->fsgid, new_cred->fsgid) ||
	    !cred_cap_issubset(old, new_cred)) {
		if (task->mm)
			set_dumpable(task->mm, suid_dumpable);
		task->pdeath_signal = 0;
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
	}
	if (new_cred->user != old->user)
		atomic_inc(&new_cred->user->processes);
	__atomic_store_n(&task->real_cred, new_cred, __ATOMIC_RELEASE);
	__atomic_store_n(&task->cred, new_cred, __ATOMIC_RELEASE);
	if (new_cred->user != old->user)
		atomic_dec(&old->user->processes);
	put_cred(old);
	put_cred(old);
	return 0;
}

void abort_creds(struct cred *new_cred)
{
	BUG_ON(atomic_read(&new_cred->usage) < 1);
	put_cred(new_cred);
}

const struct cred *override_creds(const struct cred *new_cred)
{
	const struct cred *old = current->cred;
	get_new_cred(const_cast<struct cred *>(new_cred));
	__atomic_store_n(&current->cred, new_cred, __ATOMIC_RELEASE);
	return old;
}

void revert_creds(const struct cred *old)
{
	const struct cred *override = current->cred;
	__atomic_store_n(&current->cred, old, __ATOMIC_RELEASE);
	put_cred(override);
}

struct cred *prepare_kernel_cred(struct task_struct *daemon)
{
	struct cred *n = (struct cred *)kmem_cache_alloc(cred_jar, GFP_KERNEL);
	if (!n)
		return nullptr;
	const struct cred *old = daemon ? get_task_cred(daemon) : get_cred(&init_cred);
	*n = *old;
	atomic_set(&n->usage, 1);
	n->non_rcu = 0;
	get_cred_refs(n);
	n->session_keyring = n->process_keyring = n->thread_keyring = n->request_key_auth = nullptr;
	n->jit_keyring = 1;
	n->security = nullptr;
	if (security_prepare_creds(n, old, GFP_KERNEL) < 0) {
		put_cred(n);
		put_cred(old);
		return nullptr;
	}
	put_cred(old);
	return n;
}

int cred_fscmp(const struct cred *a, const struct cred *b)
{
	if (a == b)
		return 0;
	if (uid_lt(a->fsuid, b->fsuid))
		return -1;
	if (uid_gt(a->fsuid, b->fsuid))
		return 1;
	if (gid_lt(a->fsgid, b->fsgid))
		return -1;
	if (gid_gt(a->fsgid, b->fsgid))
		return 1;
	const struct group_info *ga = a->group_info, *gb = b->group_info;
	if (ga == gb)
		return 0;
	if (!ga)
		return -1;
	if (!gb)
		return 1;
	if (ga->ngroups != gb->ngroups)
		return ga->ngroups < gb->ngroups ? -1 : 1;
	for (int i = 0; i < ga->ngroups; i++) {
		if (gid_lt(ga->gid[i], gb->gid[i]))
			return -1;
		if (gid_gt(ga->gid[i], gb->gid[i]))
			return 1;
	}
	return 0;
}


void __init cred_init(void)
{
	cred_jar = kmem_cache_create("cred_jar", sizeof(struct cred), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT,
				     nullptr);
}

bool task_no_new_privs(struct task_struct *p)
{
	return test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags);
}
