/*
 * File locks: POSIX record locks (owned by a descriptor table), open-file-description locks
 * and flock locks (owned by an open file), and leases. One file_lock_context per inode holds
 * the three lists.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/fs.h>

#include <uapi/quarn/flock.h>

#define F_CANCEL_LOCK 1029

#define FILE_OFFSET_MAX 0x7fffffffffffffffLL

/* fl_flags. */
#define FL_POSIX             0x1
#define FL_FLOCK             0x2
#define FL_DELEG             0x4
#define FL_ACCESS            0x8
#define FL_EXISTS            0x10
#define FL_LEASE             0x20
#define FL_CLOSE             0x40
#define FL_SLEEP             0x80
#define FL_DOWNGRADE_PENDING 0x100
#define FL_UNLOCK_PENDING    0x200
#define FL_OFDLCK            0x400
#define FL_LAYOUT_LEASE      0x800
#define FL_LEASE_LIKE        (FL_LEASE | FL_DELEG | FL_LAYOUT_LEASE)

/* A request that was queued behind a conflicting lock. */
#define LOCK_DEFERRED 1

typedef void *fl_owner_t;
struct file_lock;

struct file_lock_operations {
	void (*fl_copy_lock)(struct file_lock *dst, struct file_lock *src);
	void (*fl_release_private)(struct file_lock *fl);
};

struct lock_manager_operations {
	fl_owner_t (*lm_get_owner)(fl_owner_t owner);
	void (*lm_put_owner)(fl_owner_t owner);
	void (*lm_notify)(struct file_lock *fl);
	int (*lm_grant)(struct file_lock *fl, int result);
	bool (*lm_break)(struct file_lock *fl);
	int (*lm_change)(struct file_lock *fl, int type, struct list_head *dispose);
	void (*lm_setup)(struct file_lock *fl, void **priv);
};

struct file_lock {
	struct file_lock *fl_blocker;
	struct list_head fl_list;
	struct hlist_node fl_link;
	struct list_head fl_blocked_requests;
	struct list_head fl_blocked_member;
	fl_owner_t fl_owner;
	unsigned int fl_flags;
	unsigned char fl_type;
	unsigned int fl_pid;
	int fl_link_cpu;
	wait_queue_head_t fl_wait;
	struct file *fl_file;
	loff_t fl_start;
	loff_t fl_end;
	struct fasync_struct *fl_fasync;
	unsigned long fl_break_time;
	unsigned long fl_downgrade_time;
	const struct file_lock_operations *fl_ops;
	const struct lock_manager_operations *fl_lmops;
	union {
		void *fl_private;
	} fl_u;
};

struct file_lock_context {
	spinlock_t flc_lock;
	struct list_head flc_flock;
	struct list_head flc_posix;
	struct list_head flc_lease;
};

static inline bool IS_POSIX(const struct file_lock *fl) { return fl->fl_flags & FL_POSIX; }
static inline bool IS_FLOCK(const struct file_lock *fl) { return fl->fl_flags & FL_FLOCK; }
static inline bool IS_OFDLCK(const struct file_lock *fl) { return fl->fl_flags & FL_OFDLCK; }
static inline bool IS_LEASE(const struct file_lock *fl) { return fl->fl_flags & FL_LEASE_LIKE; }

/* The locking engine. */
struct file_lock *locks_alloc_lock(void);
void locks_init_lock(struct file_lock *fl);
void locks_release_private(struct file_lock *fl);
void locks_free_lock(struct file_lock *fl);
void locks_copy_conflock(struct file_lock *n, struct file_lock *fl);
void locks_copy_lock(struct file_lock *n, struct file_lock *fl);
struct file_lock_context *locks_get_lock_context(struct inode *inode, int type);
void locks_free_lock_context(struct inode *inode);
void posix_test_lock(struct file *filp, struct file_lock *fl);
int vfs_test_lock(struct file *filp, struct file_lock *fl);
int posix_lock_file(struct file *filp, struct file_lock *fl, struct file_lock *conflock);
int vfs_lock_file(struct file *filp, unsigned int cmd, struct file_lock *fl, struct file_lock *conf);
int vfs_cancel_lock(struct file *filp, struct file_lock *fl);
int locks_lock_inode_wait(struct inode *inode, struct file_lock *fl);
int locks_delete_block(struct file_lock *waiter);

/* Lock system calls and the life cycle of open files. */
int fcntl_getlk(struct file *filp, unsigned int cmd, struct flock *flock);
int fcntl_setlk(unsigned int fd, struct file *filp, unsigned int cmd, struct flock *flock);
void locks_remove_posix(struct file *filp, fl_owner_t owner);
void locks_remove_file(struct file *filp);
int locks_mandatory_locked(struct file *file);
int locks_mandatory_area(struct inode *inode, struct file *filp, loff_t start, loff_t end,
			 unsigned char type);

/* Leases. */
extern int leases_enable;
extern int lease_break_time;
int fcntl_setlease(unsigned int fd, struct file *filp, long arg);
int fcntl_getlease(struct file *filp);
int vfs_setlease(struct file *filp, long arg, struct file_lock **lease, void **priv);
int generic_setlease(struct file *filp, long arg, struct file_lock **flp, void **priv);
int lease_modify(struct file_lock *fl, int arg, struct list_head *dispose);
int __break_lease(struct inode *inode, unsigned int mode, unsigned int type);
void lease_get_mtime(struct inode *inode, struct timespec64 *time);

/* Breaks conflicting leases before an open, truncate or attribute change. */
static inline int break_lease(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
	if (ctx && !list_empty(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_LEASE);
	return 0;
}
static inline int break_deleg(struct inode *inode, unsigned int mode)
{
	struct file_lock_context *ctx = READ_ONCE(inode->i_flctx);
	if (ctx && !list_empty(&ctx->flc_lease))
		return __break_lease(inode, mode, FL_DELEG);
	return 0;
}
