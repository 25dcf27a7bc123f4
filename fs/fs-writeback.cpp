/*
 * Inode writeback: marking inodes dirty, the four lists of a writeback structure, the flusher
 * (one delayed work item per structure on the "writeback" work queue) and the writeback and
 * sync of one super block.
 *
 * Lock order: wb->list_lock, then inode->i_lock, then the mapping's i_pages lock. wb->work_lock
 * guards work_list and nests inside nothing. Without control groups each inode's structure is
 * the root structure of its super block's backing device.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <quarn/writeback.h>
#include <quarn/backing-dev.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/wait_bit.h>
#include <quarn/workqueue.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>

#define WB_NR_ALL LONG_MAX
#define MAX_WRITEBACK_PAGES 1024L
#define I_SYNC_BIT 7

unsigned int dirtytime_expire_interval = 12 * 60 * 60;

static inline bool inode_dirtied_after(struct inode *inode, unsigned long t)
{
	bool ret = time_after(inode->dirtied_when, t);
	/* dirtied_when may have wrapped: a time in the future is taken as long ago. */
	ret = ret && time_before_eq(inode->dirtied_when, jiffies);
	return ret;
}

/* --- the lists -------------------------------------------------------------------------------- */

static bool wb_io_lists_populated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(WB_has_dirty_io, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add((long)wb->avg_write_bandwidth, &wb->bdi->tot_write_bandwidth);
	return true;
}

static void wb_io_lists_depopulated(struct bdi_writeback *wb)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->b_dirty) && list_empty(&wb->b_io) &&
	    list_empty(&wb->b_more_io)) {
		clear_bit(WB_has_dirty_io, &wb->state);
		WARN_ON_ONCE(atomic64_add_return(-(long)wb->avg_write_bandwidth,
						 &wb->bdi->tot_write_bandwidth) < 0);
	}
}

/* Caller holds list_lock. Answers whether the structure just gained dirty I/O. */
static bool inode_io_list_move_locked(struct inode *inode, struct bdi_writeback *wb,
				      struct list_head *head)
{
	lockdep_assert_held(&wb->list_lock);
	list_move(&inode->i_io_list, head);
	if (head != &wb->b_dirty_time)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

/* Caller holds list_lock and i_lock. */
static void inode_io_list_del_locked(struct inode *inode, struct bdi_writeback *wb)
{
	lockdep_assert_held(&wb->list_lock);
	inode->i_state &= ~I_IO_QUEUED;
	list_del_init(&inode->i_io_list);
	wb_io_lists_depopulated(wb);
}

static struct bdi_writeback *inode_wb_attached(struct inode *inode)
{
	if (!inode->i_wb)
		inode->i_wb = inode_to_wb(inode);
	return inode->i_wb;
}

/* Entered with i_lock held; returns with the structure's list_lock held and i_lock dropped. */
static struct bdi_writeback *locked_inode_to_wb_and_lock_list(struct inode *inode)
{
	struct bdi_writeback *wb = inode_wb_attached(inode);
	spin_unlock(&inode->i_lock);
	spin_lock(&wb->list_lock);
	return wb;
}

void inode_io_list_del(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	struct bdi_writeback *wb = locked_inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->i_lock);
	inode_io_list_del_locked(inode, wb);
	spin_unlock(&inode->i_lock);
	spin_unlock(&wb->list_lock);
}

