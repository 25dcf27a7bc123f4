/*
 * Dirty pages: the dirty thresholds, throttling of the tasks that dirty pages, and the page
 * writer that hands a mapping's dirty pages to its file system (write_cache_pages).
 *
 * A task that dirtied its ration of pages is paused so that its dirtying rate follows its share
 * of what the device writes: the domain's threshold is split among writeback contexts by their
 * recent share of completed writeback, a position ratio scales the context's rate limit by how
 * far the dirty count is from its set point, and the write bandwidth is estimated every 200 ms.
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
#include <quarn/percpu.h>
#include <quarn/flex_proportions.h>
#include <quarn/log2.h>
#include <quarn/sched/rt.h>
#include <quarn/swap.h>
#include <quarn/init.h>
#include <quarn/sysctl.h>

int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;
unsigned long vm_dirty_bytes;
unsigned int dirty_writeback_interval = 5 * 100; /* centiseconds */
unsigned int dirty_expire_interval = 30 * 100;   /* centiseconds */
int laptop_mode;

/* Pages a CPU may see dirtied before some task there is made to check the limits. */
unsigned long ratelimit_pages = 32;
static DEFINE_PER_CPU(int, bdp_ratelimits);
DEFINE_PER_CPU(int, dirty_throttle_leaks);

#define MAX_PAUSE          (HZ / 5)  /* 50 ticks */
#define BANDWIDTH_INTERVAL (HZ / 5)  /* 50 ticks */
#define RATELIMIT_CALC_SHIFT 10
#define DIRTY_POLL_THRESH  32        /* pages */
#define WRITEOUT_PERIOD    (3 * HZ)  /* ageing of the completion fractions */

/*
 * A writeback domain: the completion fractions that split its threshold among the writeback
 * contexts, and the smoothed hard limit. The fractions age lazily, at the next completion after
 * a period ended.
 */
struct wb_domain {
	spinlock_t lock;
	struct fprop_global completions;
	unsigned long period_time; /* end of the current ageing period; 0: ageing stopped */
	unsigned long dirty_limit_tstamp;
	unsigned long dirty_limit;
};
static struct wb_domain global_wb_domain;

/* The limits of one domain for one throttling pass. */
struct dirty_throttle_control {
	struct wb_domain *dom;
	struct dirty_throttle_control *gdtc;
	struct bdi_writeback *wb;
	struct fprop_local_percpu *wb_completions;
	unsigned long avail, dirty, thresh, bg_thresh;
	unsigned long wb_dirty, wb_thresh, wb_bg_thresh;
	unsigned long pos_ratio;
};

/* --- thresholds -------------------------------------------------------------------------------- */

static unsigned long node_state_positive(enum node_stat_item item)
{
	long v = (long)global_node_page_state(item);
	return v < 0 ? 0 : (unsigned long)v;
}

unsigned long global_dirtyable_memory(void)
{
	long f = (long)global_zone_page_state(NR_FREE_PAGES);
	unsigned long x = f < 0 ? 0 : (unsigned long)f;
	x -= min(x, totalreserve_pages);
	x += node_state_positive(NR_INACTIVE_FILE);
	x += node_state_positive(NR_ACTIVE_FILE);
	return x + 1; /* never 0 */
}

/* The domain's thresholds from its dirtyable memory: bytes settings win over ratios. */
static void domain_dirty_limits(struct dirty_throttle_control *dtc)
{
	unsigned long avail = dtc->avail;
	unsigned long ratio = (unsigned long)vm_dirty_ratio * PAGE_SIZE / 100;
	unsigned long bg_ratio = (unsigned long)dirty_background_ratio * PAGE_SIZE / 100;
	unsigned long thresh, bg_thresh;
	if (vm_dirty_bytes)
		thresh = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE);
	else
		thresh = ratio * avail / PAGE_SIZE;
	if (dirty_background_bytes)
		bg_thresh = DIV_ROUND_UP(dirty_background_bytes, PAGE_SIZE);
	else
		bg_thresh = bg_ratio * avail / PAGE_SIZE;
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;
	if (rt_task(current)) {
		bg_thresh += bg_thresh / 4 + global_wb_domain.dirty_limit / 32;
		thresh += thresh / 4 + global_wb_domain.dirty_limit / 32;
	}
	dtc->thresh = thresh;
	dtc->bg_thresh = bg_thresh;
}

