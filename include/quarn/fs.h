/*
 * The file-system core: super blocks, inodes, open files, their operations tables and the
 * entry points that start-up, exec, the memory manager and the initramfs unpacker call.
 *
 * Lock order: a directory's i_rwsem, then the victim's i_rwsem; a super block's
 * s_vfs_rename_mutex before any directory lock of a rename; inode_hash_lock, then
 * sb->s_inode_list_lock, then inode->i_lock; a page lock, then mapping->i_pages' lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/rwlock.h>
#include <quarn/rbtree.h>
#include <quarn/atomic.h>
#include <quarn/llist.h>
#include <quarn/xarray.h>
#include <quarn/errseq.h>
#include <quarn/wait.h>
#include <quarn/time64.h>
#include <quarn/user_ptr.h>
#include <quarn/kdev_t.h>
#include <quarn/uidgid.h>
#include <quarn/path.h>
#include <quarn/fcntl.h>
#include <quarn/stat.h>
#include <quarn/pending_vfs.h>
#include <quarn/list_lru.h>
#include <quarn/migrate.h>
#include <quarn/shrinker.h>

struct page;
struct dentry;
struct vfsmount;
struct file;
struct inode;
struct super_block;
struct kiocb;
struct iov_iter;
struct kstat;
struct iattr;
struct dir_context;
struct vm_area_struct;
struct pipe_inode_info;
struct cdev;
struct fs_context;
struct cred;
struct module;
struct writeback_control;
struct poll_table_struct;
struct filename;
struct task_struct;
struct files_struct;
struct fs_struct;
struct quarn_dirent64;
struct kstatfs;
struct fiemap_extent_info;
struct fiemap_extent;
struct seq_file;
struct file_lock;
struct file_lock_context;
struct fsnotify_mark_connector;
struct quarn_binprm;
struct dentry_operations;
struct pid;
struct xattr_handler;
struct export_operations;
struct posix_acl;
struct backing_dev_info;
struct bdi_writeback;

/* Permission mask bits. */
#define MAY_EXEC        0x00000001
#define MAY_WRITE       0x00000002
#define MAY_READ        0x00000004
#define MAY_APPEND      0x00000008
#define MAY_ACCESS_CALL 0x00000010 /* from access/faccessat */
#define MAY_OPEN_FILE   0x00000020
#define MAY_CHANGE_DIR  0x00000040
#define MAY_NO_SLEEP    0x00000080

/* f_mode bits. */
typedef unsigned int fmode_t;
#define FM_READ           0x1
#define FM_WRITE          0x2
#define FM_LSEEK          0x4
#define FM_PREAD          0x8
#define FM_PWRITE         0x10
#define FM_EXEC           0x20
#define FM_NDELAY         0x40
#define FM_EXCL           0x80
#define FM_WRITE_IOCTL    0x100
#define FM_HASH_32BIT     0x200
#define FM_HASH_64BIT     0x400
#define FM_NOCMTIME       0x800
#define FM_RANDOM         0x1000
#define FM_UNSIGNED_OFFSET 0x2000
#define FM_PATH           0x4000
#define FM_ATOMIC_POS     0x8000
#define FM_WRITER         0x10000
#define FM_CAN_READ       0x20000
#define FM_CAN_WRITE      0x40000
#define FM_OPENED         0x80000
#define FM_CREATED        0x100000
#define FM_STREAM         0x200000
#define FM_NONOTIFY       0x4000000
#define FM_NOWAIT         0x8000000
#define FM_NEED_UNMOUNT   0x10000000
#define FM_NOACCOUNT      0x20000000

/* The open flags that are kept; everything else is dropped at open. */
#define VALID_OPEN_FLAGS 0x77ffc3

/* Attribute-change bits of iattr.ia_valid. */
#define SETATTR_MODE      (1 << 0)
#define SETATTR_UID       (1 << 1)
#define SETATTR_GID       (1 << 2)
#define SETATTR_SIZE      (1 << 3)
#define SETATTR_ATIME     (1 << 4)
#define SETATTR_MTIME     (1 << 5)
#define SETATTR_CTIME     (1 << 6)
#define SETATTR_ATIME_SET (1 << 7)
#define SETATTR_MTIME_SET (1 << 8)
#define SETATTR_FORCE     (1 << 9)
#define SETATTR_KILL_SUID (1 << 11)
#define SETATTR_KILL_SGID (1 << 12)
#define SETATTR_FILE      (1 << 13)
#define SETATTR_KILL_PRIV (1 << 14)
#define SETATTR_OPEN      (1 << 15)
#define SETATTR_TIMES_SET (1 << 16)
#define SETATTR_TOUCH     (1 << 17)

struct iattr {
	unsigned int ia_valid;
	umode_t ia_mode;
	kuid_t ia_uid;
	kgid_t ia_gid;
	loff_t ia_size;
	struct timespec64 ia_atime;
	struct timespec64 ia_mtime;
	struct timespec64 ia_ctime;
	struct file *ia_file; /* with SETATTR_FILE */
};

/* Super-block flags (s_flags), shared with the mount call's flags where they overlap. */
#define SB_RDONLY     1
#define SB_NOSUID     2
#define SB_NODEV      4
#define SB_NOEXEC     8
#define SB_SYNCHRONOUS 16
#define SB_DIRSYNC    128
#define SB_NOATIME    1024
#define SB_NODIRATIME 2048
#define SB_SILENT     32768
#define SB_POSIXACL   (1 << 16)
#define SB_MANDLOCK   (1 << 6)
#define SB_KERNMOUNT  (1 << 22)
#define SB_I_VERSION  (1 << 23)
#define SB_LAZYTIME   (1 << 25)
#define SB_FORCE      (1 << 27) /* remount read-only even with writers; ignore the fs's refusal */
#define SB_BORN       (1 << 29)
#define SB_ACTIVE     (1 << 30)
#define SB_NOUSER     (1 << 31)

