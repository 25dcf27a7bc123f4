/*
 * The timekeeper: turns the current clock source's counter into wall, monotonic, raw, boot and
 * TAI time, advances from the tick with NTP corrections, publishes copies for lock-free
 * readers, and serves the readers and the clock setters.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/log2.h>
#include <quarn/string.h>
#include <quarn/notifier.h>
#include <quarn/spinlock.h>
#include <quarn/seqlock.h>
#include <quarn/stop_machine.h>
#include <quarn/clocksource.h>
#include <quarn/jiffies.h>
#include <quarn/timekeeping.h>
#include <quarn/timekeeper_internal.h>
#include <quarn/timex.h>
#include <quarn/tick.h>
#include <quarn/hrtimer.h>
#include <quarn/vdso_datapage.h>
#include <asm/irqflags.h>
#include <quarn/sched_clock.h>

#define TK_CLEAR_NTP (1 << 0)
#define TK_MIRROR (1 << 1)
#define TK_CLOCK_WAS_SET (1 << 2)

/* The parking clock of the fast readers while suspended, and before the first publish. */
static u64 cycles_at_suspend;
static u64 dummy_clock_read(struct clocksource *cs)
{
	(void)cs;
	return cycles_at_suspend;
}
static struct clocksource dummy_clock = { .read = dummy_clock_read };

static struct {
	seqcount_t seq;
	struct timekeeper timekeeper;
} tk_core __aligned(64) = {
	.seq = SEQCNT_ZERO(tk_core.seq),
	.timekeeper = { .tkr_mono = { .clock = &dummy_clock }, .tkr_raw = { .clock = &dummy_clock } },
};

static DEFINE_RAW_SPINLOCK(timekeeper_lock);
static struct timekeeper shadow_timekeeper;

struct tk_fast {
	seqcount_t seq;
	struct tk_read_base base[2];
};

static struct tk_fast tk_fast_mono = {
	.seq = SEQCNT_ZERO(tk_fast_mono.seq),
	.base = { { .clock = &dummy_clock }, { .clock = &dummy_clock } },
};
static struct tk_fast tk_fast_raw = {
	.seq = SEQCNT_ZERO(tk_fast_raw.seq),
	.base = { { .clock = &dummy_clock }, { .clock = &dummy_clock } },
};

int timekeeping_suspended;
bool persistent_clock_exists;
static RAW_NOTIFIER_HEAD(pvclock_gtod_chain);

static ktime_t *const offsets[TK_OFFS_MAX] = {
	&tk_core.timekeeper.offs_real,
	&tk_core.timekeeper.offs_boot,
	&tk_core.timekeeper.offs_tai,
};

/* --- counter reads --------------------------------------------------------------------------- */

/* A delta with a bit of the upper half of the mask set means the counter stepped back: 0. */
static inline u64 clocksource_delta(u64 now, u64 last, u64 mask)
{
	u64 ret = (now - last) & mask;
	return (ret & ~(mask >> 1)) ? 0 : ret;
}

