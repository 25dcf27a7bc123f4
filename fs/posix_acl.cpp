/*
 * POSIX access control lists: validity, the permission walk, mode arithmetic, the per-inode
 * cache (slots changed only by atomic exchange), the extended-attribute form and its handlers,
 * and the helpers of file systems that keep lists only in the cache.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <quarn/posix_acl.h>
#include <quarn/posix_acl_xattr.h>
#include <quarn/fs_struct.h>
#include <quarn/xattr.h>

static struct posix_acl **acl_by_type(struct inode *inode, int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return &inode->i_acl;
	case ACL_TYPE_DEFAULT:
		return &inode->i_default_acl;
	default:
		BUG();
	}
}

void posix_acl_release(struct posix_acl *acl)
{
	if (acl && refcount_dec_and_test(&acl->a_refcount))
		kfree_rcu(acl, a_rcu);
}

void posix_acl_init(struct posix_acl *acl, int count)
{
	refcount_set(&acl->a_refcount, 1);
	acl->a_count = count;
}

struct posix_acl *posix_acl_alloc(int count, gfp_t flags)
{
	size_t size = sizeof(struct posix_acl) + count * sizeof(struct posix_acl_entry);
	struct posix_acl *acl = (struct posix_acl *)kmalloc(size, flags);
	if (acl)
		posix_acl_init(acl, count);
	return acl;
}

struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags)
{
	if (!acl)
		return nullptr;
	size_t size = sizeof(struct posix_acl) + acl->a_count * sizeof(struct posix_acl_entry);
	struct posix_acl *clone = (struct posix_acl *)kmemdup(acl, size, flags);
	if (clone)
		refcount_set(&clone->a_refcount, 1);
	return clone;
}

/* --- the cache ----------------------------------------------------------------------------- */

struct posix_acl *get_cached_acl(struct inode *inode, int type)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *acl;
	for (;;) {
		rcu_read_lock();
		acl = rcu_dereference(*p);
		if (!acl || is_uncached_acl(acl) || refcount_inc_not_zero(&acl->a_refcount))
			break;
		rcu_read_unlock();
		cpu_relax();
	}
	rcu_read_unlock();
	return acl;
}

struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type)
{
	return rcu_dereference(*acl_by_type(inode, type));
}

void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *old = xchg(p, posix_acl_dup(acl));
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

static void __forget_cached_acl(struct posix_acl **p)
{
	struct posix_acl *old = xchg(p, ACL_NOT_CACHED);
	if (!is_uncached_acl(old))
		posix_acl_release(old);
}

void forget_cached_acl(struct inode *inode, int type)
{
	__forget_cached_acl(acl_by_type(inode, type));
}

void forget_all_cached_acls(struct inode *inode)
{
	__forget_cached_acl(&inode->i_acl);
	__forget_cached_acl(&inode->i_default_acl);
}

void posix_acl_release_cached(struct inode *inode)
{
	if (inode->i_acl && !is_uncached_acl(inode->i_acl))
		posix_acl_release(inode->i_acl);
	if (inode->i_default_acl && !is_uncached_acl(inode->i_default_acl))
		posix_acl_release(inode->i_default_acl);
	inode->i_acl = ACL_NOT_CACHED;
	inode->i_default_acl = ACL_NOT_CACHED;
}

struct posix_acl *get_acl(struct inode *inode, int type)
{
	struct posix_acl *acl = get_cached_acl(inode, type);
	if (!is_uncached_acl(acl))
		return acl;
	if (!IS_POSIXACL(inode))
		return nullptr;
	struct posix_acl **p = acl_by_type(inode, type);
	struct posix_acl *sentinel = (struct posix_acl *)((unsigned long)current + 1);
	cmpxchg(p, ACL_NOT_CACHED, sentinel);
	if (!inode->i_op->get_acl) {
		set_cached_acl(inode, type, nullptr);
		return nullptr;
	}
	acl = inode->i_op->get_acl(inode, type);
	if (IS_ERR(acl)) {
		cmpxchg(p, sentinel, ACL_NOT_CACHED);
		return acl;
	}
	posix_acl_dup(acl);
	if (cmpxchg(p, sentinel, acl) != sentinel)
		posix_acl_release(acl);
	return acl;
}

