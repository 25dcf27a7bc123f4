/*
 * /proc entries: the registration interface every subsystem uses to publish files and
 * directories under /proc, and the proc inode record.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/rbtree.h>
#include <quarn/refcount.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/uidgid.h>

struct seq_file;
struct seq_operations;
struct completion;
struct pid;
struct ctl_table;
struct ctl_table_header;
struct task_struct;
struct pid_namespace;
struct mm_struct;

/* File operations of a /proc file, as owners write them. */
struct proc_ops {
	unsigned int proc_flags;
	int (*proc_open)(struct inode *inode, struct file *file);
	ssize_t (*proc_read)(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos);
	ssize_t (*proc_write)(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos);
	loff_t (*proc_lseek)(struct file *file, loff_t offset, int whence);
	int (*proc_release)(struct inode *inode, struct file *file);
	__poll_t (*proc_poll)(struct file *file, struct poll_table_struct *pt);
	long (*proc_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*proc_mmap)(struct file *file, struct vm_area_struct *vma);
};
#define PROC_ENTRY_PERMANENT 1U

typedef int (*proc_write_t)(struct file *file, char *buf, size_t size);

/* One named node of /proc outside the process directories and /proc/sys. */
struct proc_dir_entry {
	atomic_t in_use;  /* callers inside the owner's operations; biased negative at removal */
	refcount_t refcnt;
	struct list_head pde_openers; /* guarded by pde_unload_lock */
	spinlock_t pde_unload_lock;
	struct completion *pde_unload_completion;
	const struct inode_operations *proc_iops;
	const struct file_operations *proc_fops;
	const struct proc_ops *proc_ops; /* used when proc_fops is null */
	const struct dentry_operations *proc_dops;
	union {
		const struct seq_operations *seq_ops;
		int (*single_show)(struct seq_file *, void *);
	};
	proc_write_t write;
	void *data;
	unsigned int state_size;
	unsigned int low_ino;
	unsigned int nlink;
	kuid_t uid;
	kgid_t gid;
	loff_t size;
	struct proc_dir_entry *parent; /* guarded by proc_subdir_lock */
	struct rb_root subdir;         /* guarded by proc_subdir_lock */
	struct rb_node subdir_node;
	char *name;
	umode_t mode;
	u8 namelen;
	bool force_lookup;
	char inline_name[];
};

extern struct proc_dir_entry proc_root;

struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
				    const char *dest);
struct proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   void *data, bool force_lookup);
struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent);
struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
				       struct proc_dir_entry *parent, void *data);
struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
				       struct proc_dir_entry *parent);
struct proc_dir_entry *proc_create_mount_point(const char *name);

struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct file_operations *fops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct file_operations *fops);
struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
					struct proc_dir_entry *parent,
					const struct proc_ops *ops, void *data);
struct proc_dir_entry *proc_create(const char *name, umode_t mode, struct proc_dir_entry *parent,
				   const struct proc_ops *ops);

struct proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       const struct seq_operations *ops,
					       unsigned int state_size, void *data);
static inline struct proc_dir_entry *proc_create_seq_data(const char *name, umode_t mode,
							  struct proc_dir_entry *parent,
							  const struct seq_operations *ops,
							  void *data)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, data);
}
static inline struct proc_dir_entry *proc_create_seq(const char *name, umode_t mode,
						     struct proc_dir_entry *parent,
						     const struct seq_operations *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
struct proc_dir_entry *proc_create_single_data(const char *name, umode_t mode,
					       struct proc_dir_entry *parent,
					       int (*show)(struct seq_file *, void *), void *data);
static inline struct proc_dir_entry *proc_create_single(const char *name, umode_t mode,
							struct proc_dir_entry *parent,
							int (*show)(struct seq_file *, void *))
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}

void proc_set_size(struct proc_dir_entry *de, loff_t size);
void proc_set_user(struct proc_dir_entry *de, kuid_t uid, kgid_t gid);
void *PDE_DATA(const struct inode *inode);
void *proc_get_parent_data(const struct inode *inode);
void remove_proc_entry(const char *name, struct proc_dir_entry *parent);
int remove_proc_subtree(const char *name, struct proc_dir_entry *parent);
void proc_remove(struct proc_dir_entry *de);

/* Inode numbers of proc entries and namespaces: 0xF0000000 and up. */
[[nodiscard]] int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);
/* A released task: its cached entries in every mounted instance are dropped. */
void proc_flush_task(struct task_struct *task);

/* The /proc/net and /proc/tty directories other areas register into. */
extern struct proc_dir_entry *proc_net_root;
extern struct proc_dir_entry *proc_tty_root;


/* The mount-table files of the process directories (the mount code's). */
extern const struct file_operations proc_mounts_operations;
extern const struct file_operations proc_mountinfo_operations;