/* s_iflags */
#define SB_I_NOEXEC 0x00000002
#define SB_I_NODEV  0x00000004
#define SB_I_USERNS_VISIBLE 0x00000010 /* a pseudo file system whose full view a namespace may remount */

#define MAX_LFS_FILESIZE ((loff_t)0x7fffffffffffffffLL)
#define MAX_NON_LFS      ((1UL << 31) - 1)

struct fs_parameter_description;
struct file_system_type {
	const char *name;
	int fs_flags;
#define FS_REQUIRES_DEV   1
#define FS_BINARY_MOUNTDATA 2
#define FS_HAS_SUBTYPE    4
#define FS_USERNS_MOUNT   8
#define FS_RENAME_DOES_D_MOVE 32768
	int (*init_fs_context)(struct fs_context *fc);
	const struct fs_parameter_description *parameters;
	struct dentry *(*mount)(struct file_system_type *type, int flags, const char *dev_name,
				void *data);
	void (*kill_sb)(struct super_block *sb);
	struct module *owner;
	struct file_system_type *next;
	struct hlist_head fs_supers; /* guarded by sb_lock */
};

/* Freeze levels: what a frozen super block keeps waiting. */
enum {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,     /* writes started from system calls */
	SB_FREEZE_PAGEFAULT = 2, /* page faults that make pages writable */
	SB_FREEZE_FS = 3,        /* the file system's own writes */
	SB_FREEZE_COMPLETE = 4,
};
#define SB_FREEZE_LEVELS (SB_FREEZE_COMPLETE - 1)

/*
 * Write protection of a super block: writers of each level count themselves in `writers` while
 * `frozen` is below their level; a freeze raises `frozen` and waits for the count to drain.
 */
struct sb_writers {
	int frozen;                      /* SB_UNFROZEN .. SB_FREEZE_COMPLETE */
	wait_queue_head_t wait_unfrozen; /* writers waiting for the thaw */
	wait_queue_head_t wait_drained;  /* a freeze waiting for a level's writers */
	atomic_t writers[SB_FREEZE_LEVELS];
};

struct super_operations {
	struct inode *(*alloc_inode)(struct super_block *sb);
	void (*destroy_inode)(struct inode *inode);
	void (*free_inode)(struct inode *inode);
	void (*dirty_inode)(struct inode *inode, int flags);
	int (*write_inode)(struct inode *inode, struct writeback_control *wbc);
	int (*drop_inode)(struct inode *inode);
	void (*evict_inode)(struct inode *inode);
	void (*put_super)(struct super_block *sb);
	int (*sync_fs)(struct super_block *sb, int wait);
	int (*statfs)(struct dentry *dentry, struct kstatfs *buf);
	int (*remount_fs)(struct super_block *sb, int *flags, char *data);
	void (*umount_begin)(struct super_block *sb);
	int (*freeze_super)(struct super_block *sb);
	int (*freeze_fs)(struct super_block *sb);
	int (*thaw_super)(struct super_block *sb);
	int (*unfreeze_fs)(struct super_block *sb);
	int (*show_options)(struct seq_file *m, struct dentry *root);
};

struct super_block {
	struct list_head s_list; /* on super_blocks; guarded by sb_lock */
	dev_t s_dev;
	unsigned char s_blocksize_bits;
	unsigned long s_blocksize;
	loff_t s_maxbytes;
	struct file_system_type *s_type;
	const struct super_operations *s_op;
	unsigned long s_flags;
	unsigned long s_iflags;
	unsigned long s_magic;
	struct dentry *s_root;
	struct rw_semaphore s_umount;
	int s_count;          /* passive references; guarded by sb_lock */
	atomic_t s_active;    /* active references (mounts and kernel users) */
	struct hlist_node s_instances; /* on the type's fs_supers; guarded by sb_lock */
	struct list_head s_mounts;     /* mounts of this super block; guarded by mount_lock */
	const struct dentry_operations *s_d_op;
	struct mutex s_vfs_rename_mutex;
	u32 s_time_gran;
	time64_t s_time_min;
	time64_t s_time_max;
	char s_id[32];
	void *s_fs_info;
	spinlock_t s_inode_list_lock;
	struct list_head s_inodes; /* guarded by s_inode_list_lock */
	/* Unused dentries and inodes, given back by s_shrink under memory pressure. */
	struct list_lru s_dentry_lru;
	struct list_lru s_inode_lru;
	struct shrinker s_shrink;
	unsigned int s_max_links;
	struct sb_writers s_writers;
	int s_readonly_remount; /* a read-only remount is checking for writers */
	atomic_long_t s_remove_count; /* inodes without links still in memory */
	const struct xattr_handler *const *s_xattr; /* null-terminated */
	const struct export_operations *s_export_op;
	struct backing_dev_info *s_bdi; /* where dirty data goes; null: nowhere (no writeback) */
	spinlock_t s_inode_wblist_lock;
	struct list_head s_inodes_wb;   /* inodes with pages under writeback */
	u32 s_fsnotify_mask;
	struct fsnotify_mark_connector *s_fsnotify_marks;
	atomic_long_t s_fsnotify_inode_refs; /* inode references held by notification marks */
};

struct address_space;

struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*readpage)(struct file *file, struct page *page);
	int (*writepages)(struct address_space *mapping, struct writeback_control *wbc);
	int (*set_page_dirty)(struct page *page);
	int (*write_begin)(struct file *file, struct address_space *mapping, loff_t pos,
			   unsigned int len, unsigned int flags, struct page **pagep, void **fsdata);
	int (*write_end)(struct file *file, struct address_space *mapping, loff_t pos,
			 unsigned int len, unsigned int copied, struct page *page, void *fsdata);
	void (*invalidatepage)(struct page *page, unsigned int offset, unsigned int length);
	int (*releasepage)(struct page *page, gfp_t gfp);
	void (*freepage)(struct page *page);
	ssize_t (*direct_IO)(struct kiocb *iocb, struct iov_iter *iter);
	int (*launder_page)(struct page *page);
	sector_t (*bmap)(struct address_space *mapping, sector_t block);
	/* Page migration; isolate_page and putback_page are for non-LRU movable pages. */
	int (*migratepage)(struct address_space *mapping, struct page *newpage, struct page *page,
			   enum migrate_mode mode);
	bool (*isolate_page)(struct page *page, unsigned mode);
	void (*putback_page)(struct page *page);
};

