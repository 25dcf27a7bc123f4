/*
 * Services the file-system core needs from areas that have not published them yet: the
 * caller's file-system identities and group membership (processes), the capability checks
 * against an inode (security) and the fault record's result type (virtual memory). The
 * stand-ins live in fs/fs_shims.cpp; each goes when its owner's header has the declaration.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/uidgid.h>

#include <quarn/capability.h> /* capability numbers and checks: published by the security code */

/* current_fsuid, current_fsgid and in_group_p: the process code's. */
#include <quarn/cred.h>

/* Page offsets in a file (virtual memory's type). */
typedef unsigned long pgoff_t;

/* The caller's resource limits: the process code's. */
#include <quarn/resource.h>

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
