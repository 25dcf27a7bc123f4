/*
 * The old numeric sysctl call. The settings are reached only through /proc/sys: the call
 * checks its arguments, warns once per distinct path that a process used it, and fails with
 * ENOSYS.
 */
#include <quarn/kernel.h>
#include <quarn/sysctl.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/ratelimit.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include <quarn/bitops.h>

static unsigned long warn_once_bitmap[256 / BITS_PER_LONG];

static void warn_on_bintable(const int *name, int nlen)
{
	u32 hash = 2166136261U;
	for (int i = 0; i < nlen; i++)
		hash = (hash ^ (u32)name[i]) * 0x01000193U;
	hash &= 0xff;
	if (test_bit(hash, warn_once_bitmap))
		return;
	__set_bit(hash, warn_once_bitmap);
	if (nlen >= 2 && name[0] == 1 && name[1] == 4)
		return;
	static DEFINE_RATELIMIT_STATE(rs, 5 * 250, 10);
	if (!___ratelimit(&rs, "deprecated_sysctl_warning"))
		return;
	printk(KERN_INFO "warning: process `%s' used the deprecated sysctl system call with ",
	       current->comm);
	for (int i = 0; i < nlen; i++)
		printk(KERN_CONT "%d.", name[i]);
	printk(KERN_CONT "\n");
}

/* Common to both record layouts once the fields are read. */
static long sysctl_common(unsigned long name_addr, int nlen, unsigned long oldval,
			  unsigned long oldlenp, bool compat)
{
	unsigned long oldlen = 0;
	long result;
	if (oldval && !oldlenp)
		return -EFAULT;
	if (oldlenp) {
		if (compat) {
			u32 l;
			if (copy_from_user(&l, user_ptr<const u32>(oldlenp), sizeof(l)))
				return -EFAULT;
			oldlen = l;
		} else if (copy_from_user(&oldlen, user_ptr<const unsigned long>(oldlenp),
					  sizeof(oldlen))) {
			return -EFAULT;
		}
	}
	if (nlen < 0 || nlen > CTL_MAXNAME) {
		result = -ENOTDIR;
	} else {
		int name[CTL_MAXNAME];
		result = -ENOSYS;
		for (int i = 0; i < nlen; i++) {
			if (copy_from_user(&name[i], user_ptr<const int>(name_addr + 4UL * i),
					   sizeof(int))) {
				result = -EFAULT;
				break;
			}
		}
		if (result == -ENOSYS)
			warn_on_bintable(name, nlen);
	}
	if (oldlenp) {
		u32 oldlen32 = (u32)oldlen;
		bool fault = compat ? copy_to_user(user_ptr<u32>(oldlenp), &oldlen32, sizeof(oldlen32))
				    : copy_to_user(user_ptr<unsigned long>(oldlenp), &oldlen,
						   sizeof(oldlen));
		if (fault)
			return -EFAULT;
	}
	return result;
}

static long do_sys_sysctl(user_ptr<struct __sysctl_args> args)
{
	struct __sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	return sysctl_common((unsigned long)tmp.name, tmp.nlen, (unsigned long)tmp.oldval,
			     (unsigned long)tmp.oldlenp, false);
}

struct compat_sysctl_args {
	u32 name;
	s32 nlen;
	u32 oldval;
	u32 oldlenp;
	u32 newval;
	u32 newlen;
	u32 __unused[4];
};

static long do_compat_sys_sysctl(user_ptr<struct compat_sysctl_args> args)
{
	struct compat_sysctl_args tmp;
	if (copy_from_user(&tmp, args, sizeof(tmp)))
		return -EFAULT;
	return sysctl_common(tmp.name, tmp.nlen, tmp.oldval, tmp.oldlenp, true);
}

SYSCALL_ENTRY64(__x64_sys_sysctl, do_sys_sysctl)
SYSCALL_ENTRY32(__ia32_compat_sys_sysctl, do_compat_sys_sysctl)