/* Answers of the page-cache operations. */
#define AOP_WRITEPAGE_ACTIVATE 0x80000
#define AOP_TRUNCATED_PAGE 0x80001
#define AOP_FLAG_NOFS      0x0002

/* Mapping flags (address_space.flags). */
#define AS_EIO           0
#define AS_ENOSPC        1
#define AS_MM_ALL_LOCKS  2
#define AS_UNEVICTABLE   3
#define AS_EXITING       4
#define AS_NO_WRITEBACK_TAGS 5

/* Tags of the page-cache array. */
#define PAGECACHE_TAG_DIRTY     XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE   XA_MARK_2

/* One file's cached pages, indexed by page offset in `i_pages` (whose lock guards nrpages). */
struct address_space {
	struct inode *host;
	struct xarray i_pages;
	gfp_t gfp_mask;
	atomic_t i_mmap_writable;
	struct rb_root_cached i_mmap; /* the areas mapping this file, by page range */
	struct rw_semaphore i_mmap_rwsem;
	unsigned long nrpages;
	unsigned long nrexceptional;
	unsigned long writeback_index;
	const struct address_space_operations *a_ops;
	unsigned long flags;
	errseq_t wb_err;
	spinlock_t private_lock;
	struct list_head private_list;
	void *private_data;
};

