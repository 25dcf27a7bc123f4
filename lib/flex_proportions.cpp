/*
 * Floating proportions: the global aged total, period changes published through a sequence
 * count, and the lazy aging of each type (plain or per-CPU counter) to the current period.
 */
#include <quarn/flex_proportions.h>
#include <quarn/cpumask.h>
#include <quarn/log2.h>
#include <quarn/kernel.h>
#include <asm/irqflags.h>

namespace {
/* Per-CPU batch of a type's counter: 8 x (1 + log2(CPUs)). */
s32 prop_batch(void)
{
	return 8 * (1 + ilog2(nr_cpu_ids));
}
} // namespace

int fprop_global_init(struct fprop_global *p, gfp_t gfp)
{
	p->period = 0;
	/* Starting at 1 keeps the total from ever being 0. */
	int err = percpu_counter_init(&p->events, 1, gfp);
	if (err)
		return err;
	seqcount_init(&p->sequence);
	return 0;
}

void fprop_global_destroy(struct fprop_global *p)
{
	percpu_counter_destroy(&p->events);
}

bool fprop_new_period(struct fprop_global *p, int periods)
{
	unsigned long flags;
	local_irq_save(flags);
	s64 events = percpu_counter_sum(&p->events);
	/* Nothing counted yet: the proportions are undefined, nothing to age. */
	if (events <= 1) {
		local_irq_restore(flags);
		return false;
	}
	write_seqcount_begin(&p->sequence);
	if (periods < 64)
		events -= events >> periods;
	/* Subtract rather than set, so that events counted meanwhile stay counted. */
	percpu_counter_add(&p->events, -events);
	p->period += periods;
	write_seqcount_end(&p->sequence);
	local_irq_restore(flags);
	return true;
}

/* Plain-counter types. */

int fprop_local_init_single(struct fprop_local_single *pl)
{
	pl->events = 0;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *pl)
{
}

static void fprop_reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	/* Someone else aged it meanwhile. */
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < BITS_PER_LONG)
		pl->events >>= d;
	else
		pl->events = 0;
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	fprop_reflect_period_single(p, pl);
	pl->events++;
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_single(p, pl);
		num = pl->events;
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	/* The approximate total can lag behind the type's exact count. */
	if (den <= num)
		den = num ? num : 1;
	*denominator = den;
	*numerator = num;
}

/* Per-CPU types. */

int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp)
{
	int err = percpu_counter_init(&pl->events, 0, gfp);
	if (err)
		return err;
	pl->period = 0;
	raw_spin_lock_init(&pl->lock);
	return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl)
{
	percpu_counter_destroy(&pl->events);
}

static void fprop_reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned int period = READ_ONCE(p->period);
	if (pl->period == period)
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&pl->lock, flags);
	if (pl->period >= period) {
		raw_spin_unlock_irqrestore(&pl->lock, flags);
		return;
	}
	unsigned int d = period - pl->period;
	if (d < BITS_PER_LONG) {
		s32 batch = prop_batch();
		s64 val = percpu_counter_read(&pl->events);
		/* Small counts are dominated by the per-CPU deltas: use the exact value. */
		if (val < (s64)nr_cpu_ids * batch)
			val = percpu_counter_sum(&pl->events);
		percpu_counter_add_batch(&pl->events, -val + (val >> d), batch);
	} else {
		percpu_counter_set(&pl->events, 0);
	}
	pl->period = period;
	raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	fprop_reflect_period_percpu(p, pl);
	percpu_counter_add_batch(&pl->events, 1, prop_batch());
	percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator)
{
	unsigned int seq;
	s64 num, den;
	do {
		seq = read_seqcount_begin(&p->sequence);
		fprop_reflect_period_percpu(p, pl);
		num = percpu_counter_read_positive(&pl->events);
		den = percpu_counter_read_positive(&p->events);
	} while (read_seqcount_retry(&p->sequence, seq));
	if (den <= num)
		den = num ? num : 1;
	*denominator = den;
	*numerator = num;
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
	if (unlikely(max_frac < (int)FPROP_FRAC_BASE)) {
		unsigned long numerator, denominator;
		fprop_fraction_percpu(p, pl, &numerator, &denominator);
		if (numerator > (((u64)denominator * (u64)max_frac) >> FPROP_FRAC_SHIFT))
			return;
	}
	__fprop_inc_percpu(p, pl);
}
