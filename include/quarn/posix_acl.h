/*
 * POSIX access control lists: the in-memory list, its checks, the per-inode cache and the
 * helpers of memory-backed file systems. Published lists are read-only; changes work on a clone.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/refcount.h>
#include <quarn/rcupdate.h>
#include <quarn/uidgid.h>
#include <uapi/quarn/xattr.h>

struct inode;
struct user_namespace;

#define ACL_TYPE_ACCESS  0x8000
#define ACL_TYPE_DEFAULT 0x4000

/* Cache markers: the all-ones value means "not read yet". */
#define ACL_NOT_CACHED ((struct posix_acl *)(~0UL))
#define is_uncached_acl(acl) ((unsigned long)(acl) & 1)

struct posix_acl_entry {
	short e_tag;
	unsigned short e_perm;
	union {
		kuid_t e_uid;
		kgid_t e_gid;
	};
};

struct posix_acl {
	refcount_t a_refcount;
	struct callback_head a_rcu;
	unsigned int a_count;
	struct posix_acl_entry a_entries[];
};

static inline struct posix_acl *posix_acl_dup(struct posix_acl *acl)
{
	if (acl)
		refcount_inc(&acl->a_refcount);
	return acl;
}
void posix_acl_release(struct posix_acl *acl);

void posix_acl_init(struct posix_acl *acl, int count);
struct posix_acl *posix_acl_alloc(int count, gfp_t flags);
struct posix_acl *posix_acl_clone(const struct posix_acl *acl, gfp_t flags);
[[nodiscard]] int posix_acl_valid(struct user_namespace *user_ns, const struct posix_acl *acl);
[[nodiscard]] int posix_acl_permission(struct inode *inode, const struct posix_acl *acl, int want);
int posix_acl_equiv_mode(const struct posix_acl *acl, umode_t *mode_p);
struct posix_acl *posix_acl_from_mode(umode_t mode, gfp_t flags);
[[nodiscard]] int posix_acl_update_mode(struct inode *inode, umode_t *mode_p,
					struct posix_acl **acl);
[[nodiscard]] int posix_acl_chmod(struct inode *inode, umode_t mode);
[[nodiscard]] int posix_acl_create(struct inode *dir, umode_t *mode,
				   struct posix_acl **default_acl, struct posix_acl **acl);
struct posix_acl *get_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl(struct inode *inode, int type);
struct posix_acl *get_cached_acl_rcu(struct inode *inode, int type);
void set_cached_acl(struct inode *inode, int type, struct posix_acl *acl);
void forget_cached_acl(struct inode *inode, int type);
void forget_all_cached_acls(struct inode *inode);
[[nodiscard]] int set_posix_acl(struct inode *inode, int type, struct posix_acl *acl);
[[nodiscard]] int simple_set_acl(struct inode *inode, struct posix_acl *acl, int type);
[[nodiscard]] int simple_acl_create(struct inode *dir, struct inode *inode);
/* Releases both cached lists of an inode that is going away. */
void posix_acl_release_cached(struct inode *inode);