struct inode_operations {
	struct dentry *(*lookup)(struct inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
	int (*permission)(struct inode *inode, int mask);
	int (*readlink)(struct dentry *dentry, user_ptr<char> buf, int buflen);
	int (*create)(struct inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
	int (*unlink)(struct inode *dir, struct dentry *dentry);
	int (*symlink)(struct inode *dir, struct dentry *dentry, const char *symname);
	int (*mkdir)(struct inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(struct inode *dir, struct dentry *dentry);
	int (*mknod)(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
	int (*rename)(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(struct dentry *dentry, struct iattr *attr);
	int (*getattr)(const struct path *path, struct kstat *stat, u32 request_mask,
		       unsigned int query_flags);
	int (*update_time)(struct inode *inode, struct timespec64 *time, int flags);
	int (*atomic_open)(struct inode *dir, struct dentry *dentry, struct file *file,
			   unsigned int open_flag, umode_t create_mode);
	int (*tmpfile)(struct inode *dir, struct dentry *dentry, umode_t mode);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	struct posix_acl *(*get_acl)(struct inode *inode, int type);
	int (*set_acl)(struct inode *inode, struct posix_acl *acl, int type);
	int (*fiemap)(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len);
};

/* A deferred release of what get_link returned. */
struct delayed_call {
	void (*fn)(void *arg);
	void *arg;
};
#define DEFINE_DELAYED_CALL(name) struct delayed_call name = { nullptr, nullptr }
static inline void set_delayed_call(struct delayed_call *call, void (*fn)(void *), void *arg)
{
	call->fn = fn;
	call->arg = arg;
}
static inline void do_delayed_call(struct delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
}
static inline void clear_delayed_call(struct delayed_call *call) { call->fn = nullptr; }

/* Inode state bits (i_state); guarded by i_lock. */
#define I_DIRTY_SYNC     (1 << 0)
#define I_DIRTY_DATASYNC (1 << 1)
#define I_DIRTY_PAGES    (1 << 2)
#define I_NEW            (1 << 3)
#define I_WILL_FREE      (1 << 4)
#define I_FREEING        (1 << 5)
#define I_CLEAR          (1 << 6)
#define I_SYNC           (1 << 7)
#define I_REFERENCED     (1 << 8)
#define I_LINKABLE       (1 << 10) /* no links yet, may be linked once (unnamed file) */
#define I_DIRTY_TIME     (1 << 11)
#define I_DIRTY_INODE    (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY          (I_DIRTY_INODE | I_DIRTY_PAGES)

/* i_flags */
#define S_SYNC      (1 << 0)
#define S_NOATIME   (1 << 1)
#define S_APPEND    (1 << 2)
#define S_IMMUTABLE (1 << 3)
#define S_DEAD      (1 << 4)
#define S_NOQUOTA   (1 << 5)
#define S_DIRSYNC   (1 << 6)
#define S_NOCMTIME  (1 << 7)
#define S_PRIVATE   (1 << 9)
#define S_SWAPFILE  (1 << 8)
#define S_NOSEC     (1 << 12)

struct inode {
	umode_t i_mode;
	unsigned short i_opflags;
	kuid_t i_uid;
	kgid_t i_gid;
	unsigned int i_flags;
	const struct inode_operations *i_op;
	struct super_block *i_sb;
	struct address_space *i_mapping;
	unsigned long i_ino;
	u64 i_sequence; /* futex keys: a never-reused identity, given on first use */
	union {
		const unsigned int i_nlink;
		unsigned int __i_nlink;
	};
	dev_t i_rdev;
	loff_t i_size; /* changed under i_rwsem; read with i_size_read */
	struct timespec64 i_atime;
	struct timespec64 i_mtime;
	struct timespec64 i_ctime;
	spinlock_t i_lock; /* i_state, i_blocks, i_bytes */
	unsigned short i_bytes;
	u8 i_blkbits;
	u64 i_blocks;
	unsigned long i_state;
	struct rw_semaphore i_rwsem;
	struct hlist_node i_hash;   /* guarded by inode_hash_lock */
	struct list_head i_sb_list; /* guarded by sb->s_inode_list_lock */
	struct list_head i_lru;     /* on sb->s_inode_lru while unused */
	struct hlist_head i_dentry; /* aliases; guarded by i_lock */
	atomic64_t i_version;
	atomic_t i_count;
	atomic_t i_dio_count;
	atomic_t i_writecount; /* > 0 writers, < 0 denied (being executed) */
	atomic_t i_readcount;
	const struct file_operations *i_fop;
	struct address_space i_data;
	struct list_head i_devices;
	union {
		struct pipe_inode_info *i_pipe;
		struct cdev *i_cdev;
		char *i_link;
	};
	u32 i_generation;
	struct posix_acl *i_acl;         /* access ACL, null or ACL_NOT_CACHED */
	struct posix_acl *i_default_acl; /* default ACL, null or ACL_NOT_CACHED */
	unsigned long dirtied_when;      /* jiffies of first dirtying since clean */
	unsigned long dirtied_time_when;
	struct list_head i_io_list;      /* on a writeback list; guarded by wb->list_lock */
	struct bdi_writeback *i_wb;
	struct list_head i_wb_list;      /* on sb->s_inodes_wb */
	void *i_private;
	struct callback_head i_rcu;
	void (*i_free)(struct inode *inode); /* the release that runs after the grace period */
	struct file_lock_context *i_flctx; /* installed once, with compare-and-swap */
	u32 i_fsnotify_mask;               /* events some mark on this inode wants */
	struct fsnotify_mark_connector *i_fsnotify_marks;
};

static inline bool is_sxid(umode_t mode) { return (mode & S_ISUID) || ((mode & S_ISGID) && (mode & S_IXGRP)); }
static inline loff_t i_size_read(const struct inode *inode) { return READ_ONCE(inode->i_size); }
static inline void i_size_write(struct inode *inode, loff_t i_size) { WRITE_ONCE(inode->i_size, i_size); }

static inline void inode_lock(struct inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(struct inode *inode) { up_write(&inode->i_rwsem); }
static inline void inode_lock_shared(struct inode *inode) { down_read(&inode->i_rwsem); }
static inline void inode_unlock_shared(struct inode *inode) { up_read(&inode->i_rwsem); }
static inline void inode_lock_nested(struct inode *inode, unsigned int) { down_write(&inode->i_rwsem); }

#define IS_RDONLY(inode)    (((inode)->i_sb->s_flags & SB_RDONLY) != 0)
#define IS_APPEND(inode)    (((inode)->i_flags & S_APPEND) != 0)
#define IS_IMMUTABLE(inode) (((inode)->i_flags & S_IMMUTABLE) != 0)
#define IS_DEADDIR(inode)   (((inode)->i_flags & S_DEAD) != 0)
#define IS_NOATIME(inode)   (((inode)->i_flags & S_NOATIME) != 0)
#define IS_NOCMTIME(inode)  (((inode)->i_flags & S_NOCMTIME) != 0)
#define IS_SWAPFILE(inode)  (((inode)->i_flags & S_SWAPFILE) != 0)
#define IS_NOSEC(inode)     (((inode)->i_flags & S_NOSEC) != 0)
#define IS_POSIXACL(inode)  (((inode)->i_sb->s_flags & SB_POSIXACL) != 0)

/* Directory reading: `actor` is called per entry and answers 0 to go on. */
struct dir_context;
typedef int (*filldir_t)(struct dir_context *ctx, const char *name, int namlen, loff_t offset,
			 u64 ino, unsigned int d_type);
struct dir_context {
	filldir_t actor;
	loff_t pos;
};
static inline bool dir_emit(struct dir_context *ctx, const char *name, int namelen, u64 ino,
			    unsigned int type)
{
	return ctx->actor(ctx, name, namelen, ctx->pos, ino, type) == 0;
}
bool dir_emit_dots(struct file *file, struct dir_context *ctx);

/* One synchronous or asynchronous I/O request at a position of a file. */
#define KI_APPEND   (1 << 1)
#define KI_DIRECT   (1 << 2)
#define KI_HIPRI    (1 << 3)
#define KI_DSYNC    (1 << 4)
#define KI_SYNC     (1 << 5)
#define KI_NOWAIT   (1 << 7)
/* Per-call flags of preadv2/pwritev2. */
#define RW_CALL_HIPRI  0x1
#define RW_CALL_DSYNC  0x2
#define RW_CALL_SYNC   0x4
#define RW_CALL_NOWAIT 0x8
#define RW_CALL_APPEND 0x10
#define RW_CALL_ALL    0x1f
#define RW_COUNT_MAX 0x7ffff000L

struct kiocb {
	struct file *ki_filp;
	loff_t ki_pos;
	void (*ki_complete)(struct kiocb *iocb, long ret, long ret2);
	void *private_;
	int ki_flags;
	u16 ki_hint;
	u16 ki_ioprio;
};
static inline bool is_sync_kiocb(const struct kiocb *kiocb) { return !kiocb->ki_complete; }
void init_sync_kiocb(struct kiocb *kiocb, struct file *filp);
[[nodiscard]] int kiocb_set_rw_flags(struct kiocb *ki, int flags);

typedef unsigned int __poll_t;

struct file_operations {
	struct module *owner;
	loff_t (*llseek)(struct file *file, loff_t offset, int whence);
	ssize_t (*read)(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos);
	ssize_t (*write)(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos);
	ssize_t (*read_iter)(struct kiocb *iocb, struct iov_iter *iter);
	ssize_t (*write_iter)(struct kiocb *iocb, struct iov_iter *iter);
	int (*iopoll)(struct kiocb *kiocb, bool spin);
	int (*iterate)(struct file *file, struct dir_context *ctx);
	int (*iterate_shared)(struct file *file, struct dir_context *ctx);
	__poll_t (*poll)(struct file *file, struct poll_table_struct *pt);
	long (*unlocked_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(struct file *file, unsigned int cmd, unsigned long arg);
	int (*mmap)(struct file *file, struct vm_area_struct *vma);
	unsigned long mmap_supported_flags;
	int (*open)(struct inode *inode, struct file *file);
	int (*flush)(struct file *file, void *id);
	int (*release)(struct inode *inode, struct file *file);
	int (*fsync)(struct file *file, loff_t start, loff_t end, int datasync);
	int (*fasync)(int fd, struct file *file, int on);
	int (*lock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*sendpage)(struct file *file, struct page *page, int offset, size_t size, loff_t *pos,
			    int more);
	unsigned long (*get_unmapped_area)(struct file *file, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*setfl)(struct file *file, unsigned long arg);
	int (*flock)(struct file *file, int cmd, struct file_lock *fl);
	ssize_t (*splice_write)(struct pipe_inode_info *pipe, struct file *out, loff_t *ppos,
				size_t len, unsigned int flags);
	ssize_t (*splice_read)(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe,
			       size_t len, unsigned int flags);
	int (*setlease)(struct file *file, long arg, struct file_lock **lease, void **priv);
	long (*fallocate)(struct file *file, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(struct seq_file *m, struct file *f);
	ssize_t (*copy_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
				   size_t len, unsigned int flags);
	loff_t (*remap_file_range)(struct file *in, loff_t pos_in, struct file *out, loff_t pos_out,
				   loff_t len, unsigned int remap_flags);
	int (*fadvise)(struct file *file, loff_t offset, loff_t len, int advice);
};

struct fown_struct {
	rwlock_t lock;
	struct pid *pid;
	int pid_type;
	kuid_t uid, euid;
	int signum;
};

/* One file on a list of files that asked for SIGIO (O_ASYNC). */
#define FASYNC_MAGIC 0x4601
struct fasync_struct {
	rwlock_t fa_lock;
	int magic;
	int fa_fd;
	struct fasync_struct *fa_next;
	struct file *fa_file;
	struct callback_head fa_rcu;
};
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp);
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry);
int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp);
struct fasync_struct *fasync_alloc(void);
void fasync_free(struct fasync_struct *entry);
void kill_fasync(struct fasync_struct **fp, int sig, int band);

/* The SIGIO owner of a file. */
struct pid;
[[nodiscard]] int f_setown(struct file *filp, unsigned long arg, int force);
void __f_setown(struct file *filp, struct pid *pid, int type, int force);
void f_delown(struct file *filp);
pid_t f_getown(struct file *filp);
void send_sigio(struct fown_struct *fown, int fd, int band);
int send_sigurg(struct fown_struct *fown);

struct file_ra_state {
	unsigned long start;
	unsigned int size;
	unsigned int async_size;
	unsigned int ra_pages;
	unsigned int mmap_miss;
	loff_t prev_pos;
};

struct file {
	union {
		struct llist_node fu_llist;
		struct callback_head fu_rcuhead;
	} f_u;
	struct path f_path;
	struct inode *f_inode;
	const struct file_operations *f_op;
	spinlock_t f_lock; /* f_flags changes */
	int f_write_hint;
	atomic_long_t f_count;
	unsigned int f_flags;
	fmode_t f_mode;
	struct mutex f_pos_lock;
	loff_t f_pos;
	struct fown_struct f_owner;
	const struct cred *f_cred;
	struct file_ra_state f_ra;
	u64 f_version;
	void *f_security;
	void *private_data;
	struct list_head f_ep_links;
	struct list_head f_tfile_llink;
	struct address_space *f_mapping;
	errseq_t f_wb_err;
};

static inline struct inode *file_inode(const struct file *f) { return f->f_inode; }
static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}
#define file_count(f) atomic_long_read(&(f)->f_count)

/* Files, descriptors and their release. */
void fput(struct file *file);
void fput_many(struct file *file, unsigned int refs);
void __fput_sync(struct file *file);
void flush_delayed_fput(void);
struct file *fget(unsigned int fd);
struct file *fget_raw(unsigned int fd);
struct file *fget_many(unsigned int fd, unsigned int refs);
struct file *alloc_empty_file(int flags, const struct cred *cred);
struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred);
struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
			       int flags, const struct file_operations *fops);
struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops);
[[nodiscard]] int filp_close(struct file *file, void *id);
struct file *filp_open(const char *filename, int flags, umode_t mode);
struct file *file_open_name(struct filename *name, int flags, umode_t mode);
struct file *file_open_root(struct dentry *dentry, struct vfsmount *mnt, const char *name,
			    int flags, umode_t mode);
struct file *dentry_open(const struct path *path, int flags, const struct cred *cred);
[[nodiscard]] int vfs_open(const struct path *path, struct file *file);
[[nodiscard]] int finish_open(struct file *file, struct dentry *dentry,
			      int (*open)(struct inode *, struct file *));
[[nodiscard]] int finish_no_open(struct file *file, struct dentry *dentry);
int generic_file_open(struct inode *inode, struct file *filp);
int nonseekable_open(struct inode *inode, struct file *filp);
int stream_open(struct inode *inode, struct file *filp);
char *file_path(struct file *file, char *buf, int buflen);

/* Program execution's needs. */
struct file *open_exec(const char *name);
struct file *do_open_execat(int fd, struct filename *name, int flags);
[[nodiscard]] int deny_write_access(struct file *file);
void allow_write_access(struct file *file);
void would_dump(struct quarn_binprm *bprm, struct file *file);
bool path_noexec(const struct path *path);
[[nodiscard]] int get_write_access(struct inode *inode);
void put_write_access(struct inode *inode);
int do_execve(const char *filename, const char *const *argv, const char *const *envp);

/* Kernel-side I/O. */
ssize_t kernel_read(struct file *file, void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(struct file *file, const void *buf, size_t count, loff_t *pos);
ssize_t vfs_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos);
ssize_t vfs_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(struct file *file, struct iov_iter *iter, loff_t *ppos, int flags);
[[nodiscard]] int rw_verify_area(int rw, struct file *file, const loff_t *ppos, size_t count);
loff_t vfs_llseek(struct file *file, loff_t offset, int whence);
loff_t default_llseek(struct file *file, loff_t offset, int whence);
loff_t no_llseek(struct file *file, loff_t offset, int whence);
loff_t noop_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek(struct file *file, loff_t offset, int whence);
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize,
				loff_t eof);
loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize);
ssize_t generic_read_dir(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos);
int iterate_dir(struct file *file, struct dir_context *ctx);

/* Memory mapping of files. */
static inline int call_mmap(struct file *file, struct vm_area_struct *vma)
{
	return file->f_op->mmap(file, vma);
}
int generic_file_mmap(struct file *file, struct vm_area_struct *vma);
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *vma);

/* Inodes. */
struct inode *new_inode(struct super_block *sb);
struct inode *new_inode_pseudo(struct super_block *sb);
[[nodiscard]] int inode_init_always(struct super_block *sb, struct inode *inode);
void inode_init_once(struct inode *inode);
void ihold(struct inode *inode);
void iput(struct inode *inode);
struct inode *igrab(struct inode *inode);
struct inode *iget_locked(struct super_block *sb, unsigned long ino);
struct inode *ilookup(struct super_block *sb, unsigned long ino);
void unlock_new_inode(struct inode *inode);
void discard_new_inode(struct inode *inode);
void iget_failed(struct inode *inode);
void insert_inode_hash(struct inode *inode);
void remove_inode_hash(struct inode *inode);
void clear_inode(struct inode *inode);
void clear_nlink(struct inode *inode);
void set_nlink(struct inode *inode, unsigned int nlink);
void inc_nlink(struct inode *inode);
void drop_nlink(struct inode *inode);
int generic_delete_inode(struct inode *inode);
unsigned int get_next_ino(void);
void inode_init_owner(struct inode *inode, const struct inode *dir, umode_t mode);
void init_special_inode(struct inode *inode, umode_t mode, dev_t rdev);
void make_bad_inode(struct inode *inode);
bool is_bad_inode(struct inode *inode);
struct timespec64 current_time(struct inode *inode);
struct timespec64 timestamp_truncate(struct timespec64 t, struct inode *inode);
void touch_atime(const struct path *path);
int file_update_time(struct file *file);
[[nodiscard]] int file_modified(struct file *file);
static inline void file_accessed(struct file *file);
int file_remove_privs(struct file *file);
int should_remove_suid(struct dentry *dentry);
void __mark_inode_dirty(struct inode *inode, int flags);
static inline void mark_inode_dirty(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY); }
static inline void mark_inode_dirty_sync(struct inode *inode) { __mark_inode_dirty(inode, I_DIRTY_SYNC); }
void __inode_add_bytes(struct inode *inode, loff_t bytes);
void __inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_add_bytes(struct inode *inode, loff_t bytes);
void inode_sub_bytes(struct inode *inode, loff_t bytes);
void inode_set_bytes(struct inode *inode, loff_t bytes);
loff_t inode_get_bytes(struct inode *inode);
void inode_nohighmem(struct inode *inode);
void evict_inodes(struct super_block *sb);

