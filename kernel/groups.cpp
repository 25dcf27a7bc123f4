/* Supplementary groups: sorted gid arrays, their search, and getgroups/setgroups. */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/sort.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>

#define NGROUPS_MAX 65536

struct group_info *groups_alloc(int gidsetsize)
{
	size_t size = sizeof(struct group_info) + sizeof(kgid_t) * (size_t)gidsetsize;
	struct group_info *gi = (struct group_info *)kvmalloc(size, GFP_KERNEL);
	if (!gi)
		return nullptr;
	atomic_set(&gi->usage, 1);
	gi->ngroups = gidsetsize;
	return gi;
}

void groups_free(struct group_info *gi)
{
	kvfree(gi);
}

static int gid_cmp(const void *a, const void *b)
{
	kgid_t x = *(const kgid_t *)a, y = *(const kgid_t *)b;
	return gid_gt(x, y) - gid_lt(x, y);
}

void groups_sort(struct group_info *gi)
{
	sort(gi->gid, (size_t)gi->ngroups, sizeof(kgid_t), gid_cmp, nullptr);
}

int groups_search(const struct group_info *gi, kgid_t grp)
{
	if (!gi)
		return 0;
	unsigned int left = 0, right = (unsigned int)gi->ngroups;
	while (left < right) {
		unsigned int mid = (left + right) / 2;
		if (gid_gt(grp, gi->gid[mid]))
			left = mid + 1;
		else if (gid_lt(grp, gi->gid[mid]))
			right = mid;
		else
			return 1;
	}
	return 0;
}

void set_groups(struct cred *new_cred, struct group_info *gi)
{
	put_group_info(new_cred->group_info);
	get_group_info(gi);
	new_cred->group_info = gi;
}

int set_current_groups(struct group_info *gi)
{
	struct cred *n = prepare_creds();
	if (!n)
		return -ENOMEM;
	set_groups(n, gi);
	return commit_creds(n);
}

bool in_group_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->fsgid) || groups_search(cred->group_info, grp);
}

bool in_egroup_p(kgid_t grp)
{
	const struct cred *cred = current_cred();
	return gid_eq(grp, cred->egid) || groups_search(cred->group_info, grp);
}

bool may_setgroups(void)
{
	struct user_namespace *user_ns = current_user_ns();
	return ns_capable(user_ns, CAP_SETGID) && userns_may_setgroups(user_ns);
}

static long do_getgroups(int gidsetsize, user_ptr<gid_t> grouplist)
{
	const struct cred *cred = current_cred();
	if (gidsetsize < 0)
		return -EINVAL;
	int n = cred->group_info->ngroups;
	if (gidsetsize) {
		if (n > gidsetsize)
			return -EINVAL;
		struct user_namespace *ns = cred->user_ns;
		for (int i = 0; i < n; i++) {
			gid_t g = from_kgid_munged(ns, cred->group_info->gid[i]);
			if (put_user(g, grouplist + i))
				return -EFAULT;
		}
	}
	return n;
}

static long do_setgroups(int gidsetsize, user_ptr<const gid_t> grouplist)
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
		gid_t g;
		if (get_user(g, grouplist + i)) {
			put_group_info(gi);
			return -EFAULT;
		}
		kgid_t kg = make_kgid(ns, g);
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

SYSCALL_ENTRY64(__x64_sys_getgroups, do_getgroups)
SYSCALL_ENTRY32(__ia32_sys_getgroups, do_getgroups)
SYSCALL_ENTRY64(__x64_sys_setgroups, do_setgroups)
SYSCALL_ENTRY32(__ia32_sys_setgroups, do_setgroups)
