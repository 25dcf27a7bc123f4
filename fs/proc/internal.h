/* What the files of the proc file system share: the proc inode, table rows and helpers. */
#pragma once
#include <quarn/proc_fs.h>
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <quarn/sched.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>

struct mm_struct;
struct ctl_table_header;
struct ctl_table;

union proc_op {
	int (*proc_get_link)(struct dentry *dentry, struct path *path);
	int (*proc_show)(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			 struct task_struct *task);
	const char *lsm;
};

struct proc_inode {
	struct pid *pid;   /* counted; the task the inode was made for */
	unsigned int fd;
	union proc_op op;
	struct proc_dir_entry *pde; /* counted */
	struct ctl_table_header *sysctl;
	struct ctl_table *sysctl_entry;
	struct hlist_node sysctl_inodes; /* on sysctl->inodes; guarded by sysctl_lock */
	const void *ns_ops;
	struct inode vfs_inode;
};

static inline struct proc_inode *PROC_I(const struct inode *inode)
{
	return container_of(inode, struct proc_inode, vfs_inode);
}
static inline struct proc_dir_entry *PDE(const struct inode *inode) { return PROC_I(inode)->pde; }
static inline struct pid *proc_pid(const struct inode *inode) { return PROC_I(inode)->pid; }
static inline struct task_struct *get_proc_task(const struct inode *inode)
{
	return get_pid_task(proc_pid(inode), PIDTYPE_PID);
}

/* One row of a per-process directory table. */
struct pid_entry {
	const char *name;
	unsigned int len;
	umode_t mode;
	const struct inode_operations *iop;
	const struct file_operations *fop;
	union proc_op op;
};

/* Open file of an entry whose owner has a release method. */
struct pde_opener {
	struct file *file;
	struct list_head lh;
	bool closing;
	struct completion *c;
};

/* Per super block: the PID namespace it shows and the hide settings. */
struct proc_fs_info {
	struct pid_namespace *pid_ns;
	struct dentry *proc_self;
	struct dentry *proc_thread_self;
	kgid_t pid_gid;
	int hide_pid;
	struct super_block *sb;
	struct list_head instances; /* on the list proc_flush_task walks */
};
/* Calls fn on every mounted proc instance, under the lock that keeps them mounted. */
void proc_for_each_instance(void (*fn)(struct proc_fs_info *fs_info, void *arg), void *arg);
static inline struct proc_fs_info *proc_sb_info(struct super_block *sb)
{
	return (struct proc_fs_info *)sb->s_fs_info;
}
#define HIDEPID_OFF       0
#define HIDEPID_NO_ACCESS 1
#define HIDEPID_INVISIBLE 2
#define PROC_SUPER_MAGIC 0x9fa0

static inline struct proc_dir_entry *pde_get(struct proc_dir_entry *pde)
{
	refcount_inc(&pde->refcnt);
	return pde;
}
void pde_put(struct proc_dir_entry *pde);
static inline bool pde_is_permanent(const struct proc_dir_entry *pde) { return false; }
bool use_pde(struct proc_dir_entry *pde);
void unuse_pde(struct proc_dir_entry *pde);
void proc_entry_rundown(struct proc_dir_entry *de);
unsigned int name_to_int(const struct qstr *qstr);
struct dentry *proc_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
struct dentry *proc_lookup_de(struct inode *dir, struct dentry *dentry, struct proc_dir_entry *de);
int proc_readdir(struct file *file, struct dir_context *ctx);
int proc_readdir_de(struct file *file, struct dir_context *ctx, struct proc_dir_entry *de);
struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de);
int proc_setup_self(struct super_block *sb);
int proc_setup_thread_self(struct super_block *sb);
void proc_self_init(void);
extern unsigned int self_inum, thread_self_inum;

extern const struct inode_operations proc_link_inode_operations;
extern const struct inode_operations proc_pid_link_inode_operations;
extern const struct file_operations proc_reg_file_ops;
extern const struct inode_operations proc_dir_inode_operations;
extern const struct file_operations proc_dir_operations;
extern const struct inode_operations proc_file_inode_operations;

/* Process directories. */
struct dentry *proc_pid_lookup(struct dentry *dentry, unsigned int flags);
int proc_pid_readdir(struct file *file, struct dir_context *ctx);
void pid_ns_release_proc(struct pid_namespace *ns);
struct inode *proc_pid_make_inode(struct super_block *sb, struct task_struct *task, umode_t mode);
int proc_fd_permission(struct inode *inode, int mask);
void pid_update_inode(struct task_struct *task, struct inode *inode);
int pid_revalidate(struct dentry *dentry, unsigned int flags);
int pid_delete_dentry(const struct dentry *dentry);
int pid_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		unsigned int query_flags);
int proc_setattr(struct dentry *dentry, struct iattr *attr);
extern const struct dentry_operations pid_dentry_operations;
typedef struct dentry *instantiate_t(struct dentry *dentry, struct task_struct *task,
				     const void *ptr);
bool proc_fill_cache(struct file *file, struct dir_context *ctx, const char *name,
		     unsigned int len, instantiate_t instantiate, struct task_struct *task,
		     const void *ptr);
void task_dump_owner(struct task_struct *task, umode_t mode, kuid_t *ruid, kgid_t *rgid);
bool proc_may_access(struct task_struct *task, unsigned int mode);
extern unsigned int nlink_tgid, nlink_tid;
void set_proc_pid_nlink(void);

/* The per-process files. */
int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task);
int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task);
int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task);
extern const struct file_operations proc_pid_maps_operations;
extern const struct file_operations proc_pid_smaps_operations;
extern const struct file_operations proc_pid_smaps_rollup_operations;
extern const struct file_operations proc_pid_numa_maps_operations;
extern const struct file_operations proc_pagemap_operations;
extern const struct file_operations proc_clear_refs_operations;
extern const struct file_operations proc_fd_operations;
extern const struct inode_operations proc_fd_inode_operations;
extern const struct file_operations proc_fdinfo_operations;
extern const struct inode_operations proc_fdinfo_inode_operations;
struct mm_struct *proc_mem_open(struct inode *inode, unsigned int mode);

/* /proc/sys. */
void proc_sys_evict_inode(struct inode *inode, struct ctl_table_header *head);
void proc_tty_init(void);
void proc_net_init(void);
void proc_entry_cache_init(void);
void proc_init_kmemcache(void);
extern const struct super_operations proc_sops;