static void gdtc_init(struct dirty_throttle_control *dtc, struct bdi_writeback *wb)
{
	memset(dtc, 0, sizeof(*dtc));
	dtc->dom = &global_wb_domain;
	dtc->wb = wb;
	dtc->wb_completions = wb ? &wb->completions : nullptr;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	struct dirty_throttle_control gdtc;
	gdtc_init(&gdtc, nullptr);
	gdtc.avail = global_dirtyable_memory();
	domain_dirty_limits(&gdtc);
	*pbackground = gdtc.bg_thresh;
	*pdirty = gdtc.thresh;
}

static unsigned long node_dirtyable_memory(struct pglist_data *pgdat)
{
	unsigned long nr = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = pgdat->node_zones + z;
		if (!populated_zone(zone))
			continue;
		long f = (long)zone_page_state(zone, NR_FREE_PAGES);
		nr += f < 0 ? 0 : (unsigned long)f;
	}
	nr -= min(nr, pgdat->totalreserve_pages);
	long i = (long)node_page_state(pgdat, NR_INACTIVE_FILE);
	long a = (long)node_page_state(pgdat, NR_ACTIVE_FILE);
	return nr + (i < 0 ? 0 : i) + (a < 0 ? 0 : a);
}

bool node_dirty_ok(struct pglist_data *pgdat)
{
	unsigned long node_mem = node_dirtyable_memory(pgdat);
	unsigned long limit;
	if (vm_dirty_bytes)
		limit = DIV_ROUND_UP(vm_dirty_bytes, PAGE_SIZE) * node_mem / global_dirtyable_memory();
	else
		limit = (unsigned long)vm_dirty_ratio * node_mem / 100;
	if (rt_task(current))
		limit += limit / 4;
	long d = (long)node_page_state(pgdat, NR_FILE_DIRTY);
	long w = (long)node_page_state(pgdat, NR_WRITEBACK);
	unsigned long nr = (d < 0 ? 0 : d) + (w < 0 ? 0 : w);
	return nr <= limit;
}

static unsigned long dirty_freerun_ceiling(unsigned long thresh, unsigned long bg_thresh)
{
	return (thresh + bg_thresh) / 2;
}

static unsigned long hard_dirty_limit(struct wb_domain *dom, unsigned long thresh)
{
	return max(thresh, dom->dirty_limit);
}

/* The device's minimum and maximum share, scaled by this context's part of its bandwidth. */
static void wb_min_max_ratio(struct bdi_writeback *wb, unsigned long *minp, unsigned long *maxp)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->bdi->tot_write_bandwidth);
	unsigned long long min = wb->bdi->min_ratio;
	unsigned long long max = wb->bdi->max_ratio;
	if (this_bw < tot_bw) {
		if (min)
			min = min * this_bw / tot_bw;
		if (max < 100)
			max = max * this_bw / tot_bw;
	}
	*minp = (unsigned long)min;
	*maxp = (unsigned long)max;
}

/* This context's share of the domain's threshold, after its recent share of completions. */
static unsigned long __wb_calc_thresh(struct dirty_throttle_control *dtc)
{
	unsigned long thresh = dtc->thresh;
	unsigned long numerator, denominator, wb_min_ratio, wb_max_ratio;
	fprop_fraction_percpu(&dtc->dom->completions, dtc->wb_completions, &numerator, &denominator);
	u64 wb_thresh = (u64)thresh * (100 - bdi_min_ratio) / 100;
	wb_thresh = denominator ? wb_thresh * numerator / denominator : 0;
	wb_min_max_ratio(dtc->wb, &wb_min_ratio, &wb_max_ratio);
	wb_thresh += (u64)thresh * wb_min_ratio / 100;
	if (wb_thresh > (u64)thresh * wb_max_ratio / 100)
		wb_thresh = (u64)thresh * wb_max_ratio / 100;
	return (unsigned long)wb_thresh;
}

unsigned long wb_calc_thresh(struct bdi_writeback *wb, unsigned long thresh)
{
	struct dirty_throttle_control gdtc;
	gdtc_init(&gdtc, wb);
	gdtc.thresh = thresh;
	return __wb_calc_thresh(&gdtc);
}

