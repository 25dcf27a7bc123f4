/*
 * Backing devices: their registration, the root writeback structure of each, the "writeback"
 * work queue that runs the flushers, and the no-op device of memory-only file systems.
 *
 * bdi_lock guards bdi_list. A structure's work_lock guards WB_registered changes against
 * queueing (the flusher is only queued while the structure is registered).
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/jiffies.h>
#include <quarn/backing-dev.h>
#include <quarn/flex_proportions.h>
#include <quarn/writeback.h>
#include <quarn/workqueue.h>
#include <quarn/wait.h>
#include <quarn/sched.h>

struct backing_dev_info noop_backing_dev_info;
LIST_HEAD(bdi_list);
DEFINE_SPINLOCK(bdi_lock);
struct workqueue_struct *bdi_wq;
static u64 bdi_id_cursor;

#define INIT_BW (100UL << (20 - PAGE_SHIFT)) /* 100 MiB/s in pages */

static int wb_init(struct bdi_writeback *wb, struct backing_dev_info *bdi, gfp_t gfp)
{
	memset(wb, 0, sizeof(*wb));
	wb->bdi = bdi;
	wb->last_old_flush = jiffies;
	INIT_LIST_HEAD(&wb->b_dirty);
	INIT_LIST_HEAD(&wb->b_io);
	INIT_LIST_HEAD(&wb->b_more_io);
	INIT_LIST_HEAD(&wb->b_dirty_time);
	spin_lock_init(&wb->list_lock);
	wb->bw_time_stamp = jiffies;
	wb->balanced_dirty_ratelimit = INIT_BW;
	wb->dirty_ratelimit = INIT_BW;
	wb->write_bandwidth = INIT_BW;
	wb->avg_write_bandwidth = INIT_BW;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->dwork, wb_workfn);
	wb->dirty_sleep = jiffies;
	INIT_LIST_HEAD(&wb->bdi_node);
	if (fprop_local_init_percpu(&wb->completions, gfp))
		return -ENOMEM;
	int i;
	for (i = 0; i < NR_WB_STAT_ITEMS; i++) {
		if (percpu_counter_init(&wb->stat[i], 0, gfp))
			goto fail;
	}
	return 0;
fail:
	while (i--)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
	return -ENOMEM;
}

static void wb_exit(struct bdi_writeback *wb)
{
	WARN_ON(delayed_work_pending(&wb->dwork));
	for (int i = 0; i < NR_WB_STAT_ITEMS; i++)
		percpu_counter_destroy(&wb->stat[i]);
	fprop_local_destroy_percpu(&wb->completions);
}

/* Stops the flusher after it has drained every request. */
static void wb_shutdown(struct bdi_writeback *wb)
{
	spin_lock(&wb->work_lock);
	if (!test_and_clear_bit(WB_registered, &wb->state)) {
		spin_unlock(&wb->work_lock);
		return;
	}
	spin_unlock(&wb->work_lock);
	mod_delayed_work(bdi_wq, &wb->dwork, 0);
	flush_delayed_work(&wb->dwork);
	WARN_ON(!list_empty(&wb->work_list));
}

static int bdi_init(struct backing_dev_info *bdi)
{
	kref_init(&bdi->refcnt);
	bdi->min_ratio = 0;
	bdi->max_ratio = 100;
	bdi->max_prop_frac = 1024; /* FPROP_FRAC_BASE */
	INIT_LIST_HEAD(&bdi->bdi_list);
	INIT_LIST_HEAD(&bdi->wb_list);
	init_rwsem(&bdi->wb_switch_rwsem);
	init_waitqueue_head(&bdi->wb_waitq);
	bdi->ra_pages = VM_READAHEAD_PAGES;
	bdi->io_pages = VM_READAHEAD_PAGES;
	int ret = wb_init(&bdi->wb, bdi, GFP_KERNEL);
	if (ret)
		return ret;
	list_add_tail(&bdi->wb.bdi_node, &bdi->wb_list);
	return 0;
}

struct backing_dev_info *bdi_alloc(int node_id)
{
	(void)node_id;
	struct backing_dev_info *bdi =
		(struct backing_dev_info *)kzalloc(sizeof(*bdi), GFP_KERNEL);
	if (!bdi)
		return nullptr;
	if (bdi_init(bdi)) {
		kfree(bdi);
		return nullptr;
	}
	return bdi;
}

