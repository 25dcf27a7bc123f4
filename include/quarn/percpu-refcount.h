/*
 * Per-CPU reference counts. While the object is alive, gets and puts touch only this CPU's
 * counter; killing it (or forcing atomic mode) switches to one shared atomic count after an RCU
 * grace period, from which point reaching zero calls release. The low two bits of
 * percpu_count_ptr say which mode the reference is in.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/percpu.h>
#include <quarn/gfp.h>
#include <quarn/rcupdate.h>

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

/* Flag bits in percpu_count_ptr. */
enum {
	__PERCPU_REF_ATOMIC = 1UL << 0,		/* atomic mode: count is the value */
	__PERCPU_REF_DEAD = 1UL << 1,		/* killed */
	__PERCPU_REF_ATOMIC_DEAD = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD,
	__PERCPU_REF_FLAG_BITS = 2,
};

/* percpu_ref_init flags. */
enum {
	PERCPU_REF_INIT_ATOMIC = 1 << 0,	/* start (and stay) in atomic mode */
	PERCPU_REF_INIT_DEAD = 1 << 1,		/* start dead, count 0: percpu_ref_reinit revives */
	PERCPU_REF_ALLOW_REINIT = 1 << 2,	/* may go back to per-CPU mode after a kill */
};

/* In per-CPU mode count carries this bias, so it cannot reach zero early. */
#define PERCPU_COUNT_BIAS (1UL << 63)

struct percpu_ref {
	atomic_long_t count;
	unsigned long percpu_count_ptr;		/* per-CPU unsigned long counters | flags */
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch;	/* non-null exactly while a switch to atomic runs */
	bool force_atomic : 1;
	bool allow_reinit : 1;
	struct rcu_head rcu;
};

[[nodiscard]] int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release,
				  unsigned int flags, gfp_t gfp);
void percpu_ref_exit(struct percpu_ref *ref);
void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch);
void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref);
void percpu_ref_switch_to_percpu(struct percpu_ref *ref);
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);
void percpu_ref_resurrect(struct percpu_ref *ref);
void percpu_ref_reinit(struct percpu_ref *ref);
void percpu_ref_noop_confirm_switch(struct percpu_ref *ref);

/* Kill: drop the initial reference and switch to atomic mode; release runs at zero. */
static inline void percpu_ref_kill(struct percpu_ref *ref)
{
	percpu_ref_kill_and_confirm(ref, nullptr);
}

/* In per-CPU mode: true and this CPU's counters through *percpu_countp. */
static inline bool __ref_is_percpu(struct percpu_ref *ref, unsigned long **percpu_countp)
{
	unsigned long percpu_ptr = __atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE);
	if (unlikely(percpu_ptr & __PERCPU_REF_ATOMIC_DEAD))
		return false;
	*percpu_countp = (unsigned long *)percpu_ptr;
	return true;
}

static inline void percpu_ref_get_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, nr);
	else
		atomic_long_add(nr, &ref->count);
	rcu_read_unlock();
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
	percpu_ref_get_many(ref, 1);
}

/* Take a reference unless the count already reached zero. */
static inline bool percpu_ref_tryget_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	bool ret;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_add(*percpu_count, nr);
		ret = true;
	} else {
		s64 c = atomic_long_read(&ref->count);
		do {
			ret = c != 0;
		} while (ret && !atomic_long_try_cmpxchg(&ref->count, &c, c + (s64)nr));
	}
	rcu_read_unlock();
	return ret;
}

static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
	return percpu_ref_tryget_many(ref, 1);
}

/* Take a reference only while the object is not being killed. */
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	bool ret = false;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count)) {
		this_cpu_add(*percpu_count, 1);
		ret = true;
	} else if (!(__atomic_load_n(&ref->percpu_count_ptr, __ATOMIC_ACQUIRE) & __PERCPU_REF_DEAD)) {
		/* The count may still carry the per-CPU bias: it wraps, so add unsigned. */
		s64 c = atomic_long_read(&ref->count);
		do {
			ret = c != 0;
		} while (ret && !atomic_long_try_cmpxchg(&ref->count, &c, (s64)((u64)c + 1)));
	}
	rcu_read_unlock();
	return ret;
}

static inline void percpu_ref_put_many(struct percpu_ref *ref, unsigned long nr)
{
	unsigned long *percpu_count;
	rcu_read_lock();
	if (__ref_is_percpu(ref, &percpu_count))
		this_cpu_add(*percpu_count, -(long)nr);
	else if (unlikely(__atomic_sub_fetch(&ref->count.counter, (s64)nr, __ATOMIC_RELEASE) == 0))
		ref->release(ref);
	rcu_read_unlock();
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
	percpu_ref_put_many(ref, 1);
}

static inline bool percpu_ref_is_dying(struct percpu_ref *ref)
{
	return READ_ONCE(ref->percpu_count_ptr) & __PERCPU_REF_DEAD;
}

/* True when the count is exactly zero (only meaningful in atomic mode). */
static inline bool percpu_ref_is_zero(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	if (__ref_is_percpu(ref, &percpu_count))
		return false;
	return !atomic_long_read(&ref->count);
}
