/* Shared inside the file-system core only. */
#pragma once
#include <quarn/fs.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/namei.h>
#include <quarn/capability.h>
#include <quarn/cred.h>
#include <quarn/resource.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <asm/uaccess.h>

#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)

struct open_flags {
	int open_flag;
	umode_t mode;
	int acc_mode;
	int intent;
	int lookup_flags;
};

/* sync.cpp: calls f on every live super block with its s_umount held for reading. */
void iterate_supers(void (*f)(struct super_block *, void *), void *arg);

/* dcache.cpp */
/* The super block shrinker's halves: unused dentries, then unused inodes; the number freed. */
unsigned long prune_dcache_sb(struct super_block *sb, struct shrink_control *sc);
unsigned long prune_icache_sb(struct super_block *sb, struct shrink_control *sc);
void dcache_clear_mounted(struct dentry *dentry);
char *d_path_cwd(const struct path *pwd, const struct path *root, char *buf, int buflen,
		 bool *unreachable);
struct dentry *dcache_next_child(struct dentry *parent, struct dentry *cursor);
void dcache_cursor_after(struct dentry *cursor, struct dentry *d);
struct dentry *dcache_alloc_cursor(struct dentry *parent);
void dcache_free_cursor(struct dentry *cursor);
bool dcache_dir_empty(struct dentry *dentry);

/* namei.cpp */
void names_cache_init(void);
struct filename *getname_kernel_flags(const char *kname, int flags);
[[nodiscard]] int build_open_flags(int flags, umode_t mode, struct open_flags *op);
struct file *do_filp_open(int dfd, struct filename *pathname, const struct open_flags *op);
struct file *do_file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			       const struct open_flags *op);
struct filename *filename_parentat(int dfd, struct filename *name, unsigned int flags,
				   struct path *parent, struct qstr *last, int *type);
struct dentry *__lookup_hash(const struct qstr *name, struct dentry *base, unsigned int flags);
[[nodiscard]] int may_open_dev(const struct path *path);
long do_renameat2_name(int olddfd, struct filename *from, int newdfd, struct filename *to,
		       unsigned int flags);
long do_linkat_name(int olddfd, struct filename *oldname, int newdfd, struct filename *newname,
		    int flags);
long do_symlinkat_name(struct filename *from, int newdfd, struct filename *to);
long do_mkdirat_name(int dfd, struct filename *name, umode_t mode);
long do_mknodat_name(int dfd, struct filename *name, umode_t mode, unsigned int dev);
long do_rmdir_name(int dfd, struct filename *name);
long do_readlinkat_name(int dfd, struct filename *name, user_ptr<char> ubuf, char *kbuf,
			int bufsiz);

/* open.cpp */
long do_sys_open_name(int dfd, struct filename *name, int flags, umode_t mode);
long do_faccessat_name(int dfd, struct filename *name, int mode);
long do_fchmodat_name(int dfd, struct filename *name, umode_t mode);
long do_fchownat_name(int dfd, struct filename *name, uid_t user, gid_t group, int flag);
long do_sys_truncate_name(struct filename *name, loff_t length);
long do_chdir_name(struct filename *name);
long do_chroot_name(struct filename *name);
[[nodiscard]] int chmod_common(const struct path *path, umode_t mode);
[[nodiscard]] int chown_common(const struct path *path, uid_t user, gid_t group);

/* inode.cpp */
void vfs_attach_init_task(void);
void fs_struct_init(void);
void inode_dec_link_count(struct inode *inode);
void inode_inc_link_count(struct inode *inode);
long get_nr_inodes(void);

/* file.cpp */
void files_cache_init(void);

/* file_table.cpp */
void file_free_unopened(struct file *file);

/* namespace.cpp */
[[nodiscard]] int path_mount_new(const char *dev_name, const struct path *path, const char *type,
				 unsigned long flags, void *data);
extern struct rw_semaphore namespace_sem;
struct vfsmount *mnt_get_root_of(struct vfsmount *mnt);

/* ramfs.cpp */
extern struct file_system_type ramfs_fs_type;

/* console_chr.cpp */

/* super.cpp */
struct super_block *alloc_super_for(struct file_system_type *type, int flags);

/* stat.cpp */
void cp_new_stat(struct kstat *stat, struct stat *out);

/* read_write.cpp */
ssize_t do_iter_rw(struct file *file, int type, struct iov_iter *iter, loff_t *ppos, int flags);

/* readdir.cpp */
long do_getdents64(unsigned int fd, user_ptr<void> udirent, void *kdirent, unsigned int count);