static inline u64 tk_clock_read(const struct tk_read_base *tkr)
{
	struct clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

static inline u64 timekeeping_delta_to_ns(const struct tk_read_base *tkr, u64 delta)
{
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

static inline u64 timekeeping_get_ns(const struct tk_read_base *tkr)
{
	u64 delta = clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask);
	return timekeeping_delta_to_ns(tkr, delta);
}

static inline u64 timekeeping_cycles_to_ns(const struct tk_read_base *tkr, u64 cycles)
{
	return timekeeping_delta_to_ns(tkr, clocksource_delta(cycles, tkr->cycle_last, tkr->mask));
}

static inline struct timespec64 tk_xtime(const struct timekeeper *tk)
{
	struct timespec64 ts;

	ts.tv_sec = (time64_t)tk->xtime_sec;
	ts.tv_nsec = (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	return ts;
}

/* --- set-up and supporting steps ------------------------------------------------------------ */

static void tk_normalize_xtime(struct timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static void tk_set_xtime(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_xtime_add(struct timekeeper *tk, const struct timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(struct timekeeper *tk, struct timespec64 wtm)
{
	struct timespec64 tmp;

	/* offs_real must mirror wall_to_monotonic; a mismatch is a bug, but go on. */
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ktime(tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -wtm.tv_nsec);
	tk->offs_real = timespec64_to_ktime(tmp);
	tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
}

static void tk_setup_internals(struct timekeeper *tk, struct clocksource *clock)
{
	u64 interval, tmp, ntpinterval;
	struct clocksource *old_clock;

	++tk->cs_was_changed_seq;
	old_clock = tk->tkr_mono.clock;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	/* Counter cycles in one NTP interval, rounded to nearest (at least one). */
	tmp = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	ntpinterval = tmp;
	tmp += clock->mult / 2;
	tmp /= clock->mult;
	if (tmp == 0)
		tmp = 1;
	interval = tmp;
	tk->cycle_interval = interval;
	tk->xtime_interval = interval * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = interval * clock->mult;

	/* Keep the nanoseconds already accumulated under the new shift. */
	if (old_clock && old_clock != &dummy_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;

		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;
	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

static void timekeeping_forward_now(struct timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);

	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
	tk_normalize_xtime(tk);
}

/* --- publishing ------------------------------------------------------------------------------ */

static void update_fast_timekeeper(const struct tk_read_base *tkr, struct tk_fast *tkf)
{
	struct tk_read_base *base = tkf->base;

	/* Readers use copy 1 while copy 0 is rewritten, then copy 0 again. */
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base, tkr, sizeof(*base));
	raw_write_seqcount_latch(&tkf->seq);
	memcpy(base + 1, base, sizeof(*base));
}

static void tk_update_leap_state(struct timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime = ktime_sub(tk->next_leap_ktime, tk->offs_real);
}

static void tk_update_ktime_data(struct timekeeper *tk)
{
	u64 seconds;
	u32 nsec;

	seconds = (u64)(tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec);
	nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	tk->tkr_mono.base = ns_to_ktime(seconds * NSEC_PER_SEC + nsec);

	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (unsigned long)seconds;
	tk->tkr_raw.base = ns_to_ktime(tk->raw_sec * NSEC_PER_SEC);
}

static void update_pvclock_gtod(struct timekeeper *tk, bool was_set)
{
	raw_notifier_call_chain(&pvclock_gtod_chain, was_set, tk);
}

static void timekeeping_update(struct timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	update_pvclock_gtod(tk, action & TK_CLOCK_WAS_SET);
	tk->tkr_mono.base_real = (u64)(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);

	if (action & TK_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	if (action & TK_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.timekeeper, sizeof(tk_core.timekeeper));
}

int pvclock_gtod_register_notifier(struct notifier_block *nb)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_register(&pvclock_gtod_chain, nb);
	update_pvclock_gtod(tk, true);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

int pvclock_gtod_unregister_notifier(struct notifier_block *nb)
{
	unsigned long flags;
	int ret;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	ret = raw_notifier_chain_unregister(&pvclock_gtod_chain, nb);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return ret;
}

/* --- advancing ------------------------------------------------------------------------------- */

static void timekeeping_apply_adjustment(struct timekeeper *tk, s64 offset, s32 mult_adj)
{
	s64 interval = (s64)tk->cycle_interval;

	if (mult_adj == 0)
		return;
	if (mult_adj == -1) {
		interval = -interval;
		offset = -offset;
	} else if (mult_adj != 1) {
		interval *= mult_adj;
		offset *= mult_adj;
	}
	if ((mult_adj > 0) && (tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj)) {
		/* The multiplier would wrap: refuse the step. */
		WARN_ON_ONCE(1);
		return;
	}
	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	tk->tkr_mono.xtime_nsec -= (u64)offset;
}

static void timekeeping_adjust(struct timekeeper *tk, s64 offset)
{
	u32 mult;

	if (likely(tk->ntp_tick == ntp_tick_length())) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = ntp_tick_length();
		mult = (u32)(((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder) / tk->cycle_interval);
	}

	/* Catch up with NTP by one extra multiplier step while ahead of the clock. */
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	if (unlikely(tk->tkr_mono.clock->maxadj &&
		     (abs((s64)tk->tkr_mono.mult - (s64)tk->tkr_mono.clock->mult) > tk->tkr_mono.clock->maxadj))) {
		pr_warn_once("Adjusting %s more than 11%% (%ld vs %ld)\n", tk->tkr_mono.clock->name,
			     (long)tk->tkr_mono.mult, (long)tk->tkr_mono.clock->mult + tk->tkr_mono.clock->maxadj);
	}

	/* The adjustment can take xtime_nsec below zero: borrow a second, unseen by NTP. */
	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

static unsigned int accumulate_nsecs_to_secs(struct timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;

	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		int leap;

		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;

		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			struct timespec64 ts;

			tk->xtime_sec += (u64)(s64)leap;
			ts.tv_sec = leap;
			ts.tv_nsec = 0;
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts));
			tk->tai_offset -= leap;
			tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tk->tai_offset, 0));
			clock_set = TK_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

static u64 logarithmic_accumulation(struct timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	u64 snsec_per_sec;

	if (offset < interval)
		return offset;

	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;

	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

static inline int ilog2_or_minus1(u64 v)
{
	return v ? ilog2(v) : -1;
}

void timekeeping_advance(enum timekeeping_adv_mode mode)
{
	struct timekeeper *real_tk = &tk_core.timekeeper;
	struct timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;
	unsigned long flags;
	u64 offset;
	int shift, maxshift;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	if (unlikely(timekeeping_suspended))
		goto out;

	offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		goto out;

	/* Accumulate in chunks of cycle_interval << shift, largest first. */
	shift = ilog2_or_minus1(offset) - ilog2_or_minus1(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	maxshift = (64 - (ilog2_or_minus1(ntp_tick_length()) + 1)) - 1;
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
		if (offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, (s64)offset);
	clock_set |= accumulate_nsecs_to_secs(tk);

	write_seqcount_begin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	write_seqcount_end(&tk_core.seq);
out:
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	if (clock_set)
		clock_was_set_delayed();
}

void update_wall_time(void)
{
	timekeeping_advance(TK_ADV_TICK);
}

void xtime_update(unsigned long ticks)
{
	write_seqlock(&jiffies_lock);
	do_timer(ticks);
	write_sequnlock(&jiffies_lock);
	update_wall_time();
}

/* --- readers --------------------------------------------------------------------------------- */

ktime_t ktime_get(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

u32 ktime_get_resolution_ns(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u32 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		nsecs = tk->tkr_mono.mult >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return nsecs;
}

ktime_t ktime_get_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base, *offset = offsets[offs];
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = ktime_add(tk->tkr_mono.base, *offset);
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

ktime_t ktime_get_coarse_with_offset(enum tk_offsets offs)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base, *offset = offsets[offs];
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = ktime_add(tk->tkr_mono.base, *offset);
		nsecs = tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

ktime_t ktime_mono_to_any(ktime_t tmono, enum tk_offsets offs)
{
	ktime_t *offset = offsets[offs];
	unsigned int seq;
	ktime_t tconv;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		tconv = ktime_add(tmono, *offset);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return tconv;
}

ktime_t ktime_get_raw(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_raw.base;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ktime_add_ns(base, (s64)nsecs);
}

void ktime_get_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

void ktime_get_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tomono;
	unsigned int seq;
	u64 nsec;

	WARN_ON(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->xtime_sec;
		nsec = timekeeping_get_ns(&tk->tkr_mono);
		tomono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_sec += tomono.tv_sec;
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsec + (u64)tomono.tv_nsec);
}

void ktime_get_raw_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ts->tv_sec = (time64_t)tk->raw_sec;
		nsecs = timekeeping_get_ns(&tk->tkr_raw);
	} while (read_seqcount_retry(&tk_core.seq, seq));
	ts->tv_nsec = 0;
	timespec64_add_ns(ts, nsecs);
}

void ktime_get_coarse_real_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		*ts = tk_xtime(tk);
	} while (read_seqcount_retry(&tk_core.seq, seq));
}

void ktime_get_coarse_ts64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 now, mono;
	unsigned int seq;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_xtime(tk);
		mono = tk->wall_to_monotonic;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	set_normalized_timespec64(ts, now.tv_sec + mono.tv_sec, (s64)now.tv_nsec + mono.tv_nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON(timekeeping_suspended);
	return (time64_t)READ_ONCE(tk_core.timekeeper.ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	return (time64_t)READ_ONCE(tk_core.timekeeper.xtime_sec);
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)tk_core.timekeeper.xtime_sec;
}

/* Never waits: picks the latch copy the writer is not touching. */
static __always_inline u64 __ktime_get_fast_ns(struct tk_fast *tkf, bool real)
{
	struct tk_read_base *tkr;
	unsigned int seq;
	u64 now;

	do {
		seq = raw_read_seqcount(&tkf->seq);
		tkr = tkf->base + (seq & 1);
		now = real ? tkr->base_real : (u64)ktime_to_ns(tkr->base);
		now += timekeeping_delta_to_ns(tkr, clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask));
	} while (read_seqcount_retry(&tkf->seq, seq));
	return now;
}

u64 ktime_get_mono_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_mono, false);
}

