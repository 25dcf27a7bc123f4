/*
 * Stand-ins for the security framework's credential and task hooks and the exec code's
 * dumpability policy, replaced at link time by their owners.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>
#include <quarn/pending_proc.h>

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
