/*
 * Task credentials: the reference-counted cred record, supplementary groups, and the accessors
 * of the current task's and another task's IDs. Credentials change only by copy, modify and
 * commit (prepare_creds, commit_creds, abort_creds), and only a task changes its own.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/uidgid.h>
#include <quarn/capability.h>
#include <quarn/pending_proc.h>
#include <quarn/rcupdate.h>
#include <quarn/sched.h>

struct user_struct;
struct user_namespace;
struct key;
struct inode;
struct task_struct;

/* Supplementary groups, sorted ascending (groups_sort) before they are used for searches. */
struct group_info {
	atomic_t usage;
	int ngroups;
	kgid_t gid[];
};

extern struct group_info init_groups;

struct group_info *groups_alloc(int gidsetsize);
void groups_free(struct group_info *gi);
void groups_sort(struct group_info *gi);
int groups_search(const struct group_info *gi, kgid_t grp);
int set_current_groups(struct group_info *gi);
void set_groups(struct cred *new_cred, struct group_info *gi);
bool may_setgroups(void);
bool in_group_p(kgid_t grp);
bool in_egroup_p(kgid_t grp);

static inline struct group_info *get_group_info(struct group_info *gi)
{
	atomic_inc(&gi->usage);
	return gi;
}
static inline void put_group_info(struct group_info *gi)
{
	if (atomic_dec_and_test(&gi->usage))
		groups_free(gi);
}

struct cred {
	atomic_t usage;
	kuid_t uid;   /* real user ID */
	kgid_t gid;   /* real group ID */
	kuid_t suid;  /* saved user ID */
	kgid_t sgid;  /* saved group ID */
	kuid_t euid;  /* effective user ID */
	kgid_t egid;  /* effective group ID */
	kuid_t fsuid; /* user ID for file-system access */
	kgid_t fsgid; /* group ID for file-system access */
	unsigned securebits;
	kernel_cap_t cap_inheritable;
	kernel_cap_t cap_permitted;
	kernel_cap_t cap_effective;
	kernel_cap_t cap_bset;
	kernel_cap_t cap_ambient;
	unsigned char jit_keyring;
	struct key *session_keyring;
	struct key *process_keyring;
	struct key *thread_keyring;
	struct key *request_key_auth;
	void *security;
	struct user_struct *user;          /* counted */
	struct user_namespace *user_ns;    /* counted */
	struct group_info *group_info;     /* counted */
	union {
		int non_rcu; /* alive: free at once, without a grace period, when the count drops */
		struct rcu_head rcu;
	};
};

extern struct cred init_cred;

void __put_cred(struct cred *cred);
void exit_creds(struct task_struct *tsk);
[[nodiscard]] int copy_creds(struct task_struct *p, unsigned long clone_flags);
const struct cred *get_task_cred(struct task_struct *task);
struct cred *cred_alloc_blank(void);
struct cred *prepare_creds(void);
struct cred *prepare_exec_creds(void);
int commit_creds(struct cred *new_cred);
void abort_creds(struct cred *new_cred);
const struct cred *override_creds(const struct cred *new_cred);
void revert_creds(const struct cred *old);
struct cred *prepare_kernel_cred(struct task_struct *daemon);
int set_security_override(struct cred *new_cred, u32 secid);
int set_security_override_from_ctx(struct cred *new_cred, const char *secctx);
int set_create_files_as(struct cred *new_cred, struct inode *inode);
int cred_fscmp(const struct cred *a, const struct cred *b);

static inline struct cred *get_new_cred(struct cred *cred)
{
	atomic_inc(&cred->usage);
	return cred;
}
static inline const struct cred *get_cred(const struct cred *cred)
{
	struct cred *nonconst = const_cast<struct cred *>(cred);
	if (!cred)
		return cred;
	nonconst->non_rcu = 0;
	return get_new_cred(nonconst);
}
static inline const struct cred *get_cred_rcu(const struct cred *cred)
{
	struct cred *nonconst = const_cast<struct cred *>(cred);
	if (!cred)
		return nullptr;
	int old = atomic_read(&nonconst->usage);
	do {
		if (!old)
			return nullptr; /* dying */
	} while (!atomic_try_cmpxchg(&nonconst->usage, &old, old + 1));
	nonconst->non_rcu = 0;
	return cred;
}
static inline void put_cred(const struct cred *cred)
{
	struct cred *c = const_cast<struct cred *>(cred);
	if (c && atomic_dec_and_test(&c->usage))
		__put_cred(c);
}

/* The set-ID calls on the current task: 0 or -EINVAL/-EPERM/-ENOMEM/-EAGAIN. */
long __sys_setuid(uid_t uid);
long __sys_setreuid(uid_t ruid, uid_t euid);
long __sys_setresuid(uid_t ruid, uid_t euid, uid_t suid);
long __sys_setgid(gid_t gid);
long __sys_setregid(gid_t rgid, gid_t egid);
long __sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid);
/* These return the previous file-system ID whether or not it changed. */
long __sys_setfsuid(uid_t uid);
long __sys_setfsgid(gid_t gid);
long ksys_setsid(void);
/* The no-new-privileges flag (prctl, inherited over fork and exec). */
bool task_no_new_privs(struct task_struct *p);

/* The current task's subjective credentials: only the task itself changes them. */
static inline const struct cred *current_cred(void) { return current->cred; }
static inline const struct cred *current_real_cred(void) { return current->real_cred; }
/* Another task's objective credentials: read under rcu_read_lock. */
static inline const struct cred *__task_cred(struct task_struct *task) { return rcu_dereference(task->real_cred); }

#define task_cred_xxx(task, xxx)                                 \
	({                                                       \
		__typeof__(((struct cred *)nullptr)->xxx) ___val; \
		rcu_read_lock();                                 \
		___val = __task_cred((task))->xxx;               \
		rcu_read_unlock();                               \
		___val;                                          \
	})
#define task_uid(task) (task_cred_xxx((task), uid))
#define task_euid(task) (task_cred_xxx((task), euid))

#define current_cred_xxx(xxx) (current_cred()->xxx)
inline kuid_t current_uid(void) { return current_cred_xxx(uid); }
inline kgid_t current_gid(void) { return current_cred_xxx(gid); }
inline kuid_t current_euid(void) { return current_cred_xxx(euid); }
inline kgid_t current_egid(void) { return current_cred_xxx(egid); }
inline kuid_t current_suid(void) { return current_cred_xxx(suid); }
inline kgid_t current_sgid(void) { return current_cred_xxx(sgid); }
inline kuid_t current_fsuid(void) { return current_cred_xxx(fsuid); }
inline kgid_t current_fsgid(void) { return current_cred_xxx(fsgid); }
static inline kernel_cap_t current_cap(void) { return current_cred_xxx(cap_effective); }
static inline struct user_struct *current_user(void) { return current_cred_xxx(user); }
static inline struct user_namespace *current_user_ns(void) { return current_cred_xxx(user_ns); }
static inline void current_uid_gid(kuid_t *u, kgid_t *g)
{
	const struct cred *c = current_cred();
	*u = c->uid;
	*g = c->gid;
}
static inline void current_euid_egid(kuid_t *u, kgid_t *g)
{
	const struct cred *c = current_cred();
	*u = c->euid;
	*g = c->egid;
}
static inline void current_fsuid_fsgid(kuid_t *u, kgid_t *g)
{
	const struct cred *c = current_cred();
	*u = c->fsuid;
	*g = c->fsgid;
}
