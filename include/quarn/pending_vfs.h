/*
 * Services the file-system core needs from areas that have not published them yet: the
 * caller's file-system identities and group membership (processes), the capability checks
 * against an inode (security) and the fault record's result type (virtual memory). The
 * stand-ins live in fs/fs_shims.cpp; each goes when its owner's header has the declaration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>

struct inode;

kuid_t current_fsuid(void);
kgid_t current_fsgid(void);
bool in_group_p(kgid_t grp);
bool capable_wrt_inode_uidgid(const struct inode *inode, int cap);

#ifndef CAP_CHOWN
#define CAP_CHOWN           0
#define CAP_DAC_OVERRIDE    1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER          3
#define CAP_FSETID          4
#define CAP_LINUX_IMMUTABLE 9
#define CAP_SYS_CHROOT      18
#define CAP_SYS_ADMIN       21
#define CAP_SYS_RESOURCE    24
#define CAP_MKNOD           27
#endif

/* Page offsets in a file (virtual memory's type). */
typedef unsigned long pgoff_t;

/* The caller's resource limits (processes). */
#ifndef RLIMIT_NOFILE
#define RLIMIT_FSIZE  1
#define RLIMIT_NOFILE 7
#endif
unsigned long rlimit(unsigned int limit);

/* The caller's per-user record (processes) and the count of pipe slots charged to it. */
struct user_struct;
struct task_struct;
struct user_struct *get_current_user(void);
void free_uid(struct user_struct *up);
atomic_long_t *user_pipe_bufs(struct user_struct *user);

/* Sending a signal to a task (signals). */
#ifndef SIGPIPE
#define SIGPIPE 13
#define SIGXFSZ 25
#endif
int send_sig(int sig, struct task_struct *p, int priv);
