/*
 * sysctl tables: every subsystem publishes its tunables as ctl_table rows registered at a
 * path; the rows show up as files under /proc/sys. The value handlers turn the variable
 * behind a row into text and back.
 *
 * Handlers are called with a kernel buffer: the /proc/sys file layer copies a bounded part of
 * the user's data in (writes) or out (reads), so no handler touches user memory.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/rbtree.h>
#include <quarn/list.h>
#include <quarn/atomic.h>
#include <quarn/wait.h>
#include <quarn/uidgid.h>
#include <quarn/rcupdate.h>
#include <uapi/quarn/sysctl.h>

struct ctl_table;
struct ctl_table_header;
struct ctl_table_root;
struct ctl_table_set;
struct ctl_dir;
struct completion;
struct inode;
struct nsproxy;

typedef int proc_handler_t(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			   loff_t *ppos);

struct ctl_table_poll {
	atomic_t event;
	wait_queue_head_t wait;
};
#define __CTL_TABLE_POLL_INITIALIZER(name)                                                 \
	{ .event = ATOMIC_INIT(0), .wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.wait) }
#define DEFINE_CTL_TABLE_POLL(name) struct ctl_table_poll name = __CTL_TABLE_POLL_INITIALIZER(name)

/* One row; a table ends with a row whose procname is null. */
struct ctl_table {
	const char *procname;
	void *data;
	int maxlen;
	umode_t mode;
	struct ctl_table *child;
	proc_handler_t *proc_handler;
	struct ctl_table_poll *poll;
	void *extra1;
	void *extra2;
};

struct ctl_node {
	struct rb_node node;
	struct ctl_table_header *header;
};

/* One registered table; counters, parent and the inode list are guarded by sysctl_lock. */
struct ctl_table_header {
	union {
		struct {
			struct ctl_table *ctl_table;
			int used;
			int count;
			int nreg;
		};
		struct callback_head rcu;
	};
	struct completion *unregistering;
	struct ctl_table *ctl_table_arg;
	struct ctl_table_root *root;
	struct ctl_table_set *set;
	struct ctl_dir *parent;
	struct ctl_node *node;
	struct hlist_head inodes;
};

struct ctl_dir {
	struct ctl_table_header header;
	struct rb_root root;
};

struct ctl_table_set {
	int (*is_seen)(struct ctl_table_set *set);
	struct ctl_dir dir;
};

struct ctl_table_root {
	struct ctl_table_set default_set;
	struct ctl_table_set *(*lookup)(struct ctl_table_root *root);
	void (*set_ownership)(struct ctl_table_header *head, struct ctl_table *table, kuid_t *uid,
			      kgid_t *gid);
	int (*permissions)(struct ctl_table_header *head, struct ctl_table *table);
};

struct ctl_path {
	const char *procname;
};

/* Bounds tables point extra1/extra2 at. */
extern const int sysctl_vals[];
#define SYSCTL_ZERO    ((void *)&sysctl_vals[0])
#define SYSCTL_ONE     ((void *)&sysctl_vals[1])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[2])

extern struct ctl_table sysctl_mount_point[];
extern int sysctl_writes_strict;
#define SYSCTL_WRITES_LEGACY -1
#define SYSCTL_WRITES_WARN    0
#define SYSCTL_WRITES_STRICT  1

/* Value handlers. */
proc_handler_t proc_dostring;
proc_handler_t proc_dointvec;
proc_handler_t proc_douintvec;
proc_handler_t proc_dointvec_minmax;
proc_handler_t proc_douintvec_minmax;
proc_handler_t proc_dointvec_jiffies;
proc_handler_t proc_dointvec_userhz_jiffies;
proc_handler_t proc_dointvec_ms_jiffies;
proc_handler_t proc_doulongvec_minmax;
proc_handler_t proc_doulongvec_ms_jiffies_minmax;
proc_handler_t proc_do_large_bitmap;
proc_handler_t proc_dointvec_minmax_sysadmin;
proc_handler_t proc_taint;
proc_handler_t proc_do_static_key;
proc_handler_t proc_dopipe_max_size;
/* /proc/sys/fs statistics: open files, dentries, inodes. */
proc_handler_t proc_nr_files;
proc_handler_t proc_nr_dentry;
proc_handler_t proc_nr_inodes;

/* Registration. */
struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table);
struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
					       struct ctl_table *table);
struct ctl_table_header *register_sysctl_table(struct ctl_table *table);
struct ctl_table_header *__register_sysctl_table(struct ctl_table_set *set, const char *path,
						 struct ctl_table *table);
struct ctl_table_header *__register_sysctl_paths(struct ctl_table_set *set,
						 const struct ctl_path *path,
						 struct ctl_table *table);
void unregister_sysctl_table(struct ctl_table_header *header);
/* Boot-time registration: a failure is reported and the kernel goes on. */
void __register_sysctl_init(const char *path, struct ctl_table *table, const char *table_name);
#define register_sysctl_init(path, table) __register_sysctl_init(path, table, #table)
void setup_sysctl_set(struct ctl_table_set *set, struct ctl_table_root *root,
		      int (*is_seen)(struct ctl_table_set *));
void retire_sysctl_set(struct ctl_table_set *set);
void proc_sys_poll_notify(struct ctl_table_poll *poll);

/* Start-up: the base tables (kernel, vm, fs, debug, dev) and /proc/sys itself. */
void sysctl_init(void);
int proc_sys_init(void);

/* Wakes pollers of the UTS name rows; the host and domain name calls call it. */
enum uts_proc {
	UTS_PROC_OSTYPE,
	UTS_PROC_OSRELEASE,
	UTS_PROC_VERSION,
	UTS_PROC_HOSTNAME,
	UTS_PROC_DOMAINNAME,
};
void uts_proc_notify(enum uts_proc proc);
