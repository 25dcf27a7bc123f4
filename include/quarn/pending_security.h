/*
 * What the security code needs from areas whose headers have not landed yet: the exec record
 * (program execution) and a few memory, VFS and networking services. Each block steps aside
 * once the owner's header exists; these are folded into the owners' headers at integration.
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

#include <quarn/uidgid.h>
#include <quarn/cred.h>
#include <quarn/user_namespace.h>

/* Exec's record, as far as the capability rules read and write it. */
#if __has_include(<quarn/binfmts.h>)
#include <quarn/binfmts.h>
#else
#define LSM_UNSAFE_SHARE        1
#define LSM_UNSAFE_PTRACE       2
#define LSM_UNSAFE_NO_NEW_PRIVS 4
#define PER_CLEAR_ON_SETID      0x740000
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
/* The file-access permission events (VFS). */
#ifndef MAY_OPEN
#define MAY_OPEN 0x00000020
#endif
/* The security identifier slot of a flow (networking). */
u32 *flowi_secid(struct flowi *fl);
/* Extended attributes without permission checks (VFS): the length or a negative error. */
int __vfs_getxattr(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size);