u64 ktime_get_raw_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_raw, false);
}

u64 ktime_get_real_fast_ns(void)
{
	return __ktime_get_fast_ns(&tk_fast_mono, true);
}

u64 ktime_get_boot_fast_ns(void)
{
	return ktime_get_mono_fast_ns() + (u64)ktime_to_ns(READ_ONCE(tk_core.timekeeper.offs_boot));
}

void ktime_get_snapshot(struct system_time_snapshot *systime_snapshot)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base_raw, base_real;
	u64 nsec_raw, nsec_real, now;

	WARN_ON_ONCE(timekeeping_suspended);
	do {
		seq = read_seqcount_begin(&tk_core.seq);
		now = tk_clock_read(&tk->tkr_mono);
		systime_snapshot->cs_was_changed_seq = tk->cs_was_changed_seq;
		systime_snapshot->clock_was_set_seq = tk->clock_was_set_seq;
		base_real = ktime_add(tk->tkr_mono.base, tk->offs_real);
		base_raw = tk->tkr_raw.base;
		nsec_real = timekeeping_cycles_to_ns(&tk->tkr_mono, now);
		nsec_raw = timekeeping_cycles_to_ns(&tk->tkr_raw, now);
	} while (read_seqcount_retry(&tk_core.seq, seq));

	systime_snapshot->cycles = now;
	systime_snapshot->real = ktime_add_ns(base_real, (s64)nsec_real);
	systime_snapshot->raw = ktime_add_ns(base_raw, (s64)nsec_raw);
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	ktime_t base;
	u64 nsecs;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		base = tk->tkr_mono.base;
		nsecs = timekeeping_get_ns(&tk->tkr_mono);
		base = ktime_add_ns(base, (s64)nsecs);

		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		/* A pending leap insertion is already in force for the timers at its instant. */
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = ktime_sub(tk->offs_real, ktime_set(1, 0));
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return base;
}

