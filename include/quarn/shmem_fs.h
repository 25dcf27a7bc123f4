/*
 * shmem: the memory-backed file store behind tmpfs, shared anonymous mappings, memfd and
 * kernel-internal files. Each shmem inode embeds its VFS inode as the last member.
 *
 * Lock order: the inode's i_rwsem, then a page lock, then info->lock (interrupts off), then the
 * mapping's i_pages lock. sbinfo->stat_lock guards free_inodes and limit changes.
 */
#pragma once
#include <quarn/mempolicy.h>
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/percpu_counter.h>
#include <quarn/atomic.h>
#include <quarn/uidgid.h>
#include <quarn/mm.h>
#include <quarn/idr.h>

struct vm_area_struct;
struct vfsmount;
struct page;
struct simple_xattrs;
struct xattr_handler;
struct export_operations;
struct posix_acl;
struct user_struct;

/* Bits of shmem_inode_info.flags (VMA-style). */
#define SHMEM_FLAG_NORESERVE 0x00200000UL /* VM_NORESERVE: pages charged one by one */
#define SHMEM_FLAG_LOCKED    0x00002000UL /* VM_LOCKED: SHM_LOCK, never swapped */

struct shmem_inode_info {
	spinlock_t lock;         /* guards alloced, swapped and recalculation */
	unsigned int seals;      /* memfd seals (F_SEAL_*) */
	unsigned long flags;     /* SHMEM_FLAG_NORESERVE, SHMEM_FLAG_LOCKED */
	unsigned long alloced;   /* pages charged: in page cache, swap, or freed and not reconciled */
	unsigned long swapped;   /* pages in swap; guarded by lock */
	struct list_head shrinklist; /* on sbinfo->shrinklist (huge pages past end of file) */
	struct list_head swaplist;   /* on shmem_swaplist */
	struct simple_xattrs *xattrs; /* extended attributes, kept by the xattr handlers */
	atomic_t stop_eviction;  /* non-zero while swapoff works on the inode */
	struct shared_policy policy; /* NUMA policies by page offset (mbind on a mapping) */
	struct inode vfs_inode;
};

struct shmem_sb_info {
	struct mutex idr_lock;
	bool idr_nouse;          /* the kernel's own mount: global inode numbers, not hashed */
	struct ida idr;          /* inode numbers of a user mount; guarded by idr_lock */
	unsigned long max_blocks;        /* page limit, 0 = unlimited */
	struct percpu_counter used_blocks; /* pages in use (only while max_blocks != 0) */
	int max_inodes;          /* 0 = unlimited */
	int free_inodes;         /* guarded by stat_lock */
	spinlock_t stat_lock;
	umode_t mode;
	unsigned char huge;
	kuid_t uid;
	kgid_t gid;
	void *mpol;
	spinlock_t shrinklist_lock;
	struct list_head shrinklist;
	unsigned long shrinklist_len;
};

static inline struct shmem_inode_info *SHMEM_I(struct inode *inode)
{
	return container_of(inode, struct shmem_inode_info, vfs_inode);
}

/* Modes of a page lookup. */
enum sgp_type {
	SGP_READ = 0,
	SGP_CACHE = 1,
	SGP_NOHUGE = 2,
	SGP_HUGE = 3,
	SGP_WRITE = 4,
	SGP_FALLOC = 5,
};

/* Huge-page policies of a mount, and the two global overrides. */
#define SHMEM_HUGE_NEVER       0
#define SHMEM_HUGE_ALWAYS      1
#define SHMEM_HUGE_WITHIN_SIZE 2
#define SHMEM_HUGE_ADVISE      3
#define SHMEM_HUGE_DENY        (-1)
#define SHMEM_HUGE_FORCE       (-2)

#define TMPFS_MAGIC 0x01021994

extern struct vfsmount *shm_mnt;
extern int shmem_huge;
/* A policy's name and back: SHMEM_HUGE_* or -EINVAL; "bad_val" for unknown values. */
int shmem_parse_huge(const char *str);
const char *shmem_format_huge(int huge);
/* Whether a shmem area may be mapped with huge pages, by the global and the mount's policy. */
bool shmem_huge_enabled(struct vm_area_struct *vma);
struct shrink_control;
/*
 * Splits huge pages reaching past the end of their files on the mount's list, at most
 * nr_to_split of them (0: no limit); the number split, or SHRINK_STOP on an empty list.
 */