/* Permissions and attributes. */
[[nodiscard]] int generic_permission(struct inode *inode, int mask);
[[nodiscard]] int inode_permission(struct inode *inode, int mask);
bool inode_owner_or_capable(const struct inode *inode);
[[nodiscard]] int setattr_prepare(struct dentry *dentry, struct iattr *attr);
void setattr_copy(struct inode *inode, const struct iattr *attr);
[[nodiscard]] int notify_change(struct dentry *dentry, struct iattr *attr,
				struct inode **delegated_inode);
[[nodiscard]] int inode_newsize_ok(const struct inode *inode, loff_t offset);
int simple_setattr(struct dentry *dentry, struct iattr *attr);
void make_empty_dir_inode(struct inode *inode);
bool is_empty_dir_inode(struct inode *inode);
int simple_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		   unsigned int query_flags);
void generic_fillattr(struct inode *inode, struct kstat *stat);
[[nodiscard]] int vfs_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
			      unsigned int query_flags);
[[nodiscard]] int vfs_statx(int dfd, const char *filename, int flags, struct kstat *stat,
			    u32 request_mask);
[[nodiscard]] int vfs_statx_fd(unsigned int fd, struct kstat *stat, u32 request_mask,
			       unsigned int query_flags);
[[nodiscard]] int do_truncate(struct dentry *dentry, loff_t length, unsigned int time_attrs,
			      struct file *filp);
[[nodiscard]] int vfs_truncate(const struct path *path, loff_t length);

/* Directory-entry operations. */
[[nodiscard]] int vfs_create(struct inode *dir, struct dentry *dentry, umode_t mode, bool want_excl);
[[nodiscard]] int vfs_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode);
[[nodiscard]] int vfs_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev);
[[nodiscard]] int vfs_symlink(struct inode *dir, struct dentry *dentry, const char *oldname);
[[nodiscard]] int vfs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry,
			   struct inode **delegated_inode);
[[nodiscard]] int vfs_rmdir(struct inode *dir, struct dentry *dentry);
[[nodiscard]] int vfs_unlink(struct inode *dir, struct dentry *dentry, struct inode **delegated_inode);
[[nodiscard]] int vfs_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			     struct dentry *new_dentry, struct inode **delegated_inode,
			     unsigned int flags);
[[nodiscard]] int vfs_readlink(struct dentry *dentry, user_ptr<char> buffer, int buflen);
const char *vfs_get_link(struct dentry *dentry, struct delayed_call *done);
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

