/*
 * Dirty-page writeback: the per-writeback-call control record, the flusher entry points, dirty
 * limits with throttling of dirtiers, and sync of super blocks.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/fs.h>
#include <quarn/backing-dev-defs.h>

struct pglist_data;
struct page;
struct pagevec;

enum writeback_sync_modes {
	WB_SYNC_NONE, /* start I/O, may skip busy pages */
	WB_SYNC_ALL,  /* write and wait: data integrity */
};

struct writeback_control {
	long nr_to_write;
	long pages_skipped;
	loff_t range_start;
	loff_t range_end;
	enum writeback_sync_modes sync_mode;
	unsigned for_kupdate : 1;
	unsigned for_background : 1;
	unsigned tagged_writepages : 1;
	unsigned for_reclaim : 1;
	unsigned range_cyclic : 1;
	unsigned for_sync : 1;
	unsigned no_cgroup_owner : 1;
	unsigned punt_to_cgroup : 1;
	struct bdi_writeback *wb;
	struct inode *inode;
	int wb_id;
	int wb_lcand_id;
	int wb_tcand_id;
	size_t wb_bytes;
	size_t wb_lcand_bytes;
	size_t wb_tcand_bytes;
};

/* One queued request of the flusher. */
struct wb_writeback_work {
	long nr_pages;
	struct super_block *sb;
	unsigned long *older_than_this;
	enum writeback_sync_modes sync_mode;
	unsigned int tagged_writepages : 1;
	unsigned int for_kupdate : 1;
	unsigned int range_cyclic : 1;
	unsigned int for_background : 1;
	unsigned int for_sync : 1;
	unsigned int auto_free : 1;
	enum wb_reason reason;
	struct list_head list;
	struct wb_completion *done;
};

/* Counts queued work items of one caller; the caller waits until it drops to zero. */
struct wb_completion {
	atomic_t cnt;
	wait_queue_head_t *waitq;
};

/* Inode state bits used by writeback beyond the VFS core's. */
#define I_REFERENCED (1 << 8)
#define I_WB_MOVING  (1 << 13)
#define I_IO_QUEUED  (1 << 17)
#define I_DIRTY_METADATA (I_DIRTY_SYNC | I_DIRTY_DATASYNC)
#define I_DIRTY_MASK (I_DIRTY_METADATA | I_DIRTY_PAGES)
#define I_DIRTY_OR_TIME (I_DIRTY_MASK | I_DIRTY_TIME)

/* Tunables (vm.dirty_*); intervals in centiseconds. */
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;
extern unsigned long vm_dirty_bytes;
extern unsigned int dirty_writeback_interval;
extern unsigned int dirty_expire_interval;
extern unsigned int dirtytime_expire_interval;
extern int laptop_mode;

/* Flusher and sync of super blocks. */
void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason);
void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason);
void sync_inodes_sb(struct super_block *sb);
void wakeup_flusher_threads(enum wb_reason reason);
void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason);
void wb_workfn(struct work_struct *work);
[[nodiscard]] int write_inode_now(struct inode *inode, int sync);
[[nodiscard]] int sync_inode(struct inode *inode, struct writeback_control *wbc);
[[nodiscard]] int sync_inode_metadata(struct inode *inode, int wait);
void inode_io_list_del(struct inode *inode);
void inode_wait_for_writeback(struct inode *inode);
void sb_mark_inode_writeback(struct inode *inode);
void sb_clear_inode_writeback(struct inode *inode);

/* Page writing. */
typedef int (*writepage_t)(struct page *page, struct writeback_control *wbc, void *data);
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data);
int generic_writepages(struct address_space *mapping, struct writeback_control *wbc);
int do_writepages(struct address_space *mapping, struct writeback_control *wbc);
int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end,
			       int sync_mode);
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page);

/* Dirty limits and throttling. */
bool node_dirty_ok(struct pglist_data *pgdat);
void balance_dirty_pages_ratelimited(struct address_space *mapping);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);
unsigned long global_dirtyable_memory(void);
bool wb_over_bg_thresh(struct bdi_writeback *wb);
unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh);
void wb_writeout_inc(struct bdi_writeback *wb);
void writeback_set_ratelimit(void);
void page_writeback_init(void);
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh);
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit);
extern unsigned long ratelimit_pages;
extern unsigned int bdi_min_ratio;
void laptop_sync_completion(void);

/* Sync of whole file systems and files. */
void sync_filesystem_all(void);
void ksys_sync(void);
long ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);
[[nodiscard]] int sync_filesystem(struct super_block *sb);
void emergency_sync(void);
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fsync(struct file *file, int datasync);
[[nodiscard]] int sync_file_range(struct file *file, loff_t offset, loff_t nbytes,
				  unsigned int flags);
