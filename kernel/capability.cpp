/*
 * Capabilities: the capget and capset system calls and the checks every privileged operation
 * makes. The decision is the security modules' (security_capable); these functions choose the
 * credentials and options asked, and a current-task check that succeeds records the use of
 * privilege in PF_SUPERPRIV. The checks take no locks: another task's credentials are read
 * under RCU, the current task's without protection.
 */
#define pr_fmt(fmt) "capability: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/fs.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/timex.h>
#include "sched/sched.h"

const kernel_cap_t __cap_empty_set = CAP_EMPTY_SET;

int file_caps_enabled = 1;

static int __init file_caps_disable(char *str)
{
	file_caps_enabled = 0;
	return 1;
}
__setup("no_file_caps", file_caps_disable);

/*
 * The current task's subjective credentials. Kernel threads started before credentials were
 * given to tasks have none: they act with the root credentials they would have inherited.
 */
static const struct cred *subjective_cred(void)
{
	const struct cred *cred = current_cred();
	return cred ? cred : &init_cred;
}

static const struct cred *objective_cred(struct task_struct *t)
{
	const struct cred *cred = __task_cred(t);
	return cred ? cred : &init_cred;
}

/* ---- Version check of the user records ---- */

int cap_validate_magic(user_ptr<struct __user_cap_header_struct> header, unsigned *tocopy)
{
	static bool warned_legacy, warned_v2;
	u32 version;

	if (copy_from_user(&version, user_member(header, version), sizeof(version)))
		return -EFAULT;

	switch (version) {
	case _QUARN_CAPABILITY_VERSION_1:
		if (!warned_legacy) {
			warned_legacy = true;
			char name[TASK_COMM_LEN];
			memcpy(name, current->comm, sizeof(name));
			name[TASK_COMM_LEN - 1] = '\0';
			pr_info("warning: `%s' uses 32-bit capabilities (legacy support in use)\n", name);
		}
		*tocopy = _QUARN_CAPABILITY_U32S_1;
		break;
	case _QUARN_CAPABILITY_VERSION_2:
		if (!warned_v2) {
			warned_v2 = true;
			char name[TASK_COMM_LEN];
			memcpy(name, current->comm, sizeof(name));
			name[TASK_COMM_LEN - 1] = '\0';
			pr_info("warning: `%s' uses deprecated v2 capabilities in a way that may be insecure\n",
				name);
		}
		*tocopy = _QUARN_CAPABILITY_U32S_2;
		break;
	case _QUARN_CAPABILITY_VERSION_3:
		*tocopy = _QUARN_CAPABILITY_U32S_3;
		break;
	default:
		version = _KERNEL_CAPABILITY_VERSION;
		if (copy_to_user(user_member(header, version), &version, sizeof(version)))
			return -EFAULT;
		return -EINVAL;
	}
	return 0;
}

/* ---- capget and capset ---- */

static long do_capget(user_ptr<struct __user_cap_header_struct> header,
		      user_ptr<struct __user_cap_data_struct> dataptr)
{
	kernel_cap_t pE, pI, pP;
	unsigned tocopy;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	if (!dataptr || ret)
		return (!dataptr && ret == -EINVAL) ? 0 : ret;

	if (copy_from_user(&pid, user_member(header, pid), sizeof(pid)))
		return -EFAULT;
	if (pid < 0)
		return -EINVAL;

	if (pid && pid != task_pid_vnr(current)) {
		rcu_read_lock();
		struct task_struct *target = find_task_by_vpid(pid);
		ret = target ? security_capget(target, &pE, &pI, &pP) : -ESRCH;
		rcu_read_unlock();
	} else {
		ret = security_capget(current, &pE, &pI, &pP);
	}
	if (ret)
		return ret;

	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S] = {};
	for (unsigned i = 0; i < tocopy; i++) {
		kdata[i].effective = pE.cap[i];
		kdata[i].permitted = pP.cap[i];
		kdata[i].inheritable = pI.cap[i];
	}
	if (copy_to_user(dataptr, kdata, tocopy * sizeof(struct __user_cap_data_struct)))
		return -EFAULT;
	return 0;
}

