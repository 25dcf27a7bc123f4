/*
 * Per-user records: one counted user_struct per kernel user ID in use, holding what that user
 * has charged (processes, pending signals, locked memory, pipe buffers ...).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/refcount.h>
#include <quarn/list.h>
#include <quarn/uidgid.h>

struct user_struct {
	refcount_t __count;       /* references; the record leaves the hash at the last put */
	atomic_t processes;       /* tasks whose real user this is */
	atomic_t sigpending;      /* queued signals charged to this user */
	atomic_long_t epoll_watches;
	unsigned long mq_bytes;   /* message-queue bytes, guarded by the mqueue lock */
	unsigned long locked_shm; /* pages, guarded by shmlock_user_lock */
	unsigned long unix_inflight;
	atomic_long_t pipe_bufs;
	struct hlist_node uidhash_node;
	kuid_t uid;
	atomic_long_t locked_vm;
};

extern struct user_struct root_user;
#define INIT_USER (&root_user)

struct user_struct *find_user(kuid_t uid);
struct user_struct *alloc_uid(kuid_t uid);
void free_uid(struct user_struct *up);
int uid_cache_init(void);

/* The current task's real user, with a reference. */
struct user_struct *get_current_user(void);
atomic_long_t *user_pipe_bufs(struct user_struct *user);

static inline struct user_struct *get_uid(struct user_struct *u)
{
	refcount_inc(&u->__count);
	return u;
}