/* --- checks and mode arithmetic ------------------------------------------------------------ */

int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl)
{
	enum { ACL_USER_OBJ_STATE, ACL_USER_STATE, ACL_GROUP_STATE, ACL_OTHER_STATE, ACL_DONE };
	int state = ACL_USER_OBJ_STATE;
	bool needs_mask = false;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		if (pa->e_perm & ~(ACL_READ | ACL_WRITE | ACL_EXECUTE))
			return -EINVAL;
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (state != ACL_USER_OBJ_STATE)
				return -EINVAL;
			state = ACL_USER_STATE;
			break;
		case ACL_USER:
			if (state != ACL_USER_STATE || !kuid_has_mapping(user_ns, pa->e_uid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_GROUP_OBJ:
			if (state != ACL_USER_STATE)
				return -EINVAL;
			state = ACL_GROUP_STATE;
			break;
		case ACL_GROUP:
			if (state != ACL_GROUP_STATE || !kgid_has_mapping(user_ns, pa->e_gid))
				return -EINVAL;
			needs_mask = true;
			break;
		case ACL_MASK:
			if (state != ACL_GROUP_STATE)
				return -EINVAL;
			state = ACL_OTHER_STATE;
			break;
		case ACL_OTHER:
			if (state == ACL_OTHER_STATE || (state == ACL_GROUP_STATE && !needs_mask)) {
				state = ACL_DONE;
				break;
			}
			return -EINVAL;
		default:
			return -EINVAL;
		}
		if (state == ACL_DONE)
			return i + 1 == acl->a_count ? 0 : -EINVAL;
	}
	return -EINVAL;
}

/* The decision for a matching named or group entry, bounded by a following mask. */
static int acl_check_mask(const struct posix_acl *acl, unsigned int idx, int want)
{
	unsigned int perm = acl->a_entries[idx].e_perm;
	for (unsigned int i = idx + 1; i < acl->a_count; i++) {
		if (acl->a_entries[i].e_tag == ACL_MASK) {
			perm &= acl->a_entries[i].e_perm;
			break;
		}
	}
	return ((perm & want) == (unsigned int)want) ? 0 : -EACCES;
}

int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want)
{
	bool found_group = false;
	want &= MAY_READ | MAY_WRITE | MAY_EXEC | MAY_NO_SLEEP;
	want &= MAY_READ | MAY_WRITE | MAY_EXEC;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			if (uid_eq(inode->i_uid, current_fsuid()))
				return ((pa->e_perm & want) == (unsigned int)want) ? 0 : -EACCES;
			break;
		case ACL_USER:
			if (uid_eq(pa->e_uid, current_fsuid()))
				return acl_check_mask(acl, i, want);
			break;
		case ACL_GROUP_OBJ:
			if (in_group_p(inode->i_gid)) {
				found_group = true;
				if ((pa->e_perm & want) == (unsigned int)want)
					return acl_check_mask(acl, i, want);
			}
			break;
		case ACL_GROUP:
			if (in_group_p(pa->e_gid)) {
				found_group = true;
				if ((pa->e_perm & want) == (unsigned int)want)
					return acl_check_mask(acl, i, want);
			}
			break;
		case ACL_MASK:
			break;
		case ACL_OTHER:
			if (found_group)
				return -EACCES;
			return ((pa->e_perm & want) == (unsigned int)want) ? 0 : -EACCES;
		default:
			return -EIO;
		}
	}
	return -EIO;
}

int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p)
{
	if (!acl)
		return 0;
	umode_t mode = 0;
	int not_equiv = 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		const struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			mode |= (pa->e_perm & 7) << 6;
			break;
		case ACL_GROUP_OBJ:
			mode |= (pa->e_perm & 7) << 3;
			break;
		case ACL_OTHER:
			mode |= pa->e_perm & 7;
			break;
		case ACL_MASK:
			mode = (mode & ~0070) | ((pa->e_perm & 7) << 3);
			not_equiv = 1;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		default:
			return -EINVAL;
		}
	}
	if (mode_p)
		*mode_p = (*mode_p & ~0777) | mode;
	return not_equiv;
}

struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags)
{
	struct posix_acl *acl = posix_acl_alloc(3, flags);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	acl->a_entries[0].e_tag = ACL_USER_OBJ;
	acl->a_entries[0].e_perm = (mode & 0700) >> 6;
	acl->a_entries[1].e_tag = ACL_GROUP_OBJ;
	acl->a_entries[1].e_perm = (mode & 0070) >> 3;
	acl->a_entries[2].e_tag = ACL_OTHER;
	acl->a_entries[2].e_perm = mode & 0007;
	for (int i = 0; i < 3; i++)
		acl->a_entries[i].e_uid = INVALID_UID;
	return acl;
}

/* Cuts the list by the requested mode and the mode by the list; 1 when named entries remain. */
static int posix_acl_create_masq(struct posix_acl *acl, umode_t *mode_p)
{
	struct posix_acl_entry *group_obj = nullptr, *mask_obj = nullptr;
	umode_t mode = *mode_p;
	int not_equiv = 0;
	for (unsigned int i = 0; i < acl->a_count; i++) {
		struct posix_acl_entry *pa = &acl->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm &= (mode >> 6) | ~7;
			mode &= (pa->e_perm << 6) | ~0700;
			break;
		case ACL_USER:
		case ACL_GROUP:
			not_equiv = 1;
			break;
		case ACL_GROUP_OBJ:
			group_obj = pa;
			break;
		case ACL_OTHER:
			pa->e_perm &= mode | ~7;
			mode &= pa->e_perm | ~0007;
			break;
		case ACL_MASK:
			mask_obj = pa;
			not_equiv = 1;
			break;
		default:
			return -EIO;
		}
	}
	struct posix_acl_entry *g = mask_obj ? mask_obj : group_obj;
	if (!g)
		return -EIO;
	g->e_perm &= (mode >> 3) | ~7;
	mode &= (g->e_perm << 3) | ~0070;
	*mode_p = (*mode_p & ~0777) | (mode & 0777);
	return not_equiv;
}

int posix_acl_update_mode(struct inode *inode, umode_t *mode_p, struct posix_acl **acl)
{
	umode_t mode = inode->i_mode;
	int error = posix_acl_equiv_mode(*acl, &mode);
	if (error < 0)
		return error;
	if (error == 0)
		*acl = nullptr;
	if (!in_group_p(inode->i_gid) && !capable_wrt_inode_uidgid(inode, CAP_FSETID))
		mode &= ~S_ISGID;
	*mode_p = mode;
	return 0;
}

int posix_acl_chmod(struct inode *inode, umode_t mode)
{
	if (!IS_POSIXACL(inode))
		return 0;
	if (!inode->i_op->set_acl)
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_acl(inode, ACL_TYPE_ACCESS);
	if (IS_ERR_OR_NULL(acl)) {
		if (acl == ERR_PTR(-EOPNOTSUPP))
			return 0;
		return PTR_ERR_OR_ZERO(acl);
	}
	struct posix_acl *clone = posix_acl_clone(acl, GFP_KERNEL);
	posix_acl_release(acl);
	if (!clone)
		return -ENOMEM;
	for (unsigned int i = 0; i < clone->a_count; i++) {
		struct posix_acl_entry *pa = &clone->a_entries[i];
		switch (pa->e_tag) {
		case ACL_USER_OBJ:
			pa->e_perm = (mode & 0700) >> 6;
			break;
		case ACL_MASK:
		case ACL_GROUP_OBJ: {
			bool has_mask = false;
			for (unsigned int j = 0; j < clone->a_count; j++)
				if (clone->a_entries[j].e_tag == ACL_MASK)
					has_mask = true;
			if (pa->e_tag == ACL_MASK || !has_mask)
				pa->e_perm = (mode & 0070) >> 3;
			break;
		}
		case ACL_OTHER:
			pa->e_perm = mode & 0007;
			break;
		default:
			break;
		}
	}
	int err = inode->i_op->set_acl(inode, clone, ACL_TYPE_ACCESS);
	posix_acl_release(clone);
	return err;
}