int bdi_register(struct backing_dev_info *bdi, const char *fmt, ...)
{
	if (bdi->registered)
		return 0;
	va_list args;
	va_start(args, fmt);
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	va_end(args);
	if (!bdi->name)
		bdi->name = bdi->dev_name;
	set_bit(WB_registered, &bdi->wb.state);
	spin_lock(&bdi_lock);
	bdi->id = ++bdi_id_cursor;
	list_add_tail(&bdi->bdi_list, &bdi_list);
	spin_unlock(&bdi_lock);
	bdi->registered = true;
	return 0;
}

void bdi_unregister(struct backing_dev_info *bdi)
{
	if (!bdi->registered)
		return;
	spin_lock(&bdi_lock);
	list_del_init(&bdi->bdi_list);
	spin_unlock(&bdi_lock);
	wb_shutdown(&bdi->wb);
	bdi->registered = false;
}

static void release_bdi(struct kref *ref)
{
	struct backing_dev_info *bdi = container_of(ref, struct backing_dev_info, refcnt);
	if (test_bit(WB_registered, &bdi->wb.state))
		bdi_unregister(bdi);
	wb_exit(&bdi->wb);
	kfree(bdi);
}

void bdi_put(struct backing_dev_info *bdi)
{
	kref_put(&bdi->refcnt, release_bdi);
}

/* The sum of every device's minimum share of the dirty threshold, in percent. */
unsigned int bdi_min_ratio;
static DEFINE_SPINLOCK(bdi_ratio_lock);

int bdi_set_min_ratio(struct backing_dev_info *bdi, unsigned int min_ratio)
{
	spin_guard g(&bdi_ratio_lock);
	if (min_ratio > bdi->max_ratio)
		return -EINVAL;
	/* Some share always stays for the devices without a minimum. */
	if (bdi_min_ratio + min_ratio - bdi->min_ratio >= 100)
		return -EINVAL;
	bdi_min_ratio = bdi_min_ratio + min_ratio - bdi->min_ratio;
	bdi->min_ratio = min_ratio;
	return 0;
}

int bdi_set_max_ratio(struct backing_dev_info *bdi, unsigned int max_ratio)
{
	if (max_ratio > 100)
		return -EINVAL;
	spin_guard g(&bdi_ratio_lock);
	if (bdi->min_ratio > max_ratio)
		return -EINVAL;
	bdi->max_ratio = max_ratio;
	bdi->max_prop_frac = (FPROP_FRAC_BASE * max_ratio) / 100;
	return 0;
}

/* Gives a super block a backing device of its own, named by the format. */
int super_setup_bdi_name(struct super_block *sb, const char *fmt, ...)
{
	struct backing_dev_info *bdi = bdi_alloc(0);
	if (!bdi)
		return -ENOMEM;
	va_list args;
	va_start(args, fmt);
	vsnprintf(bdi->dev_name, sizeof(bdi->dev_name), fmt, args);
	va_end(args);
	int err = bdi_register(bdi, "%s", bdi->dev_name);
	if (err) {
		bdi_put(bdi);
		return err;
	}
	sb->s_bdi = bdi;
	return 0;
}

int super_setup_bdi(struct super_block *sb)
{
	static atomic64_t bdi_seq;
	return super_setup_bdi_name(sb, "%.28s-%ld", sb->s_type->name,
				    (long)atomic64_inc_return(&bdi_seq));
}

/* Schedules the flusher one writeback interval ahead, unless it is already pending. */
void wb_wakeup_delayed(struct bdi_writeback *wb)
{
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	spin_lock(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		queue_delayed_work(bdi_wq, &wb->dwork, timeout);
	spin_unlock(&wb->work_lock);
}

void wb_wakeup(struct bdi_writeback *wb)
{
	spin_lock(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state))
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
	spin_unlock(&wb->work_lock);
}

static int __init default_bdi_init(void)
{
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
	if (!bdi_wq)
		return -ENOMEM;
	/* Memory-only file systems: nothing is accounted, nothing is written. */
	int err = bdi_init(&noop_backing_dev_info);
	noop_backing_dev_info.capabilities = BDI_CAP_NO_ACCT_AND_WRITEBACK;
	noop_backing_dev_info.name = "noop";
	return err;
}
subsys_initcall(default_bdi_init);

/* --- write congestion ------------------------------------------------------------------------- */

static wait_queue_head_t congestion_wqh[2] = {
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[0]),
	__WAIT_QUEUE_HEAD_INITIALIZER(congestion_wqh[1]),
};

/* Sleeps up to `timeout` ticks or until a device leaves congestion; the ticks left. */
long congestion_wait(int sync, long timeout)
{
	DEFINE_WAIT(wait);
	wait_queue_head_t *wqh = &congestion_wqh[sync ? 1 : 0];
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	long ret = io_schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	return ret;
}
