/*
 * The capability module ("capability"), always first in module order: capability checks across
 * user namespaces, the credentials of an exec with file capabilities, the fix-ups of user-ID
 * changes, the capability prctl options, ptrace, scheduling and time checks and the minimum
 * mapping address. Its hooks run in the caller's context; credentials change only through
 * prepare/commit, except an exec's new credentials, which belong to the exec until committed.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/security.h>
#include <quarn/lsm_hooks.h>
#include <uapi/quarn/prctl.h>
#include "commoncap_internal.h"

/* ---- The capability check ---- */

int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, unsigned int opts)
{
	struct user_namespace *ns = targ_ns;

	for (;;) {
		/* The credentials' own namespace: the effective set decides. */
		if (ns == cred->user_ns)
			return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
		/* Not inside the credentials' namespace. */
		if (ns->level <= cred->user_ns->level)
			return -EPERM;
		/* The creator of a namespace has every capability in it. */
		if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
			return 0;
		ns = ns->parent;
	}
}

int cap_settime(const struct timespec64 *ts, const struct timezone *tz)
{
	return capable(CAP_SYS_TIME) ? 0 : -EPERM;
}

/* ---- Ptrace ---- */

int cap_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
	const struct cred *cred = current_cred();
	int ret = 0;

	rcu_read_lock();
	const struct cred *child_cred = __task_cred(child);
	const kernel_cap_t caller_caps =
		(mode & PTRACE_MODE_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, caller_caps))
		goto out;
	if (ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

int cap_ptrace_traceme(struct task_struct *parent)
{
	int ret = 0;

	rcu_read_lock();
	const struct cred *cred = __task_cred(parent);
	const struct cred *child_cred = current_cred();
	if (cred->user_ns == child_cred->user_ns &&
	    cap_issubset(child_cred->cap_permitted, cred->cap_permitted))
		goto out;
	if (has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
		goto out;
	ret = -EPERM;
out:
	rcu_read_unlock();
	return ret;
}

/* ---- capget and capset ---- */

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
	       kernel_cap_t *permitted)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(target);
	*effective = cred->cap_effective;
	*inheritable = cred->cap_inheritable;
	*permitted = cred->cap_permitted;
	rcu_read_unlock();
	return 0;
}

/* Whether the caller may add to its inheritable set beyond its permitted set. */
static bool cap_inh_is_capped(void)
{
	return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0;
}

bool cap_ambient_invariant_ok(const struct cred *cred)
{
	return cap_issubset(cred->cap_ambient,
			    cap_intersect(cred->cap_permitted, cred->cap_inheritable));
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
	       const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
	if (cap_inh_is_capped() &&
	    !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
		return -EPERM;
	if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
		return -EPERM;
	if (!cap_issubset(*permitted, old->cap_permitted))
		return -EPERM;
	if (!cap_issubset(*effective, *permitted))
		return -EPERM;

	new_cred->cap_effective = *effective;
	new_cred->cap_inheritable = *inheritable;
	new_cred->cap_permitted = *permitted;
	new_cred->cap_ambient = cap_intersect(new_cred->cap_ambient,
					      cap_intersect(*permitted, *inheritable));
	if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
		return -EINVAL;
	return 0;
}

/* ---- File capabilities ---- */

/* Whether the ID is root of the caller's user namespace or of one of its ancestors. */
bool rootid_owns_currentns(kuid_t kroot)
{
	if (!uid_valid(kroot))
		return false;
	for (struct user_namespace *ns = current_user_ns(); ns; ns = ns->parent)
		if (from_kuid(ns, kroot) == 0)
			return true;
	return false;
}

static u32 get_le32(const void *p)
{
	const u8 *b = (const u8 *)p;
	return (u32)b[0] | ((u32)b[1] << 8) | ((u32)b[2] << 16) | ((u32)b[3] << 24);
}

int cap_parse_disk_caps(const void *value, int size, struct user_namespace *fs_ns,
			struct cpu_vfs_cap_data *cpu_caps)
{
	const struct vfs_ns_cap_data *nscaps = (const struct vfs_ns_cap_data *)value;
	unsigned int tocopy;

	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (size < (int)sizeof(u32))
		return -EINVAL;
	u32 magic_etc = get_le32(&nscaps->magic_etc);
	kuid_t rootkuid = make_kuid(fs_ns, 0);

	switch (magic_etc & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1:
		if (size != (int)XATTR_CAPS_SZ_1)
			return -EINVAL;
		tocopy = VFS_CAP_U32_1;
		break;
	case VFS_CAP_REVISION_2:
		if (size != (int)XATTR_CAPS_SZ_2)
			return -EINVAL;
		tocopy = VFS_CAP_U32_2;
		break;
	case VFS_CAP_REVISION_3:
		if (size != (int)XATTR_CAPS_SZ_3)
			return -EINVAL;
		tocopy = VFS_CAP_U32_3;
		rootkuid = make_kuid(fs_ns, get_le32(&nscaps->rootid));
		break;
	default:
		return -EINVAL;
	}
	/* Capabilities for another namespace's root do not apply to this caller. */
	if (!rootid_owns_currentns(rootkuid))
		return -ENODATA;

	for (unsigned int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		if (i >= tocopy)
			break;
		cpu_caps->permitted.cap[i] = get_le32(&nscaps->data[i].permitted);
		cpu_caps->inheritable.cap[i] = get_le32(&nscaps->data[i].inheritable);
	}
	cpu_caps->permitted.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->inheritable.cap[CAP_LAST_U32] &= CAP_LAST_U32_VALID_MASK;
	cpu_caps->magic_etc = magic_etc;
	cpu_caps->rootid = rootkuid;
	return 0;
}

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
	struct vfs_ns_cap_data data;
	struct inode *inode = dentry ? d_backing_inode(dentry) : nullptr;

	memset(cpu_caps, 0, sizeof(*cpu_caps));
	if (!inode)
		return -ENODATA;
	int size = __vfs_getxattr(const_cast<struct dentry *>(dentry), inode, XATTR_NAME_CAPS, &data,
				  XATTR_CAPS_SZ);
	if (size == -ENODATA || size == -EOPNOTSUPP)
		return -ENODATA;
	if (size < 0)
		return size;
	/* File systems carry no user namespace of their own yet: they belong to the initial one. */
	return cap_parse_disk_caps(&data, size, &init_user_ns, cpu_caps);
}

