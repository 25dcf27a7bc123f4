/*
 * User namespaces: nested ID numberings, each with identity maps (uid, gid, projid) into its
 * parent, and per-user counts of the namespaces a user owns.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/mutex.h>
#include <quarn/uidgid.h>
#include <quarn/ns_common.h>
#include <quarn/workqueue.h>
#include <quarn/user_ptr.h>

#define UID_GID_MAP_MAX_EXTENTS 340

/* One line of a map: count IDs from `first` in the namespace map to `lower_first` in the parent. */
struct uid_gid_extent {
	u32 first;
	u32 lower_first;
	u32 count;
};

/*
 * Up to UID_GID_MAP_BASE_EXTENTS extents are held in place; a bigger map has two arrays, one
 * sorted by `first`, one by `lower_first`. nr_extents is 0 until the map is written (once), and
 * is published after the extents.
 */
#define UID_GID_MAP_BASE_EXTENTS 5
struct uid_gid_map {
	u32 nr_extents;
	union {
		struct uid_gid_extent extent[UID_GID_MAP_BASE_EXTENTS];
		struct {
			struct uid_gid_extent *forward;
			struct uid_gid_extent *reverse;
		};
	};
};

#define USERNS_SETGROUPS_ALLOWED 1UL
#define USERNS_INIT_FLAGS USERNS_SETGROUPS_ALLOWED

enum ucount_type {
	UCOUNT_USER_NAMESPACES,
	UCOUNT_PID_NAMESPACES,
	UCOUNT_UTS_NAMESPACES,
	UCOUNT_IPC_NAMESPACES,
	UCOUNT_NET_NAMESPACES,
	UCOUNT_MNT_NAMESPACES,
	UCOUNT_CGROUP_NAMESPACES,
	UCOUNT_INOTIFY_INSTANCES,
	UCOUNT_INOTIFY_WATCHES,
	UCOUNT_COUNTS,
};

struct user_namespace;

/* One user's counts in one user namespace. */
struct ucounts {
	struct hlist_node node;
	struct user_namespace *ns;
	kuid_t uid;
	int count; /* references, guarded by ucounts_lock */
	atomic_t ucount[UCOUNT_COUNTS];
};

struct user_namespace {
	struct uid_gid_map uid_map;
	struct uid_gid_map gid_map;
	struct uid_gid_map projid_map;
	atomic_t count;
	struct user_namespace *parent;
	int level;
	kuid_t owner;
	kgid_t group;
	struct ns_common ns;
	unsigned long flags;
	struct work_struct work;             /* the release, which may sleep */
	struct ucounts *ucounts;
	int ucount_max[UCOUNT_COUNTS];
};

extern struct user_namespace init_user_ns;
extern struct mutex userns_state_mutex;

static inline struct user_namespace *get_user_ns(struct user_namespace *ns)
{
	if (ns)
		atomic_inc(&ns->count);
	return ns;
}
void __put_user_ns(struct user_namespace *ns);
static inline void put_user_ns(struct user_namespace *ns)
{
	if (ns && atomic_dec_and_test(&ns->count))
		__put_user_ns(ns);
}

struct cred;
int create_user_ns(struct cred *new_cred);

int unshare_userns(unsigned long unshare_flags, struct cred **new_cred);
bool in_userns(const struct user_namespace *ancestor, const struct user_namespace *child);
bool current_in_userns(const struct user_namespace *target_ns);
bool userns_may_setgroups(const struct user_namespace *ns);
/* Parses and installs one map written by `map_ns`'s process; 0 or a negative errno. */
/* Which map a map file stands for. */
#define USERNS_UID_MAP    0
#define USERNS_GID_MAP    1
#define USERNS_PROJID_MAP 2
int userns_write_map(struct user_namespace *ns, int which, const char *buf, size_t count);
struct file;
struct seq_file;
/* What an open map file reads: the namespace (counted by the opener) and which map. */
struct userns_map_iter {
	struct user_namespace *ns;
	int which;
};
int userns_map_open(struct file *file, struct user_namespace *ns, int which);
ssize_t userns_map_write(struct file *file, struct user_namespace *ns, int which, user_ptr<const char> buf,
			 size_t size, loff_t *ppos);
int proc_setgroups_show(struct seq_file *seq, struct user_namespace *ns);
ssize_t proc_setgroups_write(struct user_namespace *ns, user_ptr<const char> buf, size_t count, loff_t *ppos);

struct ucounts *inc_ucount(struct user_namespace *ns, kuid_t uid, enum ucount_type type);
void dec_ucount(struct ucounts *ucounts, enum ucount_type type);
