/*
 * The 16-bit identity calls of the 32-bit table. Identities are widened with 0xFFFF standing
 * for "unchanged" (-1), and narrowed to the overflow identity when they do not fit.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/uid16.h>
#include <quarn/uidgid.h>
#include <quarn/user_namespace.h>
#include <quarn/err.h>

#define NGROUPS_MAX 65536

static old_uid_t cur_uid16(kuid_t k) { return high2lowuid(from_kuid_munged(current_user_ns(), k)); }
static old_gid_t cur_gid16(kgid_t k) { return high2lowgid(from_kgid_munged(current_user_ns(), k)); }

static long sys_setregid16(old_gid_t rgid, old_gid_t egid)
{
	return __sys_setregid(low2highgid(rgid), low2highgid(egid));
}

static long sys_setgid16(old_gid_t gid) { return __sys_setgid(low2highgid(gid)); }

static long sys_setreuid16(old_uid_t ruid, old_uid_t euid)
{
	return __sys_setreuid(low2highuid(ruid), low2highuid(euid));
}

static long sys_setuid16(old_uid_t uid) { return __sys_setuid(low2highuid(uid)); }

static long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
	return __sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}

static long sys_getresuid16(user_ptr<old_uid_t> ruidp, user_ptr<old_uid_t> euidp,
			    user_ptr<old_uid_t> suidp)
{
	const struct cred *cred = current_cred();
	old_uid_t r = cur_uid16(cred->uid), e = cur_uid16(cred->euid), s = cur_uid16(cred->suid);
	if (put_user(r, ruidp) || put_user(e, euidp) || put_user(s, suidp))
		return -EFAULT;
	return 0;
}

static long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
	return __sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}

static long sys_getresgid16(user_ptr<old_gid_t> rgidp, user_ptr<old_gid_t> egidp,
			    user_ptr<old_gid_t> sgidp)
{
	const struct cred *cred = current_cred();
	old_gid_t r = cur_gid16(cred->gid), e = cur_gid16(cred->egid), s = cur_gid16(cred->sgid);
	if (put_user(r, rgidp) || put_user(e, egidp) || put_user(s, sgidp))
		return -EFAULT;
	return 0;
}

static long sys_setfsuid16(old_uid_t uid) { return __sys_setfsuid(low2highuid(uid)); }
static long sys_setfsgid16(old_gid_t gid) { return __sys_setfsgid(low2highgid(gid)); }

static long sys_getgroups16(int gidsetsize, user_ptr<old_gid_t> grouplist)
{
	const struct cred *cred = current_cred();
	if (gidsetsize < 0)
		return -EINVAL;
	int n = cred->group_info->ngroups;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		for (int i = 0; i < n; i++) {
			old_gid_t g = cur_gid16(cred->group_info->gid[i]);
			if (put_user(g, grouplist + i))
				return -EFAULT;
		}
	}
	return n;
}

static long sys_setgroups16(int gidsetsize, user_ptr<const old_gid_t> grouplist)
{
	if (!may_setgroups())
		return -EPERM;
	if ((unsigned int)gidsetsize > NGROUPS_MAX)
		return -EINVAL;
	struct group_info *gi = groups_alloc(gidsetsize);
	if (!gi)
		return -ENOMEM;
	struct user_namespace *ns = current_user_ns();
	for (int i = 0; i < gidsetsize; i++) {
		old_gid_t g;
		if (get_user(g, grouplist + i)) {
			put_group_info(gi);
			return -EFAULT;
		}
		kgid_t kg = make_kgid(ns, low2highgid(g));
		if (!gid_valid(kg)) {
			put_group_info(gi);
			return -EINVAL;
		}
		gi->gid[i] = kg;
	}
	groups_sort(gi);
	long ret = set_current_groups(gi);
	put_group_info(gi);
	return ret;
}

static long sys_getuid16(void) { return cur_uid16(current_cred()->uid); }
static long sys_geteuid16(void) { return cur_uid16(current_cred()->euid); }
static long sys_getgid16(void) { return cur_gid16(current_cred()->gid); }
static long sys_getegid16(void) { return cur_gid16(current_cred()->egid); }

SYSCALL_ENTRY32(__ia32_sys_setregid16, sys_setregid16)
SYSCALL_ENTRY32(__ia32_sys_setgid16, sys_setgid16)
SYSCALL_ENTRY32(__ia32_sys_setreuid16, sys_setreuid16)
SYSCALL_ENTRY32(__ia32_sys_setuid16, sys_setuid16)
SYSCALL_ENTRY32(__ia32_sys_setresuid16, sys_setresuid16)
SYSCALL_ENTRY32(__ia32_sys_getresuid16, sys_getresuid16)
SYSCALL_ENTRY32(__ia32_sys_setresgid16, sys_setresgid16)
SYSCALL_ENTRY32(__ia32_sys_getresgid16, sys_getresgid16)
SYSCALL_ENTRY32(__ia32_sys_setfsuid16, sys_setfsuid16)
SYSCALL_ENTRY32(__ia32_sys_setfsgid16, sys_setfsgid16)
SYSCALL_ENTRY32(__ia32_sys_getgroups16, sys_getgroups16)
SYSCALL_ENTRY32(__ia32_sys_setgroups16, sys_setgroups16)
SYSCALL_ENTRY32(__ia32_sys_getuid16, sys_getuid16)
SYSCALL_ENTRY32(__ia32_sys_geteuid16, sys_geteuid16)
SYSCALL_ENTRY32(__ia32_sys_getgid16, sys_getgid16)
SYSCALL_ENTRY32(__ia32_sys_getegid16, sys_getegid16)