/* Computes the exec's permitted set from file capabilities; *effective follows the file's flag. */
int bprm_caps_from_vfs_caps(struct cpu_vfs_cap_data *caps, struct quarn_binprm *bprm,
			    bool *effective, bool *has_fcap)
{
	struct cred *new_cred = bprm->cred;
	bool valid = true;

	if (caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE)
		*effective = true;
	if (caps->magic_etc & VFS_CAP_REVISION_MASK)
		*has_fcap = true;

	for (unsigned int i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
		u32 permitted = caps->permitted.cap[i];
		u32 inheritable = caps->inheritable.cap[i];
		new_cred->cap_permitted.cap[i] = (new_cred->cap_bset.cap[i] & permitted) |
						 (new_cred->cap_inheritable.cap[i] & inheritable);
		if (permitted & ~new_cred->cap_permitted.cap[i])
			valid = false; /* the bounding set withheld a file-permitted capability */
	}
	/* A program that expects all its capabilities and would not get them does not run. */
	return (*effective && !valid) ? -EPERM : 0;
}

static bool bprm_file_nosuid(const struct quarn_binprm *bprm)
{
	const struct vfsmount *mnt = bprm->file ? bprm->file->f_path.mnt : nullptr;
	return mnt && (mnt->mnt_flags & MNT_NOSUID);
}

static int get_file_caps(struct quarn_binprm *bprm, bool *effective, bool *has_fcap)
{
	struct cpu_vfs_cap_data vcaps;
	int rc;

	cap_clear(bprm->cred->cap_permitted);
	if (!file_caps_enabled || !bprm->file)
		return 0;
	if (bprm_file_nosuid(bprm))
		return 0;

	rc = get_vfs_caps_from_disk(bprm->file->f_path.dentry, &vcaps);
	if (rc < 0) {
		if (rc == -EINVAL)
			pr_notice("Invalid argument reading file caps for %s\n", bprm->filename);
		else if (rc == -ENODATA)
			rc = 0;
		goto out;
	}
	rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_fcap);
out:
	if (rc)
		cap_clear(bprm->cred->cap_permitted);
	return rc;
}

static bool root_privileged(void) { return !issecure(SECURE_NOROOT); }

static inline bool __is_real(kuid_t uid, const struct cred *cred) { return uid_eq(cred->uid, uid); }
static inline bool __is_eff(kuid_t uid, const struct cred *cred) { return uid_eq(cred->euid, uid); }
static inline bool __is_suid(kuid_t uid, const struct cred *cred)
{
	return !__is_real(uid, cred) && __is_eff(uid, cred);
}

