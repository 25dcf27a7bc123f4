/* Backing devices: registration, look-up and the flusher wake-ups. */
#pragma once
#include <quarn/backing-dev-defs.h>
#include <quarn/fs.h>

#define VM_MAX_READAHEAD 128 /* KiB */
#define VM_READAHEAD_PAGES (VM_MAX_READAHEAD * 1024 / PAGE_SIZE)

extern struct backing_dev_info noop_backing_dev_info;
extern struct list_head bdi_list;
extern spinlock_t bdi_lock;
extern struct workqueue_struct *bdi_wq;

struct backing_dev_info *bdi_alloc(int node_id);
[[nodiscard]] int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...);
void bdi_unregister(struct backing_dev_info *bdi);
void bdi_put(struct backing_dev_info *bdi);
[[nodiscard]] int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio);
[[nodiscard]] int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio);
[[nodiscard]] int super_setup_bdi(struct super_block *sb);
[[nodiscard]] int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...);

void wb_wakeup_delayed(struct bdi_writeback *wb);
void wb_wakeup(struct bdi_writeback *wb);
long congestion_wait(int sync, long timeout);
long wait_iff_congested(int sync, long timeout);

static inline struct backing_dev_info *inode_to_bdi(struct inode *inode)
{
	if (!inode || !inode->i_sb || !inode->i_sb->s_bdi)
		return &noop_backing_dev_info;
	return inode->i_sb->s_bdi;
}

static inline struct bdi_writeback *inode_to_wb(struct inode *inode)
{
	return &inode_to_bdi(inode)->wb;
}

static inline bool bdi_cap_writeback_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_WRITEBACK);
}

static inline bool bdi_cap_account_dirty(struct backing_dev_info *bdi)
{
	return !(bdi->capabilities & BDI_CAP_NO_ACCT_DIRTY);
}

static inline bool mapping_cap_writeback_dirty(struct address_space *mapping)
{
	return bdi_cap_writeback_dirty(inode_to_bdi(mapping->host));
}

static inline bool mapping_cap_account_dirty(struct address_space *mapping)
{
	return bdi_cap_account_dirty(inode_to_bdi(mapping->host));
}

static inline bool wb_has_dirty_io(struct bdi_writeback *wb)
{
	return test_bit(WB_has_dirty_io, &wb->state);
}

static inline void wb_stat_mod(struct bdi_writeback *wb, enum wb_stat_item item, s64 amount)
{
	percpu_counter_add_batch(&wb->stat[item], amount, 32);
}
static inline s64 wb_stat(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return percpu_counter_read_positive(&wb->stat[item]);
}
