/*
 * What the security code needs from areas whose headers have not landed yet: the credential
 * record and identities (processes), the exec record (program execution) and a few VFS and
 * task services. Each block steps aside once the owner's header exists; these are folded into
 * the owners' headers at integration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/capability.h>

struct task_struct;
struct file;
struct inode;
struct dentry;
struct user_struct;
struct group_info;
struct key;

typedef u32 dev_t;
typedef unsigned int fmode_t;

#if __has_include(<quarn/cred.h>)
#include <quarn/cred.h>
#else
typedef struct {
	uid_t val;
} kuid_t;
typedef struct {
	gid_t val;
} kgid_t;
#define KUIDT_INIT(v) (kuid_t{(uid_t)(v)})
#define KGIDT_INIT(v) (kgid_t{(gid_t)(v)})
#define GLOBAL_ROOT_UID KUIDT_INIT(0)
#define GLOBAL_ROOT_GID KGIDT_INIT(0)
#define INVALID_UID KUIDT_INIT(-1)
#define INVALID_GID KGIDT_INIT(-1)
static inline uid_t __kuid_val(kuid_t uid) { return uid.val; }
static inline gid_t __kgid_val(kgid_t gid) { return gid.val; }
static inline bool uid_eq(kuid_t a, kuid_t b) { return a.val == b.val; }
static inline bool gid_eq(kgid_t a, kgid_t b) { return a.val == b.val; }
static inline bool uid_valid(kuid_t uid) { return uid.val != (uid_t)-1; }
static inline bool gid_valid(kgid_t gid) { return gid.val != (gid_t)-1; }

struct user_namespace {
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
};
extern struct user_namespace init_user_ns;

/* Identity maps: only the initial namespace's identity map exists until namespaces land. */
static inline kuid_t make_kuid(struct user_namespace *, uid_t uid) { return KUIDT_INIT(uid); }
static inline kgid_t make_kgid(struct user_namespace *, gid_t gid) { return KGIDT_INIT(gid); }
static inline uid_t from_kuid(struct user_namespace *, kuid_t kuid) { return kuid.val; }
static inline gid_t from_kgid(struct user_namespace *, kgid_t kgid) { return kgid.val; }
static inline bool kuid_has_mapping(struct user_namespace *ns, kuid_t uid) { return from_kuid(ns, uid) != (uid_t)-1; }
static inline bool kgid_has_mapping(struct user_namespace *ns, kgid_t gid) { return from_kgid(ns, gid) != (gid_t)-1; }

struct cred {
	atomic_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t suid;
	kgid_t sgid;
	kuid_t euid;
	kgid_t egid;
	kuid_t fsuid;
	kgid_t fsgid;
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	void *security;
	struct user_namespace *user_ns;
};
extern struct cred init_cred;

struct cred *prepare_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *current_cred(void);
#endif

/* Exec's record, as far as the capability rules read and write it. */
#if __has_include(<quarn/binfmts.h>)
#include <quarn/binfmts.h>
#else
#define LSM_UNSAFE_SHARE        1
#define LSM_UNSAFE_PTRACE       2
#define LSM_UNSAFE_NO_NEW_PRIVS 4
struct quarn_binprm {
	struct file *file;
	struct cred *cred;
	int unsafe;
	unsigned int per_clear;
	unsigned int cap_elevated : 1;
	unsigned int secureexec : 1;
	const char *filename;
};
#endif

/* The mode bits of a ptrace-access check (ptrace_access_check's mode). */
#ifndef PTRACE_MODE_READ
#define PTRACE_MODE_READ      0x01U
#define PTRACE_MODE_ATTACH    0x02U
#define PTRACE_MODE_NOAUDIT   0x04U
#define PTRACE_MODE_FSCREDS   0x08U
#define PTRACE_MODE_REALCREDS 0x10U
#endif

/* Services of other areas, stand-ins until they land (security/security_shims.cpp). */
struct mm_struct;
struct flowi;
struct path;
struct task_struct *find_task_by_vpid(pid_t nr);
/* The overcommit test (memory): 0 when the pages may be committed, else -ENOMEM. */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin);
/* The file-access permission events (VFS). */
#ifndef MAY_OPEN
#define MAY_OPEN 0x00000020
#endif
int fsnotify_perm(struct file *file, int mask);
/* The security identifier slot of a flow (networking). */
u32 *flowi_secid(struct flowi *fl);
/* Extended attributes without permission checks (VFS): the length or a negative error. */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