/* The largest error of an approximate read of a context's counters. */
static unsigned long wb_stat_error(void)
{
	return (unsigned long)nr_cpu_ids * 32;
}

static unsigned long wb_stat_positive_sum(struct bdi_writeback *wb, enum wb_stat_item item)
{
	return (unsigned long)percpu_counter_sum_positive(&wb->stat[item]);
}

static void wb_dirty_limits(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	dtc->wb_thresh = __wb_calc_thresh(dtc);
	dtc->wb_bg_thresh = dtc->thresh ? (u64)dtc->wb_thresh * dtc->bg_thresh / dtc->thresh : 0;
	if (dtc->wb_thresh < 2 * wb_stat_error())
		dtc->wb_dirty = wb_stat_positive_sum(wb, WB_RECLAIMABLE) +
				wb_stat_positive_sum(wb, WB_WRITEBACK);
	else
		dtc->wb_dirty = (unsigned long)wb_stat(wb, WB_RECLAIMABLE) +
				(unsigned long)wb_stat(wb, WB_WRITEBACK);
}

/* --- the position ratio and the rate limits ----------------------------------------------------- */

/* 1.0 (1024) at the set point, 2.0 toward the free-run side, 0 at the limit, flat near the set point. */
long long pos_ratio_polynom(unsigned long setpoint, unsigned long dirty, unsigned long limit)
{
	long long x = (long long)(((long long)setpoint - (long long)dirty) << RATELIMIT_CALC_SHIFT) /
		      (long long)((limit - setpoint) | 1);
	long long pos_ratio = x;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio = pos_ratio * x >> RATELIMIT_CALC_SHIFT;
	pos_ratio += 1 << RATELIMIT_CALC_SHIFT;
	if (pos_ratio < 0)
		pos_ratio = 0;
	if (pos_ratio > 2 << RATELIMIT_CALC_SHIFT)
		pos_ratio = 2 << RATELIMIT_CALC_SHIFT;
	return pos_ratio;
}

static void wb_position_ratio(struct dirty_throttle_control *dtc)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long wb_thresh = dtc->wb_thresh;
	dtc->pos_ratio = 0;
	if (unlikely(dtc->dirty >= limit))
		return;
	unsigned long setpoint = (freerun + limit) / 2;
	long long pos_ratio = pos_ratio_polynom(setpoint, dtc->dirty, limit);

	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		if (dtc->wb_dirty < 8) {
			dtc->pos_ratio = (unsigned long)min_t(long long, pos_ratio * 2,
							      2 << RATELIMIT_CALC_SHIFT);
			return;
		}
		if (dtc->wb_dirty >= wb_thresh)
			return;
		unsigned long wb_setpoint = dirty_freerun_ceiling(wb_thresh, dtc->wb_bg_thresh);
		if (wb_setpoint == 0 || wb_setpoint == wb_thresh)
			return;
		long long wb_pos_ratio = pos_ratio_polynom(wb_setpoint, dtc->wb_dirty, wb_thresh);
		dtc->pos_ratio = (unsigned long)min(pos_ratio, wb_pos_ratio);
		return;
	}

	/* The context's own position along a linear control line. */
	unsigned long t = min(wb_thresh, dtc->thresh);
	t = max(t, (limit - dtc->dirty) / 8);
	u64 x = ((u64)t << 16) / (u32)(dtc->thresh | 1);
	unsigned long wb_setpoint = (unsigned long)((u64)setpoint * x >> 16);
	unsigned long span = (unsigned long)((u64)(dtc->thresh - t + 8 * write_bw) * x >> 16);
	unsigned long x_intercept = wb_setpoint + span;
	u64 ratio = (u64)pos_ratio;
	if (dtc->wb_dirty < x_intercept - span / 4)
		ratio = ratio * (x_intercept - dtc->wb_dirty) / ((x_intercept - wb_setpoint) | 1);
	else
		ratio /= 4;
	/* A context far below its share is granted more. */
	x_intercept = t / 2;
	if (dtc->wb_dirty < x_intercept) {
		if (dtc->wb_dirty > x_intercept / 8)
			ratio = ratio * x_intercept / (u32)dtc->wb_dirty;
		else
			ratio *= 8;
	}
	dtc->pos_ratio = (unsigned long)ratio;
}

