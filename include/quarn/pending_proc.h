/*
 * Declarations the process code needs from other areas before their owners publish them.
 * Each goes away when the owner's header has it.
 */
#pragma once
#include <quarn/types.h>

/* Capability sets: two 32-bit words, capability n at bit n % 32 of word n / 32. */
#define _KERNEL_CAPABILITY_U32S 2
typedef struct kernel_cap_struct {
	u32 cap[_KERNEL_CAPABILITY_U32S];
} kernel_cap_t;

struct cred;
struct mm_struct;
struct task_struct;
struct rlimit;
struct user_namespace;

#define CAP_CHOWN        0
#define CAP_KILL         5
#define CAP_SETGID       6
#define CAP_SETUID       7
#define CAP_SETPCAP      8
#define CAP_SYS_CHROOT   18
#define CAP_SYS_PTRACE   19
#define CAP_SYS_ADMIN    21
#define CAP_SYS_BOOT     22
#define CAP_SYS_NICE     23
#define CAP_SYS_RESOURCE 24

/* Security hooks of the credential life cycle (the security framework's). */
int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp);
int security_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void security_cred_free(struct cred *cred);
void security_transfer_creds(struct cred *new_cred, const struct cred *old);
int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_fix_setgid(struct cred *new_cred, const struct cred *old, int flags);
int security_task_alloc(struct task_struct *task, unsigned long clone_flags);
void security_task_free(struct task_struct *task);
int security_task_setpgid(struct task_struct *p, pid_t pgid);
int security_task_getpgid(struct task_struct *p);
int security_task_getsid(struct task_struct *p);
int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
			unsigned long arg5);
int security_task_prlimit(const struct cred *cred, const struct cred *tcred, unsigned int flags);
int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim);
int security_task_setnice(struct task_struct *p, int nice);
int security_task_getscheduler(struct task_struct *p);
bool ns_capable(struct user_namespace *ns, int cap);
bool has_ns_capability(struct task_struct *t, struct user_namespace *ns, int cap);
/* The set-ID flags passed to security_task_fix_setuid. */
#define LSM_SETID_ID  1
#define LSM_SETID_RE  2
#define LSM_SETID_RES 4
#define LSM_SETID_FS  8

/* Core-dump policy of an address space (the exec code's). */
extern int suid_dumpable;
void set_dumpable(struct mm_struct *mm, int value);