/* Root gets the bounding and inheritable sets at exec, unless the program has file caps too. */
static void handle_privileged_root(struct quarn_binprm *bprm, bool has_fcap, bool *effective,
				   kuid_t root_uid)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	static bool warned;

	if (!root_privileged())
		return;
	if (has_fcap && __is_suid(root_uid, new_cred)) {
		if (!warned) {
			warned = true;
			pr_info("warning: `%s' has both setuid-root and effective capabilities. "
				"Therefore not raising all capabilities.\n",
				bprm->filename);
		}
		return;
	}
	if (__is_eff(root_uid, new_cred) || __is_real(root_uid, new_cred))
		new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
	if (__is_eff(root_uid, new_cred))
		*effective = true;
}

int cap_bprm_set_creds(struct quarn_binprm *bprm)
{
	const struct cred *old = current_cred();
	struct cred *new_cred = bprm->cred;
	bool effective = false, has_fcap = false, is_setid;
	int ret;

	new_cred->cap_ambient = old->cap_ambient;
	if (WARN_ON(!cap_ambient_invariant_ok(old)))
		return -EPERM;

	ret = get_file_caps(bprm, &effective, &has_fcap);
	if (ret < 0)
		return ret;

	kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
	handle_privileged_root(bprm, has_fcap, &effective, root_uid);

	/* A gain of capabilities drops the personality flags that weaken the new program. */
	if (!cap_issubset(new_cred->cap_permitted, old->cap_permitted))
		bprm->per_clear |= PER_CLEAR_ON_SETID;

	is_setid = !uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid);

	/* An unsafe exec (shared state, an unprivileged tracer, no-new-privs) gains nothing. */
	if ((is_setid || !cap_issubset(new_cred->cap_permitted, old->cap_permitted)) &&
	    ((bprm->unsafe & ~LSM_UNSAFE_PTRACE) || !ptracer_capable(current, new_cred->user_ns))) {
		if (!ns_capable(new_cred->user_ns, CAP_SETUID) ||
		    (bprm->unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			new_cred->euid = new_cred->uid;
			new_cred->egid = new_cred->gid;
		}
		new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
	}

	new_cred->suid = new_cred->fsuid = new_cred->euid;
	new_cred->sgid = new_cred->fsgid = new_cred->egid;

	if (has_fcap || is_setid)
		cap_clear(new_cred->cap_ambient);

	new_cred->cap_permitted = cap_combine(new_cred->cap_permitted, new_cred->cap_ambient);
	new_cred->cap_effective = effective ? new_cred->cap_permitted : new_cred->cap_ambient;

	if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
		return -EPERM;

	new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
	if (WARN_ON(!cap_ambient_invariant_ok(new_cred)))
		return -EPERM;

	bprm->cap_elevated = 0;
	if (is_setid ||
	    (!__is_real(root_uid, new_cred) &&
	     (effective || !cap_issubset(new_cred->cap_permitted, new_cred->cap_ambient))))
		bprm->cap_elevated = 1;
	return 0;
}

/* ---- Extended attributes ---- */

#define XATTR_SECURITY_PREFIX "security."
#define XATTR_SECURITY_PREFIX_LEN (sizeof(XATTR_SECURITY_PREFIX) - 1)