static void wb_update_write_bandwidth(struct bdi_writeback *wb, unsigned long elapsed,
				      unsigned long written)
{
	const unsigned long period = roundup_pow_of_two(3 * HZ);
	unsigned long avg = wb->avg_write_bandwidth;
	unsigned long old = wb->write_bandwidth;
	u64 bw = (u64)(written - min(written, wb->written_stamp)) * HZ;
	if (unlikely(elapsed > period)) {
		bw = bw / elapsed;
		avg = (unsigned long)bw;
	} else {
		bw += (u64)wb->write_bandwidth * (period - elapsed);
		bw >>= ilog2(period);
		if (avg > old && old >= (unsigned long)bw)
			avg -= (avg - old) >> 3;
		if (avg < old && old <= (unsigned long)bw)
			avg += (old - avg) >> 3;
	}
	avg = max(avg, 1UL);
	if (wb_has_dirty_io(wb)) {
		long delta = (long)(avg - wb->avg_write_bandwidth);
		if (atomic64_add_return(delta, &wb->bdi->tot_write_bandwidth) <= 0)
			WARN_ON_ONCE(1);
	}
	wb->write_bandwidth = (unsigned long)bw;
	wb->avg_write_bandwidth = avg;
}

/* Moves the smoothed hard limit toward the threshold, at most once per interval. */
static void domain_update_bandwidth(struct dirty_throttle_control *dtc, unsigned long now)
{
	struct wb_domain *dom = dtc->dom;
	if (time_before(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL))
		return;
	spin_lock(&dom->lock);
	if (time_after_eq(now, dom->dirty_limit_tstamp + BANDWIDTH_INTERVAL)) {
		unsigned long thresh = dtc->thresh;
		unsigned long limit = dom->dirty_limit;
		if (limit < thresh) {
			limit = thresh;
		} else {
			unsigned long t = max(thresh, dtc->dirty);
			if (limit > t)
				limit -= (limit - t) >> 5;
		}
		dom->dirty_limit = limit;
		dom->dirty_limit_tstamp = now;
	}
	spin_unlock(&dom->lock);
}

/*
 * The rate one task may dirty at: moved toward the balanced rate (what the device writes, split
 * among the dirtiers) only when that estimate and the position agree on the direction.
 */
static void wb_update_dirty_ratelimit(struct dirty_throttle_control *dtc, unsigned long dirtied,
				      unsigned long elapsed)
{
	struct bdi_writeback *wb = dtc->wb;
	unsigned long dirty = dtc->dirty;
	unsigned long freerun = dirty_freerun_ceiling(dtc->thresh, dtc->bg_thresh);
	unsigned long limit = hard_dirty_limit(dtc->dom, dtc->thresh);
	unsigned long setpoint = (freerun + limit) / 2;
	unsigned long write_bw = wb->avg_write_bandwidth;
	unsigned long dirty_ratelimit = wb->dirty_ratelimit;
	unsigned long dirty_rate = (dirtied - wb->dirtied_stamp) * HZ / elapsed;
	unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * dtc->pos_ratio >>
						       RATELIMIT_CALC_SHIFT) + 1;
	unsigned long balanced = (unsigned long)((u64)task_ratelimit * write_bw /
						 (u32)(dirty_rate | 1));
	if (unlikely(balanced > write_bw))
		balanced = write_bw;
	if (unlikely(wb->bdi->capabilities & BDI_CAP_STRICTLIMIT)) {
		dirty = dtc->wb_dirty;
		if (dtc->wb_dirty < 8)
			setpoint = dtc->wb_dirty + 1;
		else
			setpoint = (dtc->wb_thresh + dtc->wb_bg_thresh) / 2;
	}
	unsigned long step = 0, x;
	if (dirty < setpoint) {
		x = min(wb->balanced_dirty_ratelimit, min(balanced, task_ratelimit));
		if (dirty_ratelimit < x)
			step = x - dirty_ratelimit;
	} else {
		x = max(wb->balanced_dirty_ratelimit, max(balanced, task_ratelimit));
		if (dirty_ratelimit > x)
			step = dirty_ratelimit - x;
	}
	unsigned long shift = dirty_ratelimit / (2 * step + 1);
	if (shift < BITS_PER_LONG)
		step = DIV_ROUND_UP(step >> shift, 8);
	else
		step = 0;
	if (dirty_ratelimit < balanced)
		dirty_ratelimit += step;
	else
		dirty_ratelimit -= step;
	wb->dirty_ratelimit = max(dirty_ratelimit, 1UL);
	wb->balanced_dirty_ratelimit = balanced;
}