u64 timekeeping_max_deferment(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq;
	u64 ret;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		ret = tk->tkr_mono.clock->max_idle_ns;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return ret;
}

/* The flags of the clock source timekeeping runs on, read consistently with a switch. */
static unsigned int timekeeping_clock_flags(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned int seq, flags;

	do {
		seq = read_seqcount_begin(&tk_core.seq);
		flags = tk->tkr_mono.clock->flags;
	} while (read_seqcount_retry(&tk_core.seq, seq));
	return flags;
}

/*
 * Whether the clock timekeeping reads counts by itself, so that the periodic tick can count the
 * periods that passed by it (the jiffies clock source only counts the ticks themselves).
 */
int timekeeping_clock_is_continuous(void)
{
	return (int)(timekeeping_clock_flags() & CS_CONTINUOUS);
}

int timekeeping_valid_for_hres(void)
{
	return (int)(timekeeping_clock_flags() & CS_VALID_FOR_HRES);
}

int scale64_check_overflow(u64 mult, u64 div, u64 *base)
{
	u64 tmp = *base / div, rem = *base % div;

	if (((int)sizeof(u64) * 8 - fls64(mult) < fls64(tmp)) ||
	    ((int)sizeof(u64) * 8 - fls64(mult) < fls64(rem)))
		return -EOVERFLOW;
	tmp *= mult;
	rem = (rem * mult) / div;
	*base = tmp + rem;
	return 0;
}

void getboottime64(struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	ktime_t t = ktime_sub(tk->offs_real, tk->offs_boot);

	*ts = ktime_to_timespec64(t);
}

/* --- setting the clock ------------------------------------------------------------------------ */

int do_settimeofday64(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 ts_delta, xt;
	unsigned long flags;
	int ret = 0;

	if (!timespec64_valid_settod(ts))
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	xt = tk_xtime(tk);
	ts_delta = timespec64_sub(*ts, xt);

	/* A time before the boot moment would make monotonic time run ahead of wall time. */
	if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
		ret = -EINVAL;
	} else {
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
		tk_set_xtime(tk, ts);
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return ret;
}

int timekeeping_inject_offset(const struct timespec64 *ts)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 tmp;
	unsigned long flags;
	int ret = 0;

	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	tmp = timespec64_add(tk_xtime(tk), *ts);
	if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_strict(&tmp)) {
		ret = -EINVAL;
	} else {
		tk_xtime_add(tk, ts);
		tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	clock_was_set();
	return ret;
}

/* Installs a new clock source; run with every other CPU stopped. */
static int change_clocksource(void *data)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct clocksource *newcs = (struct clocksource *)data, *old;
	unsigned long flags;

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	timekeeping_forward_now(tk);
	if (!newcs->enable || newcs->enable(newcs) == 0) {
		old = tk->tkr_mono.clock;
		tk_setup_internals(tk, newcs);
		if (old && old != &dummy_clock && old->disable)
			old->disable(old);
	}
	timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
	return 0;
}