int posix_acl_create(struct inode *dir, umode_t *mode, struct posix_acl **default_acl,
		     struct posix_acl **acl)
{
	*acl = nullptr;
	*default_acl = nullptr;
	if (S_ISLNK(*mode) || !IS_POSIXACL(dir))
		return 0;
	struct posix_acl *p = get_acl(dir, ACL_TYPE_DEFAULT);
	if (!p || p == ERR_PTR(-EOPNOTSUPP)) {
		*mode &= ~current_umask();
		return 0;
	}
	if (IS_ERR(p))
		return PTR_ERR(p);
	struct posix_acl *clone = posix_acl_clone(p, GFP_NOFS);
	if (!clone) {
		posix_acl_release(p);
		return -ENOMEM;
	}
	int ret = posix_acl_create_masq(clone, mode);
	if (ret < 0) {
		posix_acl_release(clone);
		posix_acl_release(p);
		return ret;
	}
	if (ret == 0)
		posix_acl_release(clone);
	else
		*acl = clone;
	if (S_ISDIR(*mode))
		*default_acl = p;
	else
		posix_acl_release(p);
	return 0;
}

int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl)
{
	if (!IS_POSIXACL(inode) || !inode->i_op->set_acl)
		return -EOPNOTSUPP;
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	if (!inode_owner_or_capable(inode))
		return -EPERM;
	if (acl) {
		int ret = posix_acl_valid(&init_user_ns, acl);
		if (ret)
			return ret;
	}
	return inode->i_op->set_acl(inode, acl, type);
}

/* --- the extended-attribute form ----------------------------------------------------------- */

struct posix_acl *posix_acl_from_xattr(struct user_namespace *user_ns, const void *value,
				       size_t size)
{
	if (!value)
		return nullptr;
	if (size < sizeof(struct posix_acl_xattr_header))
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	const struct posix_acl_xattr_header *header = (const struct posix_acl_xattr_header *)value;
	if (header->a_version != POSIX_ACL_XATTR_VERSION)
		return (struct posix_acl *)ERR_PTR(-EOPNOTSUPP);
	int count = posix_acl_xattr_count(size);
	if (count < 0)
		return (struct posix_acl *)ERR_PTR(-EINVAL);
	if (count == 0)
		return nullptr;
	struct posix_acl *acl = posix_acl_alloc(count, GFP_NOFS);
	if (!acl)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	const struct posix_acl_xattr_entry *entry = (const struct posix_acl_xattr_entry *)(header + 1);
	for (int i = 0; i < count; i++, entry++) {
		struct posix_acl_entry *acl_e = &acl->a_entries[i];
		acl_e->e_tag = (short)entry->e_tag;
		acl_e->e_perm = entry->e_perm;
		switch (acl_e->e_tag) {
		case ACL_USER_OBJ:
		case ACL_GROUP_OBJ:
		case ACL_MASK:
		case ACL_OTHER:
			acl_e->e_uid = INVALID_UID;
			break;
		case ACL_USER:
			acl_e->e_uid = make_kuid(user_ns, entry->e_id);
			if (!uid_valid(acl_e->e_uid))
				goto fail;
			break;
		case ACL_GROUP:
			acl_e->e_gid = make_kgid(user_ns, entry->e_id);
			if (!gid_valid(acl_e->e_gid))
				goto fail;
			break;
		default:
			goto fail;
		}
	}
	return acl;
fail:
	posix_acl_release(acl);
	return (struct posix_acl *)ERR_PTR(-EINVAL);
}

int posix_acl_to_xattr(struct user_namespace *user_ns, const struct posix_acl *acl, void *buffer,
		       size_t size)
{
	int real_size = (int)posix_acl_xattr_size(acl->a_count);
	if (!buffer)
		return real_size;
	if ((size_t)real_size > size)
		return -ERANGE;
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)buffer;
	struct posix_acl_xattr_entry *ext = (struct posix_acl_xattr_entry *)(header + 1);
	header->a_version = POSIX_ACL_XATTR_VERSION;
	for (unsigned int n = 0; n < acl->a_count; n++, ext++) {
		const struct posix_acl_entry *acl_e = &acl->a_entries[n];
		ext->e_tag = (unsigned short)acl_e->e_tag;
		ext->e_perm = acl_e->e_perm;
		switch (acl_e->e_tag) {
		case ACL_USER:
			ext->e_id = from_kuid(user_ns, acl_e->e_uid);
			break;
		case ACL_GROUP:
			ext->e_id = from_kgid(user_ns, acl_e->e_gid);
			break;
		default:
			ext->e_id = (unsigned int)ACL_UNDEFINED_ID;
			break;
		}
	}
	return real_size;
}

