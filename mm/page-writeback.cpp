/*
 * Dirty pages: the dirty thresholds, throttling of the tasks that dirty pages, and the page
 * writer that hands a mapping's dirty pages to its file system (write_cache_pages).
 *
 * Throttling here is the simple form: a task that has dirtied its ration of pages checks the
 * global dirty count; over the background threshold the flusher is started, and over the midpoint
 * between the background and the hard threshold the task sleeps in short pauses until the count
 * is back under the hard threshold.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/mm.h>
#include <quarn/pagemap.h>
#include <quarn/writeback.h>
#include <quarn/backing-dev.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/jiffies.h>
#include <quarn/mmzone.h>
#include <quarn/vmstat.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100; /* centiseconds */
unsigned int dirty_expire_interval = 30 * 100;   /* centiseconds */
int laptop_mode;

#define RATELIMIT_PAGES 32
#define MAX_PAUSE (HZ / 5)

/* --- thresholds -------------------------------------------------------------------------------- */

unsigned long global_dirtyable_memory(void)
{
	unsigned long x = global_zone_page_state(NR_FREE_PAGES);
	x += global_node_page_state(NR_FILE_PAGES);
	return x + 1; /* never 0 */
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	unsigned long available = global_dirtyable_memory();
	unsigned long dirty, background;
	if (vm_dirty_bytes)
		dirty = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
	else
		dirty = (unsigned long)vm_dirty_ratio * available / 100;
	if (dirty_background_bytes)
		background = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
	else
		background = (unsigned long)dirty_background_ratio * available / 100;
	if (background >= dirty)
		background = dirty / 2;
	*pbackground = background;
	*pdirty = dirty;
}

static unsigned long global_dirty_pages(void)
{
	return global_node_page_state(NR_FILE_DIRTY) + global_node_page_state(NR_WRITEBACK);
}

bool node_dirty_ok(struct pglist_data *pgdat)
{
	(void)pgdat;
	unsigned long background, dirty;
	global_dirty_limits(&background, &dirty);
	return global_dirty_pages() <= dirty;
}

bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	unsigned long background, dirty;
	if (!bdi_cap_account_dirty(wb->bdi))
		return false;
	global_dirty_limits(&background, &dirty);
	return global_node_page_state(NR_FILE_DIRTY) > background && wb_stat(wb, WB_RECLAIMABLE) > 0;
}

/* --- throttling -------------------------------------------------------------------------------- */

static void balance_dirty_pages(struct bdi_writeback *wb)
{
	for (;;) {
		unsigned long background, dirty;
		global_dirty_limits(&background, &dirty);
		unsigned long nr_dirty = global_dirty_pages();
		if (nr_dirty > background && !test_bit(WB_writeback_running, &wb->state))
			wb_wakeup(wb);
		/* Free run below the midpoint. */
		if (nr_dirty <= (background + dirty) / 2 || nr_dirty <= dirty)
			break;
		if (fatal_signal_pending(current))
			break;
		wb->dirty_exceeded = 1;
		wb->dirty_sleep = jiffies;
		io_schedule_timeout(MAX_PAUSE);
	}
	wb->dirty_exceeded = 0;
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	if (!bdi_cap_account_dirty(bdi))
		return;
	current->nr_dirtied++;
	if (current->nr_dirtied < RATELIMIT_PAGES)
		return;
	current->nr_dirtied = 0;
	balance_dirty_pages(&bdi->wb);
}

void laptop_sync_completion(void)
{
}

/* --- the page writer --------------------------------------------------------------------------- */

int redirty_page_for_writepage(struct writeback_control *wbc, struct page *page)
{
	wbc->pages_skipped++;
	return set_page_dirty(page);
}

/*
 * Hands every dirty page of the range (or, cyclically, from where the previous run stopped) to
 * `writepage`, locked. WB_SYNC_ALL and tagged runs first tag the pages to write, so pages dirtied
 * meanwhile do not make the run endless.
 */
int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc,
		      writepage_t writepage, void *data)
{
	int ret = 0;
	bool done = false;
	pgoff_t index, end, done_index;
	bool range_whole = false;
	xa_mark_t tag;
	struct page *pages[16];

	if (wbc->range_cyclic) {
		index = mapping->writeback_index;
		end = (pgoff_t)-1;
	} else {
		index = (pgoff_t)(wbc->range_start >> PAGE_SHIFT);
		end = (pgoff_t)(wbc->range_end >> PAGE_SHIFT);
		if (wbc->range_start == 0 && wbc->range_end == LLONG_MAX)
			range_whole = true;
	}
	if (wbc->sync_mode == WB_SYNC_ALL || wbc->tagged_writepages) {
		tag_pages_for_writeback(mapping, index, end);
		tag = PAGECACHE_TAG_TOWRITE;
	} else {
		tag = PAGECACHE_TAG_DIRTY;
	}
	done_index = index;
	while (!done && index <= end) {
		unsigned int nr = find_get_pages_range_tag(mapping, &index, end, tag, 16, pages);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++) {
			struct page *page = pages[i];
			done_index = page->index;
			lock_page(page);
			if (unlikely(page->mapping != mapping) || !PageDirty(page)) {
				unlock_page(page);
				continue;
			}
			if (PageWriteback(page)) {
				if (wbc->sync_mode != WB_SYNC_NONE) {
					wait_on_page_writeback(page);
				} else {
					unlock_page(page);
					continue;
				}
			}
			if (!clear_page_dirty_for_io(page)) {
				unlock_page(page);
				continue;
			}
			int error = writepage(page, wbc, data);
			if (unlikely(error)) {
				if (error == AOP_WRITEPAGE_ACTIVATE) {
					unlock_page(page);
					error = 0;
				} else if (wbc->sync_mode != WB_SYNC_ALL) {
					ret = error;
					done_index = page->index + 1;
					done = true;
					break;
				} else if (!ret) {
					ret = error;
				}
			}
			if (--wbc->nr_to_write <= 0 && wbc->sync_mode == WB_SYNC_NONE) {
				done = true;
				done_index = page->index + 1;
				break;
			}
		}
		for (unsigned int i = 0; i < nr; i++)
			put_page(pages[i]);
		cond_resched();
		if (index == 0)
			break; /* wrapped past the last index */
	}
	if (wbc->range_cyclic && !done)
		done_index = 0;
	if (wbc->range_cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

static int __writepage(struct page *page, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret = mapping->a_ops->writepage(page, wbc);
	mapping_set_error(mapping, ret);
	return ret;
}

int generic_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (!mapping->a_ops->writepage)
		return 0;
	return write_cache_pages(mapping, wbc, __writepage, mapping);
}

