/*
 * File-system notification back end: the event bits shared by inotify, fanotify and
 * directory notification, the groups (one per listener), their event queues, and the marks
 * that attach a group's interest to an inode, a mount or a super block.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/wait.h>
#include <quarn/atomic.h>
#include <quarn/refcount.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>

#define FSN_ACCESS          0x00000001u
#define FSN_MODIFY          0x00000002u
#define FSN_ATTRIB          0x00000004u
#define FSN_CLOSE_WRITE     0x00000008u
#define FSN_CLOSE_NOWRITE   0x00000010u
#define FSN_OPEN            0x00000020u
#define FSN_MOVED_FROM      0x00000040u
#define FSN_MOVED_TO        0x00000080u
#define FSN_CREATE          0x00000100u
#define FSN_DELETE          0x00000200u
#define FSN_DELETE_SELF     0x00000400u
#define FSN_MOVE_SELF       0x00000800u
#define FSN_OPEN_EXEC       0x00001000u
#define FSN_UNMOUNT         0x00002000u
#define FSN_Q_OVERFLOW      0x00004000u
#define FSN_IGNORED         0x00008000u
#define FSN_OPEN_PERM       0x00010000u
#define FSN_ACCESS_PERM     0x00020000u
#define FSN_OPEN_EXEC_PERM  0x00040000u
#define FSN_EXCL_UNLINK     0x04000000u
#define FSN_EVENT_ON_CHILD  0x08000000u
#define FSN_DN_RENAME       0x10000000u
#define FSN_DN_MULTISHOT    0x20000000u
#define FSN_ISDIR           0x40000000u
#define FSN_ONESHOT         0x80000000u

#define FSN_CLOSE        (FSN_CLOSE_WRITE | FSN_CLOSE_NOWRITE)
#define FSN_MOVE         (FSN_MOVED_FROM | FSN_MOVED_TO)
#define FSN_ALL_EVENTS   0x1007ffffu
#define FSN_PERM_EVENTS  0x00070000u
#define FSN_CHILD_EVENTS 0x0007103fu

/* A dentry whose parent directory wants its children's events. */
#define DENTRY_PARENT_WATCHED 0x00004000

enum fsnotify_obj_type {
	FSNOTIFY_OBJ_TYPE_INODE = 0,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
	FSNOTIFY_OBJ_TYPE_SB = 2,
	FSNOTIFY_OBJ_TYPE_COUNT = 3,
	FSNOTIFY_OBJ_TYPE_DETACHED = FSNOTIFY_OBJ_TYPE_COUNT,
};
#define FSNOTIFY_OBJ_ALL_TYPES_MASK 7

/* What the data argument of fsnotify() points at. */
#define EVENT_DATA_NONE  0
#define EVENT_DATA_PATH  1
#define EVENT_DATA_INODE 2

struct fsnotify_group;
struct fsnotify_event;
struct fsnotify_mark;
struct fsnotify_iter_info;

struct fsnotify_ops {
	int (*handle_event)(struct fsnotify_group *group, struct inode *inode, u32 mask,
			    const void *data, int data_type, const struct qstr *file_name, u32 cookie,
			    struct fsnotify_iter_info *iter_info);
	void (*free_group_priv)(struct fsnotify_group *group);
	void (*freeing_mark)(struct fsnotify_mark *mark, struct fsnotify_group *group);
	void (*free_event)(struct fsnotify_event *event);
	void (*free_mark)(struct fsnotify_mark *mark);
};

struct fsnotify_event {
	struct list_head list;
	unsigned long objectid;
};

struct idr;
struct user_struct;

struct inotify_group_private_data {
	spinlock_t idr_lock;
	struct idr *idr;
	struct user_struct *user;
};

struct fanotify_group_private_data {
	struct list_head access_list;
	wait_queue_head_t access_waitq;
	int flags;
	int f_flags;
	unsigned int max_marks;
	struct user_struct *user;
};

struct fsnotify_group {
	const struct fsnotify_ops *ops;
	refcount_t refcnt;
	spinlock_t notification_lock;
	struct list_head notification_list;
	wait_queue_head_t notification_waitq;
	unsigned int q_len;
	unsigned int max_events;
	unsigned int priority;
	bool shutdown;
	struct mutex mark_mutex;
	atomic_t num_marks;
	atomic_t user_waits;
	struct list_head marks_list;
	struct fasync_struct *fsn_fa;
	struct fsnotify_event *overflow_event;
	union {
		void *private_;
		struct inotify_group_private_data inotify_data;
		struct fanotify_group_private_data fanotify_data;
	};
};