static void posix_acl_fix_xattr_userns(struct user_namespace *to, struct user_namespace *from,
				       void *value, size_t size)
{
	if (!value || size < sizeof(struct posix_acl_xattr_header))
		return;
	struct posix_acl_xattr_header *header = (struct posix_acl_xattr_header *)value;
	if (header->a_version != POSIX_ACL_XATTR_VERSION)
		return;
	int count = posix_acl_xattr_count(size);
	if (count <= 0)
		return;
	struct posix_acl_xattr_entry *entry = (struct posix_acl_xattr_entry *)(header + 1);
	for (int i = 0; i < count; i++, entry++) {
		if (entry->e_tag == ACL_USER)
			entry->e_id = from_kuid(to, make_kuid(from, entry->e_id));
		else if (entry->e_tag == ACL_GROUP)
			entry->e_id = from_kgid(to, make_kgid(from, entry->e_id));
	}
}

void posix_acl_fix_xattr_from_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();
	if (user_ns != &init_user_ns)
		posix_acl_fix_xattr_userns(&init_user_ns, user_ns, value, size);
}

void posix_acl_fix_xattr_to_user(void *value, size_t size)
{
	struct user_namespace *user_ns = current_user_ns();
	if (user_ns != &init_user_ns)
		posix_acl_fix_xattr_userns(user_ns, &init_user_ns, value, size);
}

static bool posix_acl_xattr_list(struct dentry *dentry)
{
	return IS_POSIXACL(d_backing_inode(dentry));
}

static int posix_acl_xattr_get(const struct xattr_handler *handler, struct dentry *,
			       struct inode *inode, const char *, void *value, size_t size)
{
	if (!IS_POSIXACL(inode) || S_ISLNK(inode->i_mode))
		return -EOPNOTSUPP;
	struct posix_acl *acl = get_acl(inode, handler->flags);
	if (IS_ERR(acl))
		return PTR_ERR(acl);
	if (!acl)
		return -ENODATA;
	int error = posix_acl_to_xattr(&init_user_ns, acl, value, size);
	posix_acl_release(acl);
	return error;
}

static int posix_acl_xattr_set(const struct xattr_handler *handler, struct dentry *,
			       struct inode *inode, const char *, const void *value, size_t size,
			       int)
{
	struct posix_acl *acl = nullptr;
	if (value) {
		acl = posix_acl_from_xattr(&init_user_ns, value, size);
		if (IS_ERR(acl))
			return PTR_ERR(acl);
	}
	int ret = set_posix_acl(inode, handler->flags, acl);
	posix_acl_release(acl);
	return ret;
}

const struct xattr_handler posix_acl_access_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_ACCESS,
	.prefix = nullptr,
	.flags = ACL_TYPE_ACCESS,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

const struct xattr_handler posix_acl_default_xattr_handler = {
	.name = XATTR_NAME_POSIX_ACL_DEFAULT,
	.prefix = nullptr,
	.flags = ACL_TYPE_DEFAULT,
	.list = posix_acl_xattr_list,
	.get = posix_acl_xattr_get,
	.set = posix_acl_xattr_set,
};

/* --- file systems that keep lists only in the cache ----------------------------------------- */

int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type)
{
	if (type == ACL_TYPE_ACCESS) {
		int error = posix_acl_update_mode(inode, &inode->i_mode, &acl);
		if (error)
			return error;
	}
	inode->i_ctime = current_time(inode);
	set_cached_acl(inode, type, acl);
	return 0;
}

int simple_acl_create(struct inode *dir, struct inode *inode)
{
	struct posix_acl *default_acl, *acl;
	int error = posix_acl_create(dir, &inode->i_mode, &default_acl, &acl);
	if (error)
		return error;
	set_cached_acl(inode, ACL_TYPE_DEFAULT, default_acl);
	set_cached_acl(inode, ACL_TYPE_ACCESS, acl);
	posix_acl_release(default_acl);
	posix_acl_release(acl);
	return 0;
}
