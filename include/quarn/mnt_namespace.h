/*
 * Mount namespaces as the rest of the kernel sees them: copying at clone and unshare, the last
 * put, and the sequence operations of the /proc mount tables.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/path.h>

struct mnt_namespace;
struct fs_struct;
struct user_namespace;
struct ns_common;
struct seq_file;
struct seq_operations;
struct vfsmount;
struct inode;
struct file;

struct mnt_namespace *copy_mnt_ns(unsigned long flags, struct mnt_namespace *ns,
				  struct user_namespace *user_ns, struct fs_struct *new_fs);
struct mnt_namespace *alloc_mnt_ns(struct user_namespace *user_ns, bool anon);
void put_mnt_ns(struct mnt_namespace *ns);
void free_mnt_ns(struct mnt_namespace *ns);
void get_mnt_ns(struct mnt_namespace *ns);
struct mnt_namespace *to_mnt_ns(struct ns_common *ns);

/* Iterator state of an open /proc mount table. */
struct proc_mounts {
	struct mnt_namespace *ns;
	struct path root;
	int (*show)(struct seq_file *m, struct vfsmount *mnt);
	void *cached_mount;
	u64 cached_event;
	loff_t cached_index;
};

extern const struct seq_operations mounts_op;

/* Show functions of the three tables and their open calls (for /proc/<pid>/...). */
int show_vfsmnt(struct seq_file *m, struct vfsmount *mnt);
int show_mountinfo(struct seq_file *m, struct vfsmount *mnt);
int show_vfsstat(struct seq_file *m, struct vfsmount *mnt);
[[nodiscard]] int mounts_open_common(struct inode *inode, struct file *file,
				     struct mnt_namespace *ns, const struct path *root,
				     int (*show)(struct seq_file *, struct vfsmount *));
int mounts_release(struct inode *inode, struct file *file);
/* /proc/<pid>/mountstats (mounts and mountinfo are declared with the proc files). */
extern const struct file_operations proc_mountstats_operations;