void sb_mark_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (list_empty(&inode->i_wb_list)) {
		unsigned long flags;
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		if (list_empty(&inode->i_wb_list))
			list_add_tail(&inode->i_wb_list, &sb->s_inodes_wb);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

void sb_clear_inode_writeback(struct inode *inode)
{
	struct super_block *sb = inode->i_sb;
	if (!list_empty(&inode->i_wb_list)) {
		unsigned long flags;
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		list_del_init(&inode->i_wb_list);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
	}
}

/* Caller holds i_lock and list_lock: back to b_dirty, keeping it sorted by dirtied_when. */
static void redirty_tail_locked(struct inode *inode, struct bdi_writeback *wb)
{
	if (!list_empty(&wb->b_dirty)) {
		struct inode *tail = list_first_entry(&wb->b_dirty, struct inode, i_io_list);
		if (time_before(inode->dirtied_when, tail->dirtied_when))
			inode->dirtied_when = jiffies;
	}
	inode_io_list_move_locked(inode, wb, &wb->b_dirty);
	inode->i_state &= ~I_IO_QUEUED;
}

static void redirty_tail(struct inode *inode, struct bdi_writeback *wb)
{
	spin_lock(&inode->i_lock);
	redirty_tail_locked(inode, wb);
	spin_unlock(&inode->i_lock);
}

static void requeue_io(struct inode *inode, struct bdi_writeback *wb)
{
	inode_io_list_move_locked(inode, wb, &wb->b_more_io);
}

static void inode_sync_complete(struct inode *inode)
{
	inode->i_state &= ~I_SYNC;
	smp_mb();
	wake_up_bit(&inode->i_state, I_SYNC_BIT);
}

/* Moves the expired inodes of `delaying_queue` to `dispatch_queue`, grouped by super block. */
static int move_expired_inodes(struct list_head *delaying_queue, struct list_head *dispatch_queue,
			       unsigned long dirtied_before)
{
	LIST_HEAD(tmp);
	struct super_block *sb = nullptr;
	bool do_sb_sort = false;
	int moved = 0;

	while (!list_empty(delaying_queue)) {
		struct inode *inode = list_last_entry(delaying_queue, struct inode, i_io_list);
		if (inode_dirtied_after(inode, dirtied_before))
			break;
		list_move(&inode->i_io_list, &tmp);
		moved++;
		spin_lock(&inode->i_lock);
		inode->i_state |= I_IO_QUEUED;
		spin_unlock(&inode->i_lock);
		if (sb && sb != inode->i_sb)
			do_sb_sort = true;
		sb = inode->i_sb;
	}
	if (!do_sb_sort) {
		list_splice(&tmp, dispatch_queue);
		return moved;
	}
	/* Whole super blocks, in the order of their oldest inode. */
	while (!list_empty(&tmp)) {
		sb = list_last_entry(&tmp, struct inode, i_io_list)->i_sb;
		struct list_head *pos = tmp.prev;
		while (pos != &tmp) {
			struct list_head *prev = pos->prev;
			struct inode *inode = list_entry(pos, struct inode, i_io_list);
			if (inode->i_sb == sb)
				list_move(&inode->i_io_list, dispatch_queue);
			pos = prev;
		}
	}
	return moved;
}

/* Caller holds list_lock. */
static void queue_io(struct bdi_writeback *wb, struct wb_writeback_work *work,
		     unsigned long dirtied_before)
{
	list_splice_init(&wb->b_more_io, &wb->b_io);
	int moved = move_expired_inodes(&wb->b_dirty, &wb->b_io, dirtied_before);
	unsigned long time_limit = work->for_sync ? dirtied_before :
				   jiffies - (unsigned long)dirtytime_expire_interval * HZ;
	moved += move_expired_inodes(&wb->b_dirty_time, &wb->b_io, time_limit);
	if (moved)
		wb_io_lists_populated(wb);
}

/* Caller holds i_lock and list_lock: where an inode goes after it was written. */
static void requeue_inode(struct inode *inode, struct bdi_writeback *wb,
			  struct writeback_control *wbc)
{
	if (inode->i_state & I_FREEING)
		return;
	if ((inode->i_state & I_DIRTY_MASK) &&
	    (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages))
		inode->dirtied_when = jiffies;
	if (wbc->pages_skipped) {
		redirty_tail_locked(inode, wb);
		return;
	}
	if (mapping_tagged(inode->i_mapping, PAGECACHE_TAG_DIRTY)) {
		if (wbc->nr_to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY_MASK) {
		redirty_tail_locked(inode, wb);
	} else if (inode->i_state & I_DIRTY_TIME) {
		inode->dirtied_when = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->b_dirty_time);
		inode->i_state &= ~I_IO_QUEUED;
	} else {
		inode_io_list_del_locked(inode, wb);
	}
}

/* --- marking dirty ---------------------------------------------------------------------------- */

void __mark_inode_dirty(struct inode *inode, int flags)
{
	struct super_block *sb = inode->i_sb;

	if (flags & (I_DIRTY_METADATA | I_DIRTY_TIME)) {
		if (sb->s_op->dirty_inode)
			sb->s_op->dirty_inode(inode, flags);
	}
	if (flags & I_DIRTY_METADATA)
		flags &= ~I_DIRTY_TIME;
	bool dirtytime = flags & I_DIRTY_TIME;

	smp_mb();
	if (((inode->i_state & flags) == (unsigned long)flags) ||
	    (dirtytime && (inode->i_state & I_DIRTY_METADATA)))
		return;

	spin_lock(&inode->i_lock);
	if (((inode->i_state & flags) == (unsigned long)flags) ||
	    (dirtytime && (inode->i_state & I_DIRTY_METADATA))) {
		spin_unlock(&inode->i_lock);
		return;
	}
	unsigned long was_dirty = inode->i_state & I_DIRTY_MASK;
	/* Before the backing devices are set up at boot there are no lists to queue on. */
	if (unlikely(!READ_ONCE(inode_to_wb(inode)->bdi))) {
		inode->i_state |= flags;
		spin_unlock(&inode->i_lock);
		return;
	}
	inode_wb_attached(inode);
	if (flags & I_DIRTY_METADATA)
		inode->i_state &= ~I_DIRTY_TIME;
	inode->i_state |= flags;

	/* Being written, unhashed or being freed: the inode is not queued here. */
	if ((inode->i_state & I_IO_QUEUED) || hlist_unhashed(&inode->i_hash) ||
	    (inode->i_state & I_FREEING) || was_dirty) {
		spin_unlock(&inode->i_lock);
		return;
	}

	struct bdi_writeback *wb = locked_inode_to_wb_and_lock_list(inode);
	WARN(bdi_cap_writeback_dirty(wb->bdi) && !test_bit(WB_registered, &wb->state),
	     "bdi-%s not registered\n", wb->bdi->name ? wb->bdi->name : "(unknown)");
	inode->dirtied_when = jiffies;
	if (dirtytime)
		inode->dirtied_time_when = jiffies;
	struct list_head *dirty_list =
		(inode->i_state & I_DIRTY_MASK) ? &wb->b_dirty : &wb->b_dirty_time;
	bool wakeup_bdi = inode_io_list_move_locked(inode, wb, dirty_list);
	spin_unlock(&wb->list_lock);
	if (bdi_cap_writeback_dirty(wb->bdi) && wakeup_bdi)
		wb_wakeup_delayed(wb);
}

/* --- writing one inode ------------------------------------------------------------------------ */

static void __inode_wait_for_writeback(struct inode *inode)
{
	while (inode->i_state & I_SYNC) {
		spin_unlock(&inode->i_lock);
		(void)wait_on_bit(&inode->i_state, I_SYNC_BIT, TASK_UNINTERRUPTIBLE);
		spin_lock(&inode->i_lock);
	}
}

void inode_wait_for_writeback(struct inode *inode)
{
	spin_lock(&inode->i_lock);
	__inode_wait_for_writeback(inode);
	spin_unlock(&inode->i_lock);
}

static int write_inode(struct inode *inode, struct writeback_control *wbc)
{
	if (inode->i_sb->s_op->write_inode && !is_bad_inode(inode))
		return inode->i_sb->s_op->write_inode(inode, wbc);
	return 0;
}

/* Writes the pages and then the inode; the caller has set I_SYNC. */
static int __writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	struct address_space *mapping = inode->i_mapping;
	int ret = do_writepages(mapping, wbc);
	if (wbc->sync_mode == WB_SYNC_ALL && !wbc->for_sync) {
		int err = filemap_fdatawait(mapping);
		if (!ret)
			ret = err;
	}

	spin_lock(&inode->i_lock);
	unsigned long dirty = inode->i_state & I_DIRTY;
	if ((inode->i_state & I_DIRTY_TIME) &&
	    ((dirty & I_DIRTY_INODE) || wbc->sync_mode == WB_SYNC_ALL || wbc->for_sync ||
	     time_after(jiffies, inode->dirtied_time_when + dirtytime_expire_interval * HZ))) {
		dirty |= I_DIRTY_TIME;
	}
	inode->i_state &= ~dirty;
	/* Pair with __mark_inode_dirty: either it sees the bits cleared or we see the new dirt. */
	smp_mb();
	if (mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		inode->i_state |= I_DIRTY_PAGES;
	spin_unlock(&inode->i_lock);

	if (dirty & I_DIRTY_TIME)
		mark_inode_dirty_sync(inode);
	if (dirty & ~I_DIRTY_PAGES) {
		int err = write_inode(inode, wbc);
		if (!ret)
			ret = err;
	}
	return ret;
}

/* Writes one inode outside the flusher (sync of one file, write_inode_now). */
static int writeback_single_inode(struct inode *inode, struct writeback_control *wbc)
{
	int ret = 0;
	spin_lock(&inode->i_lock);
	if (!atomic_read(&inode->i_count))
		WARN_ON(!(inode->i_state & (I_WILL_FREE | I_FREEING)));
	if (inode->i_state & I_SYNC) {
		if (wbc->sync_mode != WB_SYNC_ALL)
			goto out;
		__inode_wait_for_writeback(inode);
	}
	if (!(inode->i_state & I_DIRTY_OR_TIME) &&
	    (wbc->sync_mode != WB_SYNC_ALL || !mapping_tagged(inode->i_mapping, PAGECACHE_TAG_WRITEBACK)))
		goto out;
	inode->i_state |= I_SYNC;
	spin_unlock(&inode->i_lock);

	ret = __writeback_single_inode(inode, wbc);

	{
		struct bdi_writeback *wb = inode_to_wb(inode);
		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_OR_TIME) && !list_empty(&inode->i_io_list))
			inode_io_list_del_locked(inode, wb);
		spin_unlock(&wb->list_lock);
		inode_sync_complete(inode);
	}