int timekeeping_notify(struct clocksource *clock)
{
	struct timekeeper *tk = &tk_core.timekeeper;

	if (tk->tkr_mono.clock == clock)
		return 0;
	/* Every other CPU is stopped while the source changes under it. Caller may sleep. */
	(void)stop_machine(change_clocksource, clock, nullptr);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

/* --- start-up ------------------------------------------------------------------------------- */

void read_persistent_wall_and_boot_offset(struct timespec64 *wall_time, struct timespec64 *boot_offset)
{
	read_persistent_clock64(wall_time);
	*boot_offset = ns_to_timespec64((s64)sched_clock_cpu(smp_processor_id()));
}

void __init timekeeping_init(void)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	struct timespec64 wall_time, boot_offset, wall_to_mono;
	struct clocksource *clock;
	unsigned long flags;

	read_persistent_wall_and_boot_offset(&wall_time, &boot_offset);
	s64 total = timespec64_to_ns(&wall_time);
	if ((u64)wall_time.tv_sec >= (u64)KTIME_SEC_MAX)
		total = KTIME_MAX;
	if (timespec64_valid_settod(&wall_time) && total > 0) {
		persistent_clock_exists = true;
	} else if (total != 0) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = (struct timespec64){ 0, 0 };
	}

	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = (struct timespec64){ 0, 0 };

	/* Monotonic time starts at the boot offset: it counts from when the machine started. */
	wall_to_mono = timespec64_sub(boot_offset, wall_time);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);
	ntp_init();

	clock = clocksource_default_clock();
	if (clock->enable)
		(void)clock->enable(clock);
	tk_setup_internals(tk, clock);

	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, wall_to_mono);
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);
}

/* --- the NTP side of adjtimex (reads and writes the timekeeper) ----------------------------- */

static int timekeeping_validate_timex(const struct __kernel_timex *txc)
{
	if (txc->modes & ADJ_ADJTIME) {
		if (!(txc->modes & ADJ_OFFSET_SINGLESHOT & ~ADJ_ADJTIME))
			return -EINVAL;
		if (!(txc->modes & ADJ_NANO) && !adjtimex_capable())
			return -EPERM;
	} else {
		if (txc->modes && !adjtimex_capable())
			return -EPERM;
		if (txc->modes & ADJ_TICK &&
		    (txc->tick < 900000 / USER_HZ || txc->tick > 1100000 / USER_HZ))
			return -EINVAL;
	}

	if (txc->modes & ADJ_SETOFFSET) {
		if (!adjtimex_capable())
			return -EPERM;
		if (txc->time.tv_usec < 0)
			return -EINVAL;
		if (txc->modes & ADJ_NANO) {
			if (txc->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else {
			if (txc->time.tv_usec >= USEC_PER_SEC)
				return -EINVAL;
		}
	}

	/* Keep freq * PPM_SCALE inside 64 bits. */
	if ((txc->modes & ADJ_FREQUENCY) &&
	    (txc->freq < -(LLONG_MAX / PPM_SCALE) || txc->freq > LLONG_MAX / PPM_SCALE))
		return -EINVAL;
	return 0;
}

int do_adjtimex(struct __kernel_timex *txc)
{
	struct timekeeper *tk = &tk_core.timekeeper;
	unsigned long flags;
	struct timespec64 ts;
	s32 orig_tai, tai;
	int ret;

	ret = timekeeping_validate_timex(txc);
	if (ret)
		return ret;

	if (txc->modes & ADJ_SETOFFSET) {
		struct timespec64 delta;

		delta.tv_sec = txc->time.tv_sec;
		delta.tv_nsec = (long)txc->time.tv_usec;
		if (!(txc->modes & ADJ_NANO))
			delta.tv_nsec *= 1000;
		ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	ktime_get_real_ts64(&ts);

	raw_spin_lock_irqsave(&timekeeper_lock, flags);
	write_seqcount_begin(&tk_core.seq);

	orig_tai = tai = tk->tai_offset;
	ret = __do_adjtimex(txc, &ts, &tai, nullptr);

	if (tai != orig_tai) {
		tk->tai_offset = tai;
		tk->offs_tai = ktime_add(tk->offs_real, ktime_set(tai, 0));
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	}
	tk_update_leap_state(tk);

	write_seqcount_end(&tk_core.seq);
	raw_spin_unlock_irqrestore(&timekeeper_lock, flags);

	ntp_audit_adjtimex(txc);

	/* A new frequency takes effect at once, not at the next full interval. */
	if (txc->modes & (ADJ_FREQUENCY | ADJ_TICK))
		timekeeping_advance(TK_ADV_FREQ);
	if (tai != orig_tai)
		clock_was_set();
	ntp_notify_cmos_timer();
	return ret;
}

/* For the tests: the live record and the lock-free view of it. */
const struct timekeeper *timekeeper_live(void)
{
	return &tk_core.timekeeper;
}
