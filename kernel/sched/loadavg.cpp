/*
 * The load average. Each CPU publishes the change of its count of runnable and uninterruptible
 * tasks into calc_load_tasks at its first tick of a sample window; the CPU that advances jiffies
 * folds the averages a few ticks later. CPUs that stop their tick fold into one of two side banks
 * so that their contribution lands in the right window.
 */
#include <quarn/kernel.h>
#include <quarn/jiffies.h>
#include <quarn/atomic.h>
#include <quarn/sched/loadavg.h>
#include "sched.h"

unsigned long avenrun[3];
unsigned long calc_load_update; /* written only by the jiffies-owning CPU */
atomic_long_t calc_load_tasks;
static atomic_long_t calc_load_nohz[2];
static int calc_load_idx;

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	loads[0] = (READ_ONCE(avenrun[0]) + offset) << shift;
	loads[1] = (READ_ONCE(avenrun[1]) + offset) << shift;
	loads[2] = (READ_ONCE(avenrun[2]) + offset) << shift;
}

long calc_load_fold_active(struct rq *this_rq, long adjust)
{
	long nr_active = (long)this_rq->nr_running - adjust;
	nr_active += (long)this_rq->nr_uninterruptible;
	long delta = 0;
	if (nr_active != this_rq->calc_load_active) {
		delta = nr_active - this_rq->calc_load_active;
		this_rq->calc_load_active = nr_active;
	}
	return delta;
}

unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
	unsigned long result = 1UL << frac_bits;
	if (n) {
		for (;;) {
			if (n & 1) {
				result *= x;
				result += 1UL << (frac_bits - 1);
				result >>= frac_bits;
			}
			n >>= 1;
			if (!n)
				break;
			x *= x;
			x += 1UL << (frac_bits - 1);
			x >>= frac_bits;
		}
	}
	return result;
}

unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
	return calc_load(load, fixed_power_int(exp, LOADAVG_FRAC_BITS, n), active);
}

/* --- tickless idle ------------------------------------------------------------------------------------- */

/* The bank the next global update will read: the next one once the current window has opened. */
static int calc_load_write_idx(void)
{
	int idx = READ_ONCE(calc_load_idx);
	smp_rmb();
	if (!time_before(jiffies, READ_ONCE(calc_load_update)))
		idx++;
	return idx & 1;
}

static int calc_load_read_idx(void)
{
	return READ_ONCE(calc_load_idx) & 1;
}

static void calc_load_nohz_fold(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_nohz[calc_load_write_idx()]);
}

void calc_load_nohz_start(void)
{
	calc_load_nohz_fold(this_rq());
}

void calc_load_nohz_remote(struct rq *rq)
{
	calc_load_nohz_fold(rq);
}

void calc_load_nohz_stop(void)
{
	struct rq *this_rq = this_rq();

	this_rq->calc_load_update = READ_ONCE(calc_load_update);
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	/* Woken inside the window: the fold already counted this CPU for it. */
	if (time_before(jiffies, this_rq->calc_load_update + LOADAVG_GLOBAL_DELAY))
		this_rq->calc_load_update += LOADAVG_INTERVAL;
}

static long calc_load_nohz_read(void)
{
	int idx = calc_load_read_idx();
	if (atomic_long_read(&calc_load_nohz[idx]))
		return atomic_long_xchg(&calc_load_nohz[idx], 0);
	return 0;
}

/* --- global update ------------------------------------------------------------------------------------- */

static unsigned long calc_load_active_fixed(void)
{
	long active = atomic_long_read(&calc_load_tasks);
	return active > 0 ? (unsigned long)active * LOADAVG_ONE : 0;
}

/* Several windows passed without an update (tickless or stalled): apply them in one step. */
static void calc_global_nohz(void)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	if (time_before(jiffies, sample_window + LOADAVG_GLOBAL_DELAY))
		return;
	unsigned long delta = jiffies - sample_window - LOADAVG_GLOBAL_DELAY;
	unsigned int n = (unsigned int)(1 + delta / LOADAVG_INTERVAL);
	unsigned long active = calc_load_active_fixed();
	avenrun[0] = calc_load_n(avenrun[0], LOADAVG_DECAY_1, active, n);
	avenrun[1] = calc_load_n(avenrun[1], LOADAVG_DECAY_5, active, n);
	avenrun[2] = calc_load_n(avenrun[2], LOADAVG_DECAY_15, active, n);
	WRITE_ONCE(calc_load_update, sample_window + n * LOADAVG_INTERVAL);
}

void calc_global_load(unsigned long ticks)
{
	unsigned long sample_window = READ_ONCE(calc_load_update);
	if (time_before(jiffies, sample_window + LOADAVG_GLOBAL_DELAY))
		return;

	long delta = calc_load_nohz_read();
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);

	unsigned long active = calc_load_active_fixed();
	avenrun[0] = calc_load(avenrun[0], LOADAVG_DECAY_1, active);
	avenrun[1] = calc_load(avenrun[1], LOADAVG_DECAY_5, active);
	avenrun[2] = calc_load(avenrun[2], LOADAVG_DECAY_15, active);
	WRITE_ONCE(calc_load_update, sample_window + LOADAVG_INTERVAL);

	calc_global_nohz();

	/* Pairs with the read barrier of calc_load_write_idx: the new window time is seen first. */
	smp_wmb();
	WRITE_ONCE(calc_load_idx, calc_load_idx + 1);
}

/* Called from every CPU's scheduler tick with its run queue locked. */
void calc_global_load_tick(struct rq *this_rq)
{
	if (time_before(jiffies, this_rq->calc_load_update))
		return;
	long delta = calc_load_fold_active(this_rq, 0);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
	this_rq->calc_load_update += LOADAVG_INTERVAL;
}

/* A departing CPU hands its count (less the task doing the hand-over) to the global one. */
void calc_load_migrate(struct rq *rq)
{
	long delta = calc_load_fold_active(rq, 1);
	if (delta)
		atomic_long_add(delta, &calc_load_tasks);
}