/* A list of marks attached to one object. */
struct fsnotify_mark_connector {
	spinlock_t lock;
	unsigned short type;
	unsigned short flags;
	void *obj; /* the inode, mount or super block; null once detached */
	struct hlist_head list;
	struct callback_head rcu;
};

#define FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY 0x01
#define FSNOTIFY_MARK_FLAG_ALIVE               0x02
#define FSNOTIFY_MARK_FLAG_ATTACHED            0x04

struct fsnotify_mark {
	u32 mask;
	refcount_t refcnt;
	struct fsnotify_group *group;
	struct list_head g_list;
	spinlock_t lock;
	struct hlist_node obj_list;
	struct fsnotify_mark_connector *connector;
	u32 ignored_mask;
	unsigned int flags;
};

struct fsnotify_iter_info {
	struct fsnotify_mark *marks[FSNOTIFY_OBJ_TYPE_COUNT];
	unsigned int report_mask;
	int srcu_idx;
};

/* Dispatch. */
int fsnotify(struct inode *to_tell, u32 mask, const void *data, int data_is,
	     const struct qstr *file_name, u32 cookie);
int __fsnotify_parent(const struct path *path, struct dentry *dentry, u32 mask);
void __fsnotify_inode_delete(struct inode *inode);
void __fsnotify_vfsmount_delete(struct vfsmount *mnt);
void fsnotify_sb_delete(struct super_block *sb);
u32 fsnotify_get_cookie(void);

/* Groups and queues. */
struct fsnotify_group *fsnotify_alloc_group(const struct fsnotify_ops *ops);
void fsnotify_get_group(struct fsnotify_group *group);
void fsnotify_put_group(struct fsnotify_group *group);
void fsnotify_group_stop_queueing(struct fsnotify_group *group);
void fsnotify_destroy_group(struct fsnotify_group *group);
int fsnotify_fasync(int fd, struct file *file, int on);
/* The group behind a notification descriptor. */
static inline struct fsnotify_group *fsnotify_file_group(struct file *file)
{
	return (struct fsnotify_group *)file->private_data;
}
int fsnotify_add_event(struct fsnotify_group *group, struct fsnotify_event *event,
		       int (*merge)(struct list_head *, struct fsnotify_event *));
void fsnotify_remove_queued_event(struct fsnotify_group *group, struct fsnotify_event *event);
struct fsnotify_event *fsnotify_remove_first_event(struct fsnotify_group *group);
struct fsnotify_event *fsnotify_peek_first_event(struct fsnotify_group *group);
bool fsnotify_notify_queue_is_empty(struct fsnotify_group *group);
void fsnotify_destroy_event(struct fsnotify_group *group, struct fsnotify_event *event);
void fsnotify_flush_notify(struct fsnotify_group *group);
static inline void fsnotify_init_event(struct fsnotify_event *event, unsigned long objectid)
{
	INIT_LIST_HEAD(&event->list);
	event->objectid = objectid;
}

/* Marks. */
void fsnotify_init_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
int fsnotify_add_mark(struct fsnotify_mark *mark, void *obj, unsigned int type, int allow_dups);
int fsnotify_add_mark_locked(struct fsnotify_mark *mark, void *obj, unsigned int type,
			     int allow_dups);
struct fsnotify_mark *fsnotify_find_mark(void *obj, unsigned int type, struct fsnotify_group *group);
void fsnotify_get_mark(struct fsnotify_mark *mark);
void fsnotify_put_mark(struct fsnotify_mark *mark);
void fsnotify_detach_mark(struct fsnotify_mark *mark);
void fsnotify_free_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_mark(struct fsnotify_mark *mark, struct fsnotify_group *group);
void fsnotify_destroy_marks(void *obj, unsigned int type);
void fsnotify_recalc_mask(struct fsnotify_mark_connector *conn);
/* The connector pointer and summary mask an object keeps. */
struct fsnotify_mark_connector **fsnotify_conn_slot(void *obj, unsigned int type);
u32 *fsnotify_mask_slot(void *obj, unsigned int type);
void fsnotify_clear_marks_by_group(struct fsnotify_group *group, unsigned int type_mask);
static inline struct inode *fsnotify_conn_inode(struct fsnotify_mark_connector *conn)
{
	return (struct inode *)conn->obj;
}