out:
	spin_unlock(&inode->i_lock);
	return ret;
}

static long writeback_chunk_size(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	(void)wb;
	if (work->sync_mode == WB_SYNC_ALL || work->tagged_writepages)
		return LONG_MAX;
	long pages = min(MAX_WRITEBACK_PAGES, work->nr_pages);
	return round_down(pages + MAX_WRITEBACK_PAGES, MAX_WRITEBACK_PAGES);
}

/* Writes inodes of `sb` from b_io. Caller holds list_lock. Answers pages plus inodes done. */
static long writeback_sb_inodes(struct super_block *sb, struct bdi_writeback *wb,
				struct wb_writeback_work *work)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = work->sync_mode;
	wbc.tagged_writepages = work->tagged_writepages;
	wbc.for_kupdate = work->for_kupdate;
	wbc.for_background = work->for_background;
	wbc.for_sync = work->for_sync;
	wbc.range_cyclic = work->range_cyclic;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->b_io)) {
		struct inode *inode = list_last_entry(&wb->b_io, struct inode, i_io_list);
		if (inode->i_sb != sb) {
			if (work->sb) {
				/* Another super block's inode in a request for one: not ours. */
				redirty_tail(inode, wb);
				continue;
			}
			break; /* the caller pins the next super block */
		}
		spin_lock(&inode->i_lock);
		if (inode->i_state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			redirty_tail_locked(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		if ((inode->i_state & I_SYNC) && wbc.sync_mode != WB_SYNC_ALL) {
			/* Someone else writes it; a data-integrity pass comes back for it. */
			requeue_io(inode, wb);
			spin_unlock(&inode->i_lock);
			continue;
		}
		spin_unlock(&wb->list_lock);
		if (inode->i_state & I_SYNC) {
			/* Wait, then start over with a fresh look at b_io. */
			__inode_wait_for_writeback(inode);
			spin_unlock(&inode->i_lock);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->i_state |= I_SYNC;
		atomic_inc(&inode->i_count); /* __iget */
		spin_unlock(&inode->i_lock);

		long write_chunk = writeback_chunk_size(wb, work);
		wbc.nr_to_write = write_chunk;
		wbc.pages_skipped = 0;
		(void)__writeback_single_inode(inode, &wbc);
		work->nr_pages -= write_chunk - wbc.nr_to_write;
		wrote += write_chunk - wbc.nr_to_write;

		spin_lock(&wb->list_lock);
		spin_lock(&inode->i_lock);
		if (!(inode->i_state & I_DIRTY_OR_TIME))
			wrote++;
		requeue_inode(inode, wb, &wbc);
		inode_sync_complete(inode);
		spin_unlock(&inode->i_lock);
		/* The reference may be the last: drop it without list_lock. */
		spin_unlock(&wb->list_lock);
		iput(inode);
		cond_resched();
		spin_lock(&wb->list_lock);

		if (wrote) {
			if (time_is_before_jiffies(start_time + HZ / 10UL))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

/* Writes b_io super block by super block. Caller holds list_lock. */
static long __writeback_inodes_wb(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;
	while (!list_empty(&wb->b_io)) {
		struct inode *inode = list_last_entry(&wb->b_io, struct inode, i_io_list);
		struct super_block *sb = inode->i_sb;
		if (!down_read_trylock(&sb->s_umount)) {
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);
		if (wrote) {
			if (time_is_before_jiffies(start_time + HZ / 10UL))
				break;
			if (work->nr_pages <= 0)
				break;
		}
	}
	return wrote;
}

static long get_nr_dirty_pages(void)
{
	long nr = (long)global_node_page_state(NR_FILE_DIRTY);
	return nr > 0 ? nr : 0;
}

static long wb_writeback(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	long nr_pages = work->nr_pages;
	unsigned long dirtied_before = jiffies;
	long progress;

	spin_lock(&wb->list_lock);
	for (;;) {
		if (work->nr_pages <= 0)
			break;
		if ((work->for_background || work->for_kupdate) && !list_empty(&wb->work_list))
			break;
		if (work->for_background && !wb_over_bg_thresh(wb))
			break;
		if (work->for_kupdate)
			dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->for_background)
			dirtied_before = jiffies;

		if (list_empty(&wb->b_io))
			queue_io(wb, work, dirtied_before);
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work);
		else
			progress = __writeback_inodes_wb(wb, work);

		if (progress)
			continue;
		if (list_empty(&wb->b_more_io))
			break;
		/* Nothing written, but an inode is busy: wait for it, then go on. */
		struct inode *inode = list_last_entry(&wb->b_more_io, struct inode, i_io_list);
		spin_lock(&inode->i_lock);
		spin_unlock(&wb->list_lock);
		__inode_wait_for_writeback(inode);
		spin_unlock(&inode->i_lock);
		spin_lock(&wb->list_lock);
	}
	spin_unlock(&wb->list_lock);
	return nr_pages - work->nr_pages;
}

/* --- requests and the flusher ----------------------------------------------------------------- */

static void finish_writeback_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	struct wb_completion *done = work->done;
	if (work->auto_free)
		kfree(work);
	if (done) {
		wait_queue_head_t *waitq = done->waitq;
		if (atomic_dec_and_test(&done->cnt))
			wake_up_all(waitq);
	}
	(void)wb;
}

static void wb_queue_work(struct bdi_writeback *wb, struct wb_writeback_work *work)
{
	if (work->done)
		atomic_inc(&work->done->cnt);
	spin_lock(&wb->work_lock);
	if (test_bit(WB_registered, &wb->state)) {
		list_add_tail(&work->list, &wb->work_list);
		mod_delayed_work(bdi_wq, &wb->dwork, 0);
		spin_unlock(&wb->work_lock);
		return;
	}
	spin_unlock(&wb->work_lock);
	finish_writeback_work(wb, work);
}

static void wb_wait_for_completion(struct wb_completion *done)
{
	atomic_dec(&done->cnt);
	wait_event(*done->waitq, !atomic_read(&done->cnt));
}

static struct wb_writeback_work *get_next_work_item(struct bdi_writeback *wb)
{
	struct wb_writeback_work *work = nullptr;
	spin_lock(&wb->work_lock);
	if (!list_empty(&wb->work_list)) {
		work = list_first_entry(&wb->work_list, struct wb_writeback_work, list);
		list_del_init(&work->list);
	}
	spin_unlock(&wb->work_lock);
	return work;
}

static long wb_check_start_all(struct bdi_writeback *wb)
{
	if (!test_bit(WB_start_all, &wb->state))
		return 0;
	long wrote = 0;
	long nr_pages = get_nr_dirty_pages();
	if (nr_pages) {
		struct wb_writeback_work work = {};
		work.nr_pages = nr_pages;
		work.sync_mode = WB_SYNC_NONE;
		work.range_cyclic = 1;
		work.reason = wb->start_all_reason;
		wrote = wb_writeback(wb, &work);
	}
	clear_bit(WB_start_all, &wb->state);
	return wrote;
}

static long wb_check_old_data_flush(struct bdi_writeback *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	unsigned long expired = wb->last_old_flush + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_old_flush = jiffies;
	long nr_pages = get_nr_dirty_pages();
	/* Inodes with only dirty metadata are written by the same pass. */
	if (!nr_pages && !wb_has_dirty_io(wb))
		return 0;
	struct wb_writeback_work work = {};
	work.nr_pages = nr_pages ? nr_pages : MAX_WRITEBACK_PAGES;
	work.sync_mode = WB_SYNC_NONE;
	work.for_kupdate = 1;
	work.range_cyclic = 1;
	work.reason = WB_REASON_PERIODIC;
	return wb_writeback(wb, &work);
}

static long wb_check_background_flush(struct bdi_writeback *wb)
{
	if (!wb_over_bg_thresh(wb))
		return 0;
	struct wb_writeback_work work = {};
	work.nr_pages = WB_NR_ALL;
	work.sync_mode = WB_SYNC_NONE;
	work.for_background = 1;
	work.range_cyclic = 1;
	work.reason = WB_REASON_BACKGROUND;
	return wb_writeback(wb, &work);
}

static long wb_do_writeback(struct bdi_writeback *wb)
{
	long wrote = 0;
	set_bit(WB_writeback_running, &wb->state);
	struct wb_writeback_work *work;
	while ((work = get_next_work_item(wb)) != nullptr) {
		wrote += wb_writeback(wb, work);
		finish_writeback_work(wb, work);
	}
	wrote += wb_check_start_all(wb);
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(WB_writeback_running, &wb->state);
	return wrote;
}

void wb_workfn(struct work_struct *work)
{
	struct bdi_writeback *wb =
		container_of(to_delayed_work(work), struct bdi_writeback, dwork);
	do {
		(void)wb_do_writeback(wb);
	} while (!list_empty(&wb->work_list));

	if (!list_empty(&wb->work_list))
		wb_wakeup(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);
}

static void wb_start_writeback(struct bdi_writeback *wb, enum wb_reason reason)
{
	if (!wb_has_dirty_io(wb))
		return;
	if (test_bit(WB_start_all, &wb->state) || test_and_set_bit(WB_start_all, &wb->state))
		return;
	wb->start_all_reason = reason;
	wb_wakeup(wb);
}

void wakeup_flusher_threads_bdi(struct backing_dev_info *bdi, enum wb_reason reason)
{
	if (!atomic_long_read(&bdi->tot_write_bandwidth))
		return;
	wb_start_writeback(&bdi->wb, reason);
}

void wakeup_flusher_threads(enum wb_reason reason)
{
	spin_lock(&bdi_lock);
	struct backing_dev_info *bdi;
	list_for_each_entry(bdi, &bdi_list, bdi_list)
		wakeup_flusher_threads_bdi(bdi, reason);
	spin_unlock(&bdi_lock);
}

/* --- one super block --------------------------------------------------------------------------- */

static struct bdi_writeback *sb_wb(struct super_block *sb)
{
	return sb->s_bdi ? &sb->s_bdi->wb : nullptr;
}

void writeback_inodes_sb_nr(struct super_block *sb, unsigned long nr, enum wb_reason reason)
{
	struct bdi_writeback *wb = sb_wb(sb);
	if (!wb || !bdi_cap_writeback_dirty(sb->s_bdi))
		return;
	struct wb_completion done = { ATOMIC_INIT(1), &sb->s_bdi->wb_waitq };
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_NONE;
	work.tagged_writepages = 1;
	work.done = &done;
	work.nr_pages = (long)min(nr, (unsigned long)LONG_MAX);
	work.reason = reason;
	INIT_LIST_HEAD(&work.list);
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	wb_queue_work(wb, &work);
	wb_wait_for_completion(&done);
}

void writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	writeback_inodes_sb_nr(sb, (unsigned long)get_nr_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(struct super_block *sb, enum wb_reason reason)
{
	if (!down_read_trylock(&sb->s_umount))
		return;
	writeback_inodes_sb(sb, reason);
	up_read(&sb->s_umount);
}

/* Waits for the pages under writeback of every inode of the super block. */
static void wait_sb_inodes(struct super_block *sb)
{
	for (;;) {
		struct inode *inode = nullptr;
		unsigned long flags;
		spin_lock_irqsave(&sb->s_inode_wblist_lock, flags);
		struct inode *i;
		list_for_each_entry(i, &sb->s_inodes_wb, i_wb_list) {
			spin_lock(&i->i_lock);
			if (!(i->i_state & (I_FREEING | I_WILL_FREE | I_NEW))) {
				atomic_inc(&i->i_count);
				inode = i;
			}
			spin_unlock(&i->i_lock);
			if (inode)
				break;
		}
		if (inode)
			list_del_init(&inode->i_wb_list);
		spin_unlock_irqrestore(&sb->s_inode_wblist_lock, flags);
		if (!inode)
			return;
		struct address_space *mapping = inode->i_mapping;
		(void)filemap_fdatawait(mapping);
		/* Still under writeback (a new round started): it goes back on the list. */
		if (mapping_tagged(mapping, PAGECACHE_TAG_WRITEBACK))
			sb_mark_inode_writeback(inode);
		iput(inode);
		cond_resched();
	}
}

void sync_inodes_sb(struct super_block *sb)
{
	struct backing_dev_info *bdi = sb->s_bdi;
	if (!bdi || bdi == &noop_backing_dev_info)
		return;
	struct wb_completion done = { ATOMIC_INIT(1), &bdi->wb_waitq };
	struct wb_writeback_work work = {};
	work.sb = sb;
	work.sync_mode = WB_SYNC_ALL;
	work.nr_pages = LONG_MAX;
	work.range_cyclic = 0;
	work.done = &done;
	work.reason = WB_REASON_SYNC;
	work.for_sync = 1;
	INIT_LIST_HEAD(&work.list);
	WARN_ON(!rwsem_is_locked(&sb->s_umount));
	wb_queue_work(&bdi->wb, &work);
	wb_wait_for_completion(&done);
	wait_sb_inodes(sb);
}

int write_inode_now(struct inode *inode, int sync)
{
	struct writeback_control wbc = {};
	wbc.nr_to_write = LONG_MAX;
	wbc.sync_mode = sync ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	if (!mapping_cap_writeback_dirty(inode->i_mapping))
		wbc.nr_to_write = 0;
	might_sleep();
	return writeback_single_inode(inode, &wbc);
}

int sync_inode(struct inode *inode, struct writeback_control *wbc)
{
	return writeback_single_inode(inode, wbc);
}

int sync_inode_metadata(struct inode *inode, int wait)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
	wbc.nr_to_write = 0; /* metadata only */
	return sync_inode(inode, &wbc);
}