static long do_capset(user_ptr<struct __user_cap_header_struct> header,
		      user_ptr<const struct __user_cap_data_struct> data)
{
	struct __user_cap_data_struct kdata[_KERNEL_CAPABILITY_U32S] = {};
	kernel_cap_t inheritable = CAP_EMPTY_SET, permitted = CAP_EMPTY_SET, effective = CAP_EMPTY_SET;
	unsigned tocopy;
	pid_t pid;
	int ret;

	ret = cap_validate_magic(header, &tocopy);
	if (ret)
		return ret;
	if (copy_from_user(&pid, user_member(header, pid), sizeof(pid)))
		return -EFAULT;
	/* A thread changes only its own sets. */
	if (pid != 0 && pid != task_pid_vnr(current))
		return -EPERM;
	if (copy_from_user(kdata, data, tocopy * sizeof(struct __user_cap_data_struct)))
		return -EFAULT;

	for (unsigned i = 0; i < tocopy; i++) {
		effective.cap[i] = kdata[i].effective;
		permitted.cap[i] = kdata[i].permitted;
		inheritable.cap[i] = kdata[i].inheritable;
	}
	effective.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	permitted.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	inheritable.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;

	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	ret = security_capset(new_cred, subjective_cred(), &effective, &inheritable, &permitted);
	if (ret < 0) {
		abort_creds(new_cred);
		return ret;
	}
	return commit_creds(new_cred);
}

#define CAP_SYSCALL(name, fn)                  \
	SYSCALL_ENTRY64(__x64_sys_##name, fn) \
	SYSCALL_ENTRY32(__ia32_sys_##name, fn)

CAP_SYSCALL(capget, do_capget)
CAP_SYSCALL(capset, do_capset)

/* ---- The checks ---- */

static bool ns_capable_common(struct user_namespace *ns, int cap, unsigned int opts)
{
	if ((unsigned int)cap > CAP_LAST_CAP) {
		pr_crit("capable() called with invalid cap=%u\n", (unsigned int)cap);
		BUG();
	}
	if (security_capable(subjective_cred(), ns, cap, opts) == 0) {
		current->flags |= PF_SUPERPRIV;
		return true;
	}
	return false;
}

bool capable(int cap)
{
	return ns_capable_common(&init_user_ns, cap, CAP_OPT_NONE);
}

bool ns_capable(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NONE);
}

bool ns_capable_noaudit(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_NOAUDIT);
}

bool ns_capable_setid(struct user_namespace *ns, int cap)
{
	return ns_capable_common(ns, cap, CAP_OPT_INSETID);
}

static bool has_ns_capability_opts(struct task_struct *t, struct user_namespace *ns, int cap,
				   unsigned int opts)
{
	rcu_read_lock();
	int ret = security_capable(objective_cred(t), ns, cap, opts);
	rcu_read_unlock();
	return ret == 0;
}

bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NONE);
}

bool has_capability(struct task_struct *t, int cap)
{
	return has_ns_capability(t, &init_user_ns, cap);
}

bool has_ns_capability_noaudit(struct task_struct *t, struct user_namespace *ns, int cap)
{
	return has_ns_capability_opts(t, ns, cap, CAP_OPT_NOAUDIT);
}

bool has_capability_noaudit(struct task_struct *t, int cap)
{
	return has_ns_capability_noaudit(t, &init_user_ns, cap);
}

bool file_ns_capable(const struct file *file, struct user_namespace *ns, int cap)
{
	if (WARN_ON_ONCE((unsigned int)cap > CAP_LAST_CAP))
		return false;
	return security_capable(file->f_cred, ns, cap, CAP_OPT_NONE) == 0;
}

bool privileged_wrt_inode_uidgid(struct user_namespace *ns, const struct inode *inode)
{
	return kuid_has_mapping(ns, inode->i_uid) && kgid_has_mapping(ns, inode->i_gid);
}

bool capable_wrt_inode_uidgid(const struct inode *inode, int cap)
{
	struct user_namespace *ns = subjective_cred()->user_ns;
	return ns_capable_common(ns, cap, CAP_OPT_NONE) && privileged_wrt_inode_uidgid(ns, inode);
}

bool ptracer_capable(struct task_struct *tsk, struct user_namespace *ns)
{
	bool ret = true; /* an absent tracer adds no restriction */

	rcu_read_lock();
	const struct cred *cred = rcu_dereference(tsk->ptracer_cred);
	if (cred)
		ret = security_capable(cred, ns, CAP_SYS_PTRACE, CAP_OPT_NOAUDIT) == 0;
	rcu_read_unlock();
	return ret;
}

/* adjtimex: changing the clock needs CAP_SYS_TIME. */
bool adjtimex_capable(void)
{
	return capable(CAP_SYS_TIME);
}

/* Raising a scheduling priority beyond the limits needs CAP_SYS_NICE. */
bool sched_capable_priority(void)
{
	return capable(CAP_SYS_NICE);
}
