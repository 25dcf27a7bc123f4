/*
 * Stand-ins for the security framework's credential and task hooks and the exec code's
 * dumpability policy, replaced at link time by their owners.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/pending_proc.h>

__weak int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp) { return 0; }
__weak int security_cred_alloc_blank(struct cred *cred, gfp_t gfp) { return 0; }
__weak void security_cred_free(struct cred *cred) {}
__weak void security_transfer_creds(struct cred *new_cred, const struct cred *old) {}
__weak int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags) { return 0; }
__weak int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags) { return 0; }
__weak int security_task_alloc(struct task_struct *task, unsigned long clone_flags) { return 0; }
__weak void security_task_free(struct task_struct *task) {}
__weak int security_task_setpgid(struct task_struct *p, pid_t pgid) { return 0; }
__weak int security_task_getpgid(struct task_struct *p) { return 0; }
__weak int security_task_getsid(struct task_struct *p) { return 0; }
__weak int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			       unsigned long arg5)
{
	return -ENOSYS;
}
__weak int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags) { return 0; }
__weak int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim) { return 0; }
__weak int security_task_setnice(struct task_struct *p, int nice) { return 0; }
__weak int security_task_getscheduler(struct task_struct *p) { return 0; }

/* The effective set of the current credentials, in `ns` or an ancestor's owner's sense. */
__weak bool ns_capable(struct user_namespace *ns, int cap)
{
	const struct cred *cred = current_cred();
	for (;;) {
		if (ns == cred->user_ns) {
			bool has = cred->cap_effective.cap[cap / 32] & (1U << (cap % 32));
			if (has)
				current->flags |= PF_SUPERPRIV;
			return has;
		}
		if (ns->level <= cred->user_ns->level)
			return false;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return true;
		ns = ns->parent;
	}
}

__weak bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	const struct cred *cred = get_task_cred(t);
	bool has = false;
	for (;;) {
		if (ns == cred->user_ns) {
			has = cred->cap_effective.cap[cap / 32] & (1U << (cap % 32));
			break;
		}
		if (ns->level <= cred->user_ns->level)
			break;
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid)) {
			has = true;
			break;
		}
		ns = ns->parent;
	}
	put_cred(cred);
	return has;
}

__weak int suid_dumpable = 0;
__weak void set_dumpable(struct mm_struct *mm, int value) {}