unsigned long shmem_unused_huge_shrink(struct shmem_sb_info *sbinfo, struct shrink_control *sc,
				       unsigned long nr_to_split);
/* get_unmapped_area of shmem files and shared anonymous memory: 2 MiB-aligned where huge pages may be used. */
unsigned long shmem_get_unmapped_area(struct file *file, unsigned long uaddr, unsigned long len,
				      unsigned long pgoff, unsigned long flags);
extern const struct address_space_operations shmem_aops;
extern const struct file_operations shmem_file_operations;
extern struct file_system_type shmem_fs_type;

void shmem_init(void);
int shmem_init_fs_context(struct fs_context *fc);

/* Shared between the page store and the file-system half. */
struct inode *shmem_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode,
			      dev_t dev, unsigned long flags);
void shmem_recalc_inode(struct inode *inode);
int shmem_acct_object(unsigned long flags, loff_t size);
void shmem_unacct_object(unsigned long flags, loff_t size);
bool shmem_inode_acct_block(struct inode *inode, long pages);
void shmem_inode_unacct_blocks(struct inode *inode, long pages);
int shmem_reserve_inode(struct super_block *sb);
void shmem_free_inode(struct super_block *sb);
void shmem_evict_inode(struct inode *inode);
int shmem_setattr(struct dentry *dentry, struct iattr *attr);
int shmem_getattr(const struct path *path, struct kstat *stat, u32 request_mask,
		  unsigned int query_flags);
extern const struct inode_operations shmem_inode_operations;
extern const struct vm_operations_struct shmem_vm_ops;

static inline struct shmem_sb_info *SHMEM_SB(struct super_block *sb)
{
	return (struct shmem_sb_info *)sb->s_fs_info;
}

/* Unlinked shmem files for kernel users; a file or an error pointer. */
struct file *shmem_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_kernel_file_setup(const char *name, loff_t size, unsigned long flags);
struct file *shmem_file_setup_with_mnt(struct vfsmount *mnt, const char *name, loff_t size,
				       unsigned long flags);
int shmem_zero_setup(struct vm_area_struct *vma);
int shmem_lock(struct file *file, int lock, struct user_struct *user);
void shmem_unlock_mapping(struct address_space *mapping);
bool vma_is_shmem(struct vm_area_struct *vma);
/*
 * userfaultfd fill of one page of a shared mapping: a new page-cache page with the contents of
 * src (zeroes when null) mapped at dst_addr; 0, -EEXIST, -EFAULT (past the end of the file) or
 * an allocation error.
 */
int shmem_mfill_atomic_pte(struct mm_struct *dst_mm, pmd_t *dst_pmd,
			   struct vm_area_struct *dst_vma, unsigned long dst_addr, const void *src);
bool shmem_mapping(struct address_space *mapping);

int shmem_getpage(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp);
int shmem_getpage_gfp(struct inode *inode, pgoff_t index, struct page **pagep, enum sgp_type sgp,
		      gfp_t gfp, struct vm_area_struct *vma, struct vm_fault *vmf,
		      vm_fault_t *fault_type);
struct page *shmem_read_mapping_page_gfp(struct address_space *mapping, pgoff_t index, gfp_t gfp);
void shmem_truncate_range(struct inode *inode, loff_t lstart, loff_t lend);
bool shmem_charge(struct inode *inode, long pages);
void shmem_uncharge(struct inode *inode, long pages);
unsigned long shmem_swap_usage(struct vm_area_struct *vma);
unsigned long shmem_partial_swap_usage(struct address_space *mapping, pgoff_t start, pgoff_t end);
int shmem_unuse(unsigned int type, bool frontswap, unsigned long *fs_pages_to_unuse);

/* Extended attributes, ACLs and export of tmpfs inodes (mm/shmem_xattr.cpp). */
extern const struct xattr_handler *shmem_xattr_handlers[];
extern const struct export_operations shmem_export_ops;
ssize_t shmem_listxattr(struct dentry *dentry, char *buffer, size_t size);
int shmem_initxattrs(struct inode *inode, const void *xattr_array, void *fs_info);
void shmem_evict_xattrs(struct inode *inode);