int do_writepages(struct address_space *mapping, struct writeback_control *wbc)
{
	if (wbc->nr_to_write <= 0)
		return 0;
	if (mapping->a_ops->writepages)
		return mapping->a_ops->writepages(mapping, wbc);
	return generic_writepages(mapping, wbc);
}

int __filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end,
			       int sync_mode)
{
	struct writeback_control wbc = {};
	wbc.sync_mode = (enum writeback_sync_modes)sync_mode;
	wbc.nr_to_write = LONG_MAX;
	wbc.range_start = start;
	wbc.range_end = end;
	if (!mapping_cap_writeback_dirty(mapping) || !mapping_tagged(mapping, PAGECACHE_TAG_DIRTY))
		return 0;
	return do_writepages(mapping, &wbc);
}

int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WB_SYNC_ALL);
}

/* --- vm.dirty_* ---------------------------------------------------------------------------------- */

static const int one_hundred = 100;
static const unsigned long one_ul = 1;
static const unsigned long dirty_bytes_min = 2 * PAGE_SIZE;

/* A ratio and its byte form exclude each other: setting one clears the other. */
static int dirty_background_ratio_handler(struct ctl_table *table, int write, void *buffer,
					  size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_bytes = 0;
	return ret;
}

static int dirty_background_bytes_handler(struct ctl_table *table, int write, void *buffer,
					  size_t *lenp, loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		dirty_background_ratio = 0;
	return ret;
}

static int dirty_ratio_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		vm_dirty_bytes = 0;
	return ret;
}

static int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write)
		vm_dirty_ratio = 0;
	return ret;
}

/* A new non-zero interval takes effect at once: the flushers are woken. */
static int dirty_writeback_centisecs_handler(struct ctl_table *table, int write, void *buffer,
					     size_t *lenp, loff_t *ppos)
{
	unsigned int old_interval = dirty_writeback_interval;
	int ret = proc_douintvec(table, write, buffer, lenp, ppos);
	if (!ret && write && dirty_writeback_interval && dirty_writeback_interval != old_interval)
		wakeup_flusher_threads(WB_REASON_PERIODIC);
	return ret;
}

static struct ctl_table vm_dirty_table[] = {
	{ .procname = "dirty_background_ratio", .data = &dirty_background_ratio,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = dirty_background_ratio_handler,
	  .extra1 = SYSCTL_ZERO, .extra2 = (void *)&one_hundred },
	{ .procname = "dirty_background_bytes", .data = &dirty_background_bytes,
	  .maxlen = sizeof(unsigned long), .mode = 0644,
	  .proc_handler = dirty_background_bytes_handler, .extra1 = (void *)&one_ul },
	{ .procname = "dirty_ratio", .data = &vm_dirty_ratio, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = dirty_ratio_handler, .extra1 = SYSCTL_ZERO,
	  .extra2 = (void *)&one_hundred },
	{ .procname = "dirty_bytes", .data = &vm_dirty_bytes, .maxlen = sizeof(unsigned long),
	  .mode = 0644, .proc_handler = dirty_bytes_handler, .extra1 = (void *)&dirty_bytes_min },
	{ .procname = "dirty_writeback_centisecs", .data = &dirty_writeback_interval,
	  .maxlen = sizeof(unsigned int), .mode = 0644,
	  .proc_handler = dirty_writeback_centisecs_handler },
	{ .procname = "dirty_expire_centisecs", .data = &dirty_expire_interval,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec },
	{ .procname = "dirtytime_expire_seconds", .data = &dirtytime_expire_interval,
	  .maxlen = sizeof(unsigned int), .mode = 0644, .proc_handler = proc_douintvec },
	{ .procname = "laptop_mode", .data = &laptop_mode, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_dointvec_jiffies },
	{}
};

static int __init page_writeback_sysctl_init(void)
{
	register_sysctl_init("vm", vm_dirty_table);
	return 0;
}
subsys_initcall(page_writeback_sysctl_init);