/* Caller holds wb->list_lock. */
static void __wb_update_bandwidth(struct dirty_throttle_control *gdtc, unsigned long start_time,
				  bool update_ratelimit)
{
	struct bdi_writeback *wb = gdtc->wb;
	unsigned long now = jiffies;
	unsigned long elapsed = now - wb->bw_time_stamp;
	if (elapsed < BANDWIDTH_INTERVAL)
		return;
	unsigned long dirtied = (unsigned long)percpu_counter_read(&wb->stat[WB_DIRTIED]);
	unsigned long written = (unsigned long)percpu_counter_read(&wb->stat[WB_WRITTEN]);
	/* After an idle gap of over a second the stamps only restart. */
	if (!(elapsed > HZ && time_before(wb->bw_time_stamp, start_time))) {
		if (update_ratelimit) {
			domain_update_bandwidth(gdtc, now);
			wb_update_dirty_ratelimit(gdtc, dirtied, elapsed);
		}
		wb_update_write_bandwidth(wb, elapsed, written);
	}
	wb->dirtied_stamp = dirtied;
	wb->written_stamp = written;
	wb->bw_time_stamp = now;
}

/* Pages a task may dirty between checks when well below the threshold. */
unsigned long dirty_poll_interval(unsigned long dirty, unsigned long thresh)
{
	if (thresh > dirty)
		return 1UL << (ilog2(thresh - dirty) >> 1);
	return 1;
}

static unsigned long wb_max_pause(struct bdi_writeback *wb, unsigned long wb_dirty)
{
	unsigned long bw = wb->avg_write_bandwidth;
	/* Enough pages stay in flight to keep the device busy: a pause writes at most a 32nd. */
	unsigned long t = wb_dirty / (1 + bw / roundup_pow_of_two(1 + HZ / 8));
	t++;
	return min_t(unsigned long, t, MAX_PAUSE);
}

static long wb_min_pause(struct bdi_writeback *wb, long max_pause, unsigned long task_ratelimit,
			 unsigned long dirty_ratelimit, int *nr_dirtied_pause)
{
	long hi = wb->avg_write_bandwidth ? ilog2(wb->avg_write_bandwidth) : -1;
	long lo = dirty_ratelimit ? ilog2(dirty_ratelimit) : -1;
	long t = 1 + HZ / 100; /* 2 ticks, about 10 ms */
	if (hi > lo)
		t += (hi - lo) * (10 * HZ) / 1024;
	t = min(t, 1 + max_pause / 2);
	long pages = (long)(dirty_ratelimit * t / roundup_pow_of_two(HZ));
	if (pages < DIRTY_POLL_THRESH) {
		t = max_pause;
		pages = (long)(dirty_ratelimit * t / roundup_pow_of_two(HZ));
		if (pages > DIRTY_POLL_THRESH) {
			pages = DIRTY_POLL_THRESH;
			t = HZ * DIRTY_POLL_THRESH / (long)dirty_ratelimit;
		}
	}
	long pause = HZ * pages / ((long)task_ratelimit + 1);
	if (pause > max_pause) {
		t = max_pause;
		pages = (long)(task_ratelimit * t / roundup_pow_of_two(HZ));
	}
	*nr_dirtied_pause = (int)pages;
	return pages >= DIRTY_POLL_THRESH ? 1 + t / 2 : t;
}

/* --- throttling -------------------------------------------------------------------------------- */

/*
 * Sleeps the task that dirtied `pages_dirtied` pages in pauses sized so that its dirtying rate
 * matches its share of what the device writes. It never fails: over the limit a writer waits.
 */
