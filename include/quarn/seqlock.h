/*
 * Sequence counts and sequence locks: writers bump the count around an update (odd while it
 * runs), readers retry while the count was odd or changed. x86 keeps loads and stores in
 * program order, so compiler barriers order the accesses.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>
#include <asm/processor.h>

typedef struct seqcount {
	unsigned int sequence;
} seqcount_t;

typedef struct seqcount_raw_spinlock {
	seqcount_t seqcount;
} seqcount_raw_spinlock_t;

#define SEQCNT_ZERO(name) { 0 }

static inline void seqcount_init(seqcount_t *s) { s->sequence = 0; }

/* Waits while a writer is active and returns the even count to check against. */
static __always_inline unsigned int read_seqcount_begin(const seqcount_t *s)
{
	unsigned int seq;

	while ((seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED)) & 1)
		cpu_relax();
	barrier();
	return seq;
}

/* The raw count, odd while a write runs (for latch readers that pick a copy by parity). */
static __always_inline unsigned int raw_read_seqcount(const seqcount_t *s)
{
	unsigned int seq = __atomic_load_n(&s->sequence, __ATOMIC_RELAXED);
	barrier();
	return seq;
}

static __always_inline bool read_seqcount_retry(const seqcount_t *s, unsigned int start)
{
	barrier();
	return __atomic_load_n(&s->sequence, __ATOMIC_RELAXED) != start;
}

static __always_inline void write_seqcount_begin(seqcount_t *s)
{
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
	barrier();
}

static __always_inline void write_seqcount_end(seqcount_t *s)
{
	barrier();
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
}

/* A latch step: bump once so readers move to the other copy. */
static __always_inline void raw_write_seqcount_latch(seqcount_t *s)
{
	barrier();
	__atomic_store_n(&s->sequence, s->sequence + 1, __ATOMIC_RELAXED);
	barrier();
}

typedef struct seqlock {
	seqcount_t seqcount;
	raw_spinlock_t lock; /* serialises writers */
} seqlock_t;

#define __SEQLOCK_UNLOCKED(name) { SEQCNT_ZERO(name), __RAW_SPIN_LOCK_UNLOCKED(name.lock) }
#define DEFINE_SEQLOCK(name) seqlock_t name = __SEQLOCK_UNLOCKED(name)

static inline void seqlock_init(seqlock_t *sl)
{
	seqcount_init(&sl->seqcount);
	raw_spin_lock_init(&sl->lock);
}
static __always_inline unsigned int read_seqbegin(const seqlock_t *sl) { return read_seqcount_begin(&sl->seqcount); }
static __always_inline bool read_seqretry(const seqlock_t *sl, unsigned int start) { return read_seqcount_retry(&sl->seqcount, start); }

static __always_inline void write_seqlock(seqlock_t *sl)
{
	raw_spin_lock(&sl->lock);
	write_seqcount_begin(&sl->seqcount);
}
static __always_inline void write_sequnlock(seqlock_t *sl)
{
	write_seqcount_end(&sl->seqcount);
	raw_spin_unlock(&sl->lock);
}
/* An exclusive reader: shuts out writers and other such readers, leaves lock-free readers be. */
static __always_inline void read_seqlock_excl(seqlock_t *sl) { raw_spin_lock(&sl->lock); }
static __always_inline void read_sequnlock_excl(seqlock_t *sl) { raw_spin_unlock(&sl->lock); }
#define write_seqlock_irqsave(sl, flags) do { raw_spin_lock_irqsave(&(sl)->lock, flags); write_seqcount_begin(&(sl)->seqcount); } while (0)
#define write_sequnlock_irqrestore(sl, flags) do { write_seqcount_end(&(sl)->seqcount); raw_spin_unlock_irqrestore(&(sl)->lock, flags); } while (0)