/* Super blocks and file-system types. */
[[nodiscard]] int register_filesystem(struct file_system_type *fs);
[[nodiscard]] int unregister_filesystem(struct file_system_type *fs);
struct file_system_type *get_fs_type(const char *name);
struct file_system_type *get_filesystem(struct file_system_type *fs);
void put_filesystem(struct file_system_type *fs);
int get_filesystem_list(char *buf);
struct super_block *sget_fc(struct fs_context *fc,
			    int (*test)(struct super_block *, struct fs_context *),
			    int (*set)(struct super_block *, struct fs_context *));
void deactivate_super(struct super_block *sb);
[[nodiscard]] int freeze_super(struct super_block *sb);
[[nodiscard]] int thaw_super(struct super_block *sb);
static inline bool sb_rdonly(const struct super_block *sb)
{
	return sb->s_flags & SB_RDONLY;
}
/* Thaws with s_umount held for writing; releases it in every case. */
int thaw_super_locked(struct super_block *sb);
/* Reconfigures an existing single instance with flags and an option string. */
[[nodiscard]] int reconfigure_single(struct super_block *s, int flags, void *data);
/* The SysRq actions: remount every block-device file system read-only, thaw everything. */
void emergency_remount(void);
void __iterate_supers(void (*f)(struct super_block *sb));
void emergency_thaw_all(void);
void sb_writers_init(struct super_block *sb);
/* Write protection of one level; the try form answers false while the level is frozen. */
void __sb_start_write(struct super_block *sb, int level);
[[nodiscard]] bool __sb_start_write_trylock(struct super_block *sb, int level);
void __sb_end_write(struct super_block *sb, int level);
static inline void sb_start_write(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_WRITE); }
static inline void sb_end_write(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline bool sb_start_write_trylock(struct super_block *sb)
{
	return __sb_start_write_trylock(sb, SB_FREEZE_WRITE);
}
static inline void sb_start_pagefault(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_end_pagefault(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(struct super_block *sb) { __sb_start_write(sb, SB_FREEZE_FS); }
static inline void sb_end_intwrite(struct super_block *sb) { __sb_end_write(sb, SB_FREEZE_FS); }
void deactivate_locked_super(struct super_block *sb);
void generic_shutdown_super(struct super_block *sb);
void kill_anon_super(struct super_block *sb);
void kill_litter_super(struct super_block *sb);
[[nodiscard]] int get_anon_bdev(dev_t *p);
void free_anon_bdev(dev_t dev);
[[nodiscard]] int set_anon_super(struct super_block *s, void *data);
struct super_block *sget(struct file_system_type *type,
			 int (*test)(struct super_block *, void *),
			 int (*set)(struct super_block *, void *), int flags, void *data);
struct dentry *mount_nodev(struct file_system_type *fs_type, int flags, void *data,
			   int (*fill_super)(struct super_block *, void *, int));
struct dentry *mount_single(struct file_system_type *fs_type, int flags, void *data,
			    int (*fill_super)(struct super_block *, void *, int));
[[nodiscard]] int set_anon_super_fc(struct super_block *s, struct fs_context *fc);
[[nodiscard]] int get_tree_nodev(struct fs_context *fc,
				 int (*fill_super)(struct super_block *sb, struct fs_context *fc));
[[nodiscard]] int get_tree_single(struct fs_context *fc,
				  int (*fill_super)(struct super_block *sb, struct fs_context *fc));
extern struct list_head super_blocks;
extern spinlock_t sb_lock;

/* Simple file-system library. */
extern const struct file_operations simple_dir_operations;
extern const struct inode_operations simple_dir_inode_operations;
extern const struct file_operations ramfs_file_operations;
extern const struct inode_operations ramfs_file_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
extern const struct inode_operations page_symlink_inode_operations;
extern const struct address_space_operations ram_aops;
extern const struct super_operations simple_super_operations;
extern const struct dentry_operations simple_dentry_operations;
int dcache_dir_open(struct inode *inode, struct file *file);
int dcache_dir_close(struct inode *inode, struct file *file);
loff_t dcache_dir_lseek(struct file *file, loff_t offset, int whence);
int dcache_readdir(struct file *file, struct dir_context *ctx);
struct dentry *simple_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags);
int simple_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry);
int simple_unlink(struct inode *dir, struct dentry *dentry);
int simple_rmdir(struct inode *dir, struct dentry *dentry);
int simple_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags);
int simple_empty(struct dentry *dentry);
int simple_statfs(struct dentry *dentry, struct kstatfs *buf);
int always_delete_dentry(const struct dentry *dentry);
int simple_open(struct inode *inode, struct file *file);
int simple_readpage(struct file *file, struct page *page);
int simple_write_begin(struct file *file, struct address_space *mapping, loff_t pos,
		       unsigned int len, unsigned int flags, struct page **pagep, void **fsdata);
int simple_write_end(struct file *file, struct address_space *mapping, loff_t pos,
		     unsigned int len, unsigned int copied, struct page *page, void *fsdata);
ssize_t simple_read_from_buffer(user_ptr<void> to, size_t count, loff_t *ppos, const void *from,
				size_t available);
ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos, user_ptr<const void> from,
			       size_t count);
int noop_fsync(struct file *file, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
long ksys_fallocate(int fd, int mode, loff_t offset, loff_t len);
int simple_pin_fs(struct file_system_type *type, struct vfsmount **mount, int *count);
void simple_release_fs(struct vfsmount **mount, int *count);
struct inode *alloc_anon_inode(struct super_block *sb);
const char *simple_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
int simple_nosetlease(struct file *file, long arg, struct file_lock **lease, void **priv);
int ramfs_init_fs_context(struct fs_context *fc);
struct inode *ramfs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev);
extern struct file_system_type rootfs_fs_type;
int page_symlink(struct inode *inode, const char *symname, int len);
const char *page_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done);
void page_put_link(void *arg);

/* Character devices. */
[[nodiscard]] int register_chrdev_region(dev_t from, unsigned int count, const char *name);
[[nodiscard]] int alloc_chrdev_region(dev_t *dev, unsigned int baseminor, unsigned int count,
				      const char *name);