static void balance_dirty_pages(struct bdi_writeback *wb, unsigned long pages_dirtied)
{
	struct dirty_throttle_control gdtc;
	gdtc_init(&gdtc, wb);
	bool strict = wb->bdi->capabilities & BDI_CAP_STRICTLIMIT;
	bool dirty_exceeded = false;
	unsigned long start_time = jiffies;
	unsigned long nr_reclaimable;

	for (;;) {
		unsigned long now = jiffies;
		nr_reclaimable = node_state_positive(NR_FILE_DIRTY);
		gdtc.avail = global_dirtyable_memory();
		gdtc.dirty = nr_reclaimable + node_state_positive(NR_WRITEBACK);
		domain_dirty_limits(&gdtc);
		unsigned long dirty, thresh, bg_thresh;
		if (unlikely(strict)) {
			wb_dirty_limits(&gdtc);
			dirty = gdtc.wb_dirty;
			thresh = gdtc.wb_thresh;
			bg_thresh = gdtc.wb_bg_thresh;
		} else {
			dirty = gdtc.dirty;
			thresh = gdtc.thresh;
			bg_thresh = gdtc.bg_thresh;
		}
		/* Below the free-run ceiling nothing is throttled. */
		if (dirty <= dirty_freerun_ceiling(thresh, bg_thresh)) {
			current->dirty_paused_when = now;
			current->nr_dirtied = 0;
			current->nr_dirtied_pause = (int)dirty_poll_interval(dirty, thresh);
			break;
		}
		if (unlikely(!test_bit(WB_writeback_running, &wb->state)))
			wb_wakeup(wb);
		if (!strict)
			wb_dirty_limits(&gdtc);
		dirty_exceeded = (gdtc.wb_dirty > gdtc.wb_thresh) && ((gdtc.dirty > gdtc.thresh) || strict);
		wb_position_ratio(&gdtc);
		if (dirty_exceeded && !wb->dirty_exceeded)
			wb->dirty_exceeded = 1;
		if (time_is_before_jiffies(wb->bw_time_stamp + BANDWIDTH_INTERVAL)) {
			spin_lock(&wb->list_lock);
			__wb_update_bandwidth(&gdtc, start_time, true);
			spin_unlock(&wb->list_lock);
		}
		unsigned long dirty_ratelimit = wb->dirty_ratelimit;
		unsigned long task_ratelimit = (unsigned long)((u64)dirty_ratelimit * gdtc.pos_ratio >>
							       RATELIMIT_CALC_SHIFT);
		long max_pause = (long)wb_max_pause(wb, gdtc.wb_dirty);
		int nr_pause;
		long min_pause = wb_min_pause(wb, max_pause, task_ratelimit, dirty_ratelimit, &nr_pause);
		long period, pause;
		if (unlikely(task_ratelimit == 0)) {
			period = max_pause;
			pause = max_pause;
		} else {
			period = (long)(HZ * pages_dirtied / task_ratelimit);
			pause = period;
			if (current->dirty_paused_when)
				pause -= (long)(now - current->dirty_paused_when);
			/* Too short to sleep: carry the credit (at most a second of it). */
			if (pause < min_pause) {
				if (pause < -HZ) {
					current->dirty_paused_when = now;
					current->nr_dirtied = 0;
				} else if (period) {
					current->dirty_paused_when += period;
					current->nr_dirtied = 0;
				} else if (current->nr_dirtied_pause <= (int)pages_dirtied) {
					current->nr_dirtied_pause += (int)pages_dirtied;
				}
				break;
			}
			if (unlikely(pause > max_pause)) {
				now += min(pause - max_pause, max_pause);
				pause = max_pause;
			}
		}
		__set_current_state(TASK_KILLABLE);
		wb->dirty_sleep = now;
		io_schedule_timeout(pause);
		current->dirty_paused_when = now + pause;
		current->nr_dirtied = 0;
		current->nr_dirtied_pause = nr_pause;
		if (task_ratelimit)
			break;
		if (gdtc.wb_dirty <= wb_stat_error())
			break;
		if (fatal_signal_pending(current))
			break;
	}
	if (!dirty_exceeded && wb->dirty_exceeded)
		wb->dirty_exceeded = 0;
	if (test_bit(WB_writeback_running, &wb->state) || laptop_mode)
		return;
	if (nr_reclaimable > gdtc.bg_thresh)
		wb_wakeup(wb);
}

