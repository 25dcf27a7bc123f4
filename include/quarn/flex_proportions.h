/*
 * Floating proportions with flexible aging periods: for each event type, the fraction of all
 * recent events it caused. The user declares period boundaries; at each one old events count
 * half. Types are aged lazily, the next time they are touched.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu_counter.h>
#include <quarn/seqlock.h>
#include <quarn/spinlock.h>

/* Fractions are in units of 1 / FPROP_FRAC_BASE. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1UL << FPROP_FRAC_SHIFT)

struct fprop_global {
	struct percpu_counter events;	/* events of the current aged total; starts at 1 */
	unsigned int period;		/* periods declared so far */
	seqcount_t sequence;		/* readers retry across a period change */
};

[[nodiscard]] int fprop_global_init(struct fprop_global *p, gfp_t gfp);
void fprop_global_destroy(struct fprop_global *p);
/* Declare periods new periods; callers never run this concurrently. False: nothing to age. */
bool fprop_new_period(struct fprop_global *p, int periods);

/* A type counted with a plain counter. */
struct fprop_local_single {
	unsigned long events;
	unsigned int period;	/* the global period events was last aged to */
	raw_spinlock_t lock;	/* guards aging */
};

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl,
			   unsigned long *numerator, unsigned long *denominator);

static inline void fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__fprop_inc_single(p, pl);
	local_irq_restore(flags);
}

/* A busy type counted per CPU. */
struct fprop_local_percpu {
	struct percpu_counter events;
	unsigned int period;
	raw_spinlock_t lock;
};

[[nodiscard]] int fprop_local_init_percpu(struct fprop_local_percpu *pl, gfp_t gfp);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
/* Count the event only while the type's fraction is at most max_frac / FPROP_FRAC_BASE. */
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl,
			   unsigned long *numerator, unsigned long *denominator);

static inline void fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
	unsigned long flags;
	local_irq_save(flags);
	__fprop_inc_percpu(p, pl);
	local_irq_restore(flags);
}
