/*
 * Backing devices and their writeback structures: where a set of inodes writes its dirty data.
 * Memory-only file systems share `noop_backing_dev_info`, which does no writeback at all.
 *
 * Lock order: wb->list_lock, then inode->i_lock, then the mapping's i_pages lock.
 * wb->work_lock guards work_list and WB_registered changes; it nests inside nothing.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/kref.h>
#include <quarn/wait.h>
#include <quarn/rwsem.h>
#include <quarn/workqueue.h>
#include <quarn/percpu_counter.h>
#include <quarn/flex_proportions.h>

struct backing_dev_info;

enum wb_state {
	WB_registered = 0,
	WB_writeback_running = 1,
	WB_has_dirty_io = 2,
	WB_start_all = 3,
};

enum wb_congested_state {
	WB_async_congested = 0,
	WB_sync_congested = 1,
};

enum wb_stat_item {
	WB_RECLAIMABLE,
	WB_WRITEBACK,
	WB_DIRTIED,
	WB_WRITTEN,
	NR_WB_STAT_ITEMS
};

#define WB_STAT_BATCH (8 * (1 + ilog2(nr_cpu_ids)))

enum wb_reason {
	WB_REASON_BACKGROUND,
	WB_REASON_VMSCAN,
	WB_REASON_SYNC,
	WB_REASON_PERIODIC,
	WB_REASON_LAPTOP_TIMER,
	WB_REASON_FS_FREE_SPACE,
	WB_REASON_FORKER_THREAD,
	WB_REASON_FOREIGN_FLUSH,
	WB_REASON_MAX,
};

struct bdi_writeback_congested {
	unsigned long state;
	refcount_t refcnt;
	struct backing_dev_info *__bdi;
	int blkcg_id;
};

struct bdi_writeback {
	struct backing_dev_info *bdi;
	unsigned long state;          /* enum wb_state bits, atomic bit operations */
	unsigned long last_old_flush; /* jiffies of the last periodic writeback */
	struct list_head b_dirty;     /* guarded by list_lock: dirty inodes, newest at the head */
	struct list_head b_io;        /* guarded by list_lock: this pass, consumed from the tail */
	struct list_head b_more_io;   /* guarded by list_lock */
	struct list_head b_dirty_time; /* guarded by list_lock */
	spinlock_t list_lock;
	struct percpu_counter stat[NR_WB_STAT_ITEMS];
	struct bdi_writeback_congested *congested;
	unsigned long bw_time_stamp;
	unsigned long dirtied_stamp;
	unsigned long written_stamp;
	unsigned long write_bandwidth;
	unsigned long avg_write_bandwidth;
	unsigned long dirty_ratelimit;
	unsigned long balanced_dirty_ratelimit;
	struct fprop_local_percpu completions;
	int dirty_exceeded;
	enum wb_reason start_all_reason;
	spinlock_t work_lock;         /* guards work_list */
	struct list_head work_list;   /* queued wb_writeback_work */
	struct delayed_work dwork;    /* runs wb_workfn */
	unsigned long dirty_sleep;
	struct list_head bdi_node;    /* on bdi->wb_list */
};

/* Capabilities of a backing device. */
#define BDI_CAP_NO_ACCT_DIRTY 0x00000001
#define BDI_CAP_NO_WRITEBACK  0x00000002
#define BDI_CAP_NO_ACCT_WB    0x00000004
#define BDI_CAP_STABLE_WRITES 0x00000008
#define BDI_CAP_STRICTLIMIT   0x00000010
#define BDI_CAP_CGROUP_WRITEBACK 0x00000020
#define BDI_CAP_NO_ACCT_AND_WRITEBACK \
	(BDI_CAP_NO_WRITEBACK | BDI_CAP_NO_ACCT_DIRTY | BDI_CAP_NO_ACCT_WB)

struct backing_dev_info {
	u64 id;
	struct list_head bdi_list;   /* on the global bdi_list; guarded by bdi_lock */
	unsigned long ra_pages;      /* default readahead window, pages */
	unsigned long io_pages;
	struct kref refcnt;
	unsigned int capabilities;
	unsigned int min_ratio;
	unsigned int max_ratio, max_prop_frac;
	atomic_long_t tot_write_bandwidth;
	struct bdi_writeback wb;     /* the root writeback structure */
	struct list_head wb_list;
	struct rw_semaphore wb_switch_rwsem;
	wait_queue_head_t wb_waitq;
	const char *name;
	char dev_name[64];
	bool registered;
};