void unregister_chrdev_region(dev_t from, unsigned int count);
[[nodiscard]] int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *name, const struct file_operations *fops);
void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
			 const char *name);
extern const struct file_operations def_chr_fops;
void chrdev_init(void);

/* Anonymous inodes. */
struct file *anon_inode_getfile(const char *name, const struct file_operations *fops, void *priv,
				int flags);
[[nodiscard]] int anon_inode_getfd(const char *name, const struct file_operations *fops, void *priv,
				   int flags);

/* Start-up and system-wide settings. */
void vfs_caches_init_early(void);
void vfs_caches_init(void);
void mnt_init(void);
void files_init(void);
void files_maxfiles_init(void);
void inode_init(void);
void inode_init_early(void);
void dcache_init(void);
void chrdev_init(void);
struct files_stat_struct {
	unsigned long nr_files;
	unsigned long nr_free_files;
	unsigned long max_files;
};
extern struct files_stat_struct files_stat;
/* The inode-nr and inode-state record: inodes, unused inodes, five unused words. */
struct inodes_stat_t {
	long nr_inodes;
	long nr_unused;
	long dummy[5];
};
extern struct inodes_stat_t inodes_stat;
unsigned long get_max_files(void);
extern unsigned int sysctl_nr_open;
extern const unsigned int sysctl_nr_open_min;
extern const unsigned int sysctl_nr_open_max;
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

/*
 * The kernel's own entry points of the file-system calls, used by start-up, the initramfs
 * unpacker and root mounting. Names are kernel text; results are 0, a descriptor or a count,
 * or a negative error.
 */
long do_sys_open(int dfd, const char *filename, int flags, umode_t mode);
long ksys_open(const char *filename, int flags, umode_t mode);
long ksys_access(const char *filename, int mode);
long do_faccessat(int dfd, const char *filename, int mode);
long ksys_dup(unsigned int fildes);
long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags);
long ksys_close(unsigned int fd);
ssize_t ksys_read(unsigned int fd, char *buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char *buf, size_t count);
ssize_t ksys_pread64(unsigned int fd, char *buf, size_t count, loff_t pos);
ssize_t ksys_pwrite64(unsigned int fd, const char *buf, size_t count, loff_t pos);
loff_t ksys_lseek(unsigned int fd, loff_t offset, unsigned int whence);
long ksys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg);
long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg);
long compat_ptr_ioctl(struct file *file, unsigned int cmd, unsigned long arg);

/* The extent-map query as a file system's fiemap operation sees it. */
struct fiemap_extent_info {
	unsigned int fi_flags;         /* request flags */
	unsigned int fi_extents_mapped; /* extents filled in (or counted) */
	unsigned int fi_extents_max;   /* room in fi_extents_start; 0: count only */
	user_ptr<struct fiemap_extent> fi_extents_start;
};
[[nodiscard]] int fiemap_fill_next_extent(struct fiemap_extent_info *info, u64 logical, u64 phys,
					  u64 len, u32 flags);
[[nodiscard]] int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags);
/* The block of the file system behind file block `block`; 0 for a hole or without bmap. */
sector_t bmap(struct inode *inode, sector_t block);
long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg);
long ksys_getdents64(unsigned int fd, struct quarn_dirent64 *dirent, unsigned int count);
long ksys_pipe2(int *fds, int flags);
long ksys_fstat(unsigned int fd, struct stat *st);
long ksys_newfstatat(int dfd, const char *filename, struct stat *st, int flag);
long ksys_readlinkat(int dfd, const char *path, char *buf, int bufsiz);
long do_mkdirat(int dfd, const char *pathname, umode_t mode);
long do_mknodat(int dfd, const char *filename, umode_t mode, unsigned int dev);
long do_symlinkat(const char *oldname, int newdfd, const char *newname);
long do_linkat(int olddfd, const char *oldname, int newdfd, const char *newname, int flags);
long do_unlinkat(int dfd, struct filename *name);
long do_rmdir(int dfd, const char *pathname);
long ksys_unlink(const char *pathname);
long ksys_rmdir(const char *pathname);
long ksys_mkdir(const char *pathname, umode_t mode);
long ksys_mknod(const char *filename, umode_t mode, unsigned int dev);
long ksys_symlink(const char *oldname, const char *newname);
long ksys_link(const char *oldname, const char *newname);
long do_renameat2(int olddfd, const char *oldname, int newdfd, const char *newname,
		  unsigned int flags);
long ksys_rename(const char *oldname, const char *newname);
long do_fchownat(int dfd, const char *filename, uid_t user, gid_t group, int flag);
long ksys_chown(const char *filename, uid_t user, gid_t group);
long ksys_lchown(const char *filename, uid_t user, gid_t group);
long ksys_fchown(unsigned int fd, uid_t user, gid_t group);
long do_fchmodat(int dfd, const char *filename, umode_t mode);
long ksys_chmod(const char *filename, umode_t mode);
long ksys_fchmod(unsigned int fd, umode_t mode);
long do_sys_truncate(const char *pathname, loff_t length);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long ksys_truncate(const char *pathname, loff_t length);
long ksys_ftruncate(unsigned int fd, unsigned long length);
long do_utimes(int dfd, const char *filename, struct timespec64 *times, int flags);
long ksys_chdir(const char *filename);
long ksys_fchdir(unsigned int fd);
long ksys_chroot(const char *filename);
long ksys_getcwd(char *buf, unsigned long size);
long ksys_umask(int mask);
long ksys_mount(const char *dev_name, const char *dir_name, const char *type, unsigned long flags,
		void *data);
int replace_fd(unsigned int fd, struct file *file, unsigned int flags);

static inline void file_accessed(struct file *file)
{
	if (!(file->f_flags & O_KEEP_ATIME))
		touch_atime(&file->f_path);
}