int cap_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
		       int flags)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	/* Its own checks are made when the value is converted (cap_convert_nscap). */
	if (!strcmp(name, XATTR_NAME_CAPS))
		return 0;
	return ns_capable(&init_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_removexattr(struct dentry *dentry, const char *name)
{
	if (strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
		return 0;
	if (!strcmp(name, XATTR_NAME_CAPS)) {
		struct inode *inode = d_backing_inode(dentry);
		if (!inode)
			return -EINVAL;
		return capable_wrt_inode_uidgid(inode, CAP_SETFCAP) ? 0 : -EPERM;
	}
	return ns_capable(&init_user_ns, CAP_SYS_ADMIN) ? 0 : -EPERM;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
	struct inode *inode = d_backing_inode(dentry);
	int error = __vfs_getxattr(dentry, inode, XATTR_NAME_CAPS, nullptr, 0);
	return error > 0;
}

/* Removing the attribute needs the file system's remove operation: nothing to remove yet. */
int cap_inode_killpriv(struct dentry *dentry)
{
	return 0;
}

/* Reading and writing the attribute through the VFS lands with extended attributes. */
int cap_inode_getsecurity(struct inode *inode, const char *name, void **buffer, bool alloc)
{
	return -EOPNOTSUPP;
}

int cap_convert_nscap(struct dentry *dentry, void **ivalue, size_t size)
{
	const struct vfs_ns_cap_data *nscap = (const struct vfs_ns_cap_data *)*ivalue;

	if (!*ivalue)
		return -EINVAL;
	if (size == XATTR_CAPS_SZ_2) {
		if ((get_le32(&nscap->magic_etc) & ~VFS_CAP_FLAGS_EFFECTIVE) != VFS_CAP_REVISION_2)
			return -EINVAL;
	} else if (size == XATTR_CAPS_SZ_3) {
		if ((get_le32(&nscap->magic_etc) & ~VFS_CAP_FLAGS_EFFECTIVE) != VFS_CAP_REVISION_3)
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	struct inode *inode = d_backing_inode(dentry);
	if (!inode || !capable_wrt_inode_uidgid(inode, CAP_SETFCAP))
		return -EPERM;
	/* Every file system belongs to the initial namespace: values are stored as written. */
	return (int)size;
}

/* ---- Mapping ---- */

int cap_mmap_addr(unsigned long addr)
{
	if (addr < dac_mmap_min_addr) {
		if (cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, CAP_OPT_NONE))
			return -EPERM;
		current->flags |= PF_SUPERPRIV;
	}
	return 0;
}

int cap_mmap_file(struct file *file, unsigned long reqprot, unsigned long prot, unsigned long flags)
{
	return 0;
}

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
	return cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) == 0;
}

/* ---- User-ID changes ---- */

/* All of real, effective and saved uid leave root: drop the sets unless keep-caps is set. */
static void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
	kuid_t root_uid = make_kuid(old->user_ns, 0);

	if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
	    (!uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
	     !uid_eq(new_cred->suid, root_uid))) {
		if (!(old->securebits & issecure_mask(SECURE_KEEP_CAPS))) {
			cap_clear(new_cred->cap_permitted);
			cap_clear(new_cred->cap_effective);
		}
		/* Ambient capabilities never survive leaving root. */
		cap_clear(new_cred->cap_ambient);
	}
	if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
		cap_clear(new_cred->cap_effective);
	if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
		new_cred->cap_effective = new_cred->cap_permitted;
}

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
	switch (flags) {
	case LSM_SETID_RE:
	case LSM_SETID_ID:
	case LSM_SETID_RES:
		if (!issecure(SECURE_NO_SETUID_FIXUP))
			cap_emulate_setxuid(new_cred, old);
		break;
	case LSM_SETID_FS: {
		if (issecure(SECURE_NO_SETUID_FIXUP))
			break;
		kuid_t root_uid = make_kuid(old->user_ns, 0);
		if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective = cap_drop_fs_set(new_cred->cap_effective);
		if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
			new_cred->cap_effective = cap_raise_fs_set(new_cred->cap_effective,
								   new_cred->cap_permitted);
		break;
	}
	default:
		return -EINVAL;
	}
	return 0;
}

/* ---- Scheduling ---- */

static int cap_safe_nice(struct task_struct *p)
{
	bool is_subset;

	rcu_read_lock();
	is_subset = cap_issubset(__task_cred(p)->cap_permitted, current_cred()->cap_permitted);
	struct user_namespace *ns = __task_cred(p)->user_ns;
	rcu_read_unlock();
	if (!is_subset && !ns_capable(ns, CAP_SYS_NICE))
		return -EPERM;
	return 0;
}

int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }
int cap_task_setioprio(struct task_struct *p, int ioprio) { return cap_safe_nice(p); }
int cap_task_setnice(struct task_struct *p, int nice) { return cap_safe_nice(p); }

/* ---- prctl ---- */

static int cap_prctl_drop(unsigned long cap)
{
	if (!ns_capable(current_user_ns(), CAP_SETPCAP))
		return -EPERM;
	if (!cap_valid((long)cap))
		return -EINVAL;
	struct cred *new_cred = prepare_creds();
	if (!new_cred)
		return -ENOMEM;
	cap_lower(new_cred->cap_bset, (int)cap);
	return commit_creds(new_cred);
}

int cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
		   unsigned long arg5)
{
	const struct cred *old = current_cred();
	struct cred *new_cred;

	switch (option) {
	case PR_CAPBSET_READ:
		if (!cap_valid((long)arg2))
			return -EINVAL;
		return cap_raised(old->cap_bset, (int)arg2);

	case PR_CAPBSET_DROP:
		return cap_prctl_drop(arg2);

	case PR_SET_SECUREBITS:
		if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
		    ((old->securebits & SECURE_ALL_LOCKS & ~arg2)) ||
		    (arg2 & ~(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
		    (cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, CAP_OPT_NONE) != 0))
			return -EPERM;
		new_cred = prepare_creds();
		if (!new_cred)
			return -ENOMEM;
		new_cred->securebits = (unsigned)arg2;
		return commit_creds(new_cred);

	case PR_GET_SECUREBITS:
		return (int)old->securebits;

	case PR_GET_KEEPCAPS:
		return !!issecure(SECURE_KEEP_CAPS);

	case PR_SET_KEEPCAPS:
		if (arg2 > 1)
			return -EINVAL;
		if (issecure(SECURE_KEEP_CAPS_LOCKED))
			return -EPERM;
		new_cred = prepare_creds();
		if (!new_cred)
			return -ENOMEM;
		if (arg2)
			new_cred->securebits |= issecure_mask(SECURE_KEEP_CAPS);
		else
			new_cred->securebits &= ~issecure_mask(SECURE_KEEP_CAPS);
		return commit_creds(new_cred);

	case PR_CAP_AMBIENT:
		if (arg2 == PR_CAP_AMBIENT_CLEAR_ALL) {
			if (arg3 | arg4 | arg5)
				return -EINVAL;
			new_cred = prepare_creds();
			if (!new_cred)
				return -ENOMEM;
			cap_clear(new_cred->cap_ambient);
			return commit_creds(new_cred);
		}
		if (((!cap_valid((long)arg3)) | arg4 | arg5))
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_IS_SET)
			return !!cap_raised(current_cred()->cap_ambient, (int)arg3);
		if (arg2 != PR_CAP_AMBIENT_RAISE && arg2 != PR_CAP_AMBIENT_LOWER)
			return -EINVAL;
		if (arg2 == PR_CAP_AMBIENT_RAISE &&
		    (!cap_raised(current_cred()->cap_permitted, (int)arg3) ||
		     !cap_raised(current_cred()->cap_inheritable, (int)arg3) ||
		     issecure(SECURE_NO_CAP_AMBIENT_RAISE)))
			return -EPERM;
		new_cred = prepare_creds();
		if (!new_cred)
			return -ENOMEM;
		if (arg2 == PR_CAP_AMBIENT_RAISE)
			cap_raise(new_cred->cap_ambient, (int)arg3);
		else
			cap_lower(new_cred->cap_ambient, (int)arg3);
		return commit_creds(new_cred);

	default:
		/* Not ours: other modules and the generic prctl code handle it. */
		return -ENOSYS;
	}
}

/* ---- Registration ---- */

static struct security_hook_list capability_hooks[] = {
	LSM_HOOK_INIT(capable, cap_capable),
	LSM_HOOK_INIT(settime, cap_settime),
	LSM_HOOK_INIT(ptrace_access_check, cap_ptrace_access_check),
	LSM_HOOK_INIT(ptrace_traceme, cap_ptrace_traceme),
	LSM_HOOK_INIT(capget, cap_capget),
	LSM_HOOK_INIT(capset, cap_capset),
	LSM_HOOK_INIT(bprm_set_creds, cap_bprm_set_creds),
	LSM_HOOK_INIT(inode_need_killpriv, cap_inode_need_killpriv),
	LSM_HOOK_INIT(inode_killpriv, cap_inode_killpriv),
	LSM_HOOK_INIT(inode_getsecurity, cap_inode_getsecurity),
	LSM_HOOK_INIT(mmap_addr, cap_mmap_addr),
	LSM_HOOK_INIT(mmap_file, cap_mmap_file),
	LSM_HOOK_INIT(task_fix_setuid, cap_task_fix_setuid),
	LSM_HOOK_INIT(task_prctl, cap_task_prctl),
	LSM_HOOK_INIT(task_setscheduler, cap_task_setscheduler),
	LSM_HOOK_INIT(task_setioprio, cap_task_setioprio),
	LSM_HOOK_INIT(task_setnice, cap_task_setnice),
	LSM_HOOK_INIT(vm_enough_memory, cap_vm_enough_memory),
};

int capability_init(void)
{
	security_add_hooks(capability_hooks, ARRAY_SIZE(capability_hooks), "capability");
	return 0;
}