void balance_dirty_pages_ratelimited(struct address_space *mapping)
{
	struct inode *inode = mapping->host;
	struct backing_dev_info *bdi = inode_to_bdi(inode);
	if (!bdi_cap_account_dirty(bdi))
		return;
	struct bdi_writeback *wb = &bdi->wb;
	struct task_struct *tsk = current;
	tsk->nr_dirtied++;
	int ratelimit = tsk->nr_dirtied_pause;
	if (wb->dirty_exceeded)
		ratelimit = min(ratelimit, 32 >> (PAGE_SHIFT - 10));
	preempt_disable();
	int *p = this_cpu_ptr(&bdp_ratelimits);
	if (unlikely(tsk->nr_dirtied >= ratelimit)) {
		*p = 0;
	} else if (unlikely(*p >= (int)ratelimit_pages)) {
		*p = 0;
		ratelimit = 0;
	} else {
		(*p)++;
	}
	/* Pages dirtied by tasks that exited before they were throttled count here. */
	p = this_cpu_ptr(&dirty_throttle_leaks);
	if (*p > 0 && tsk->nr_dirtied < ratelimit) {
		int nr = min(*p, ratelimit - tsk->nr_dirtied);
		*p -= nr;
		tsk->nr_dirtied += nr;
	}
	preempt_enable();
	if (unlikely(tsk->nr_dirtied >= ratelimit))
		balance_dirty_pages(wb, (unsigned long)tsk->nr_dirtied);
}

/* Whether the background writeback of `wb` should go on. */
bool wb_over_bg_thresh(struct bdi_writeback *wb)
{
	if (!bdi_cap_account_dirty(wb->bdi))
		return false;
	struct dirty_throttle_control gdtc;
	gdtc_init(&gdtc, wb);
	gdtc.avail = global_dirtyable_memory();
	gdtc.dirty = node_state_positive(NR_FILE_DIRTY);
	domain_dirty_limits(&gdtc);
	if (gdtc.dirty > gdtc.bg_thresh)
		return true;
	return (unsigned long)wb_stat(wb, WB_RECLAIMABLE) > wb_calc_thresh(wb, gdtc.bg_thresh);
}

/* A writeback of `wb` completed: its share of the domain's completions grows. */
void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;
	local_irq_save(flags);
	struct wb_domain *dom = &global_wb_domain;
	unsigned long now = jiffies;
	if (dom->period_time && time_after_eq(now, dom->period_time)) {
		/* Age the fractions by every period that ended meanwhile. */
		int missed = (int)((now - dom->period_time) / WRITEOUT_PERIOD);
		if (fprop_new_period(&dom->completions, missed + 1))
			dom->period_time = now + WRITEOUT_PERIOD;
		else
			dom->period_time = 0;
	}
	__fprop_inc_percpu_max(&dom->completions, &wb->completions, (int)wb->bdi->max_prop_frac);
	if (!dom->period_time)
		dom->period_time = (now + WRITEOUT_PERIOD) ?: 1;
	local_irq_restore(flags);
}

/* The hard limit and the per-CPU check interval follow the threshold. */
void writeback_set_ratelimit(void)
{
	unsigned long background_thresh, dirty_thresh;
	global_dirty_limits(&background_thresh, &dirty_thresh);
	global_wb_domain.dirty_limit = dirty_thresh;
	unsigned long page_ratelimit = dirty_thresh / (num_online_cpus() * 32);
	if (page_ratelimit < 16)
		page_ratelimit = 16;
	ratelimit_pages = page_ratelimit;
}

void page_writeback_init(void)
{
	spin_lock_init(&global_wb_domain.lock);
	if (fprop_global_init(&global_wb_domain.completions, GFP_KERNEL))
		BUG();
	global_wb_domain.dirty_limit_tstamp = jiffies;
	writeback_set_ratelimit();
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
	int old_ratio = vm_dirty_ratio;
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_ratio != old_ratio) {
		writeback_set_ratelimit();
		vm_dirty_bytes = 0;
	}
	return ret;
}

static int dirty_bytes_handler(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	unsigned long old_bytes = vm_dirty_bytes;
	int ret = proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write && vm_dirty_bytes != old_bytes) {
		writeback_set_ratelimit();
		vm_dirty_ratio = 0;
	}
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
	page_writeback_init();
	register_sysctl_init("vm", vm_dirty_table);
	return 0;
}
subsys_initcall(page_writeback_sysctl_init);
