/*
 * Spin locks and their scoped guards.
 *
 * The lock word is a queued spin lock: uncontended acquisition is one compare-and-exchange,
 * contention goes to the slow path (kernel/locking/qspinlock.cpp), which queues waiters on
 * per-CPU nodes so that each spins on its own cache line. Guards are [[nodiscard]] and
 * non-copyable; the interrupt mode is part of the guard's type.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <quarn/lockdep.h>

/*
 * The queued lock word: bits 0-7 locked, 8-15 pending (one waiter spinning without queueing),
 * 16-17 the tail node index and 18-31 the tail CPU + 1 (0 = no queue).
 */
typedef struct qspinlock {
	union {
		atomic_t val;
		struct {
			u8 locked;
			u8 pending;
		};
		struct {
			u16 locked_pending;
			u16 tail;
		};
	};
} arch_spinlock_t;

#define _Q_LOCKED_OFFSET       0
#define _Q_LOCKED_MASK         0x000000ffU
#define _Q_LOCKED_VAL          1U
#define _Q_PENDING_OFFSET      8
#define _Q_PENDING_MASK        0x0000ff00U
#define _Q_PENDING_VAL         (1U << _Q_PENDING_OFFSET)
#define _Q_LOCKED_PENDING_MASK (_Q_LOCKED_MASK | _Q_PENDING_MASK)
#define _Q_TAIL_IDX_OFFSET     16
#define _Q_TAIL_IDX_MASK       0x00030000U
#define _Q_TAIL_CPU_OFFSET     18
#define _Q_TAIL_CPU_MASK       0xfffc0000U
#define _Q_TAIL_MASK           (_Q_TAIL_IDX_MASK | _Q_TAIL_CPU_MASK)

/* val: the word the failed fast-path compare-and-exchange saw. */
void queued_spin_lock_slowpath(arch_spinlock_t *lock, u32 val);

typedef struct raw_spinlock {
	arch_spinlock_t raw_lock;
} raw_spinlock_t;

typedef struct spinlock {
	raw_spinlock_t rlock;
} spinlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(name) { { 0 } }
#define __SPIN_LOCK_UNLOCKED(name)     { { { 0 } } }
#define DEFINE_RAW_SPINLOCK(x)         raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x)             spinlock_t x = __SPIN_LOCK_UNLOCKED(x)

static __always_inline bool arch_spin_trylock(arch_spinlock_t *l)
{
	int val = atomic_read(&l->val);
	if (unlikely(val))
		return false;
	return likely(__atomic_compare_exchange_n(&l->val.counter, &val, (int)_Q_LOCKED_VAL, false,
						  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
}
static __always_inline void arch_spin_lock(arch_spinlock_t *l)
{
	int val = 0;
	if (likely(__atomic_compare_exchange_n(&l->val.counter, &val, (int)_Q_LOCKED_VAL, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_spin_lock_slowpath(l, (u32)val);
}
static __always_inline void arch_spin_unlock(arch_spinlock_t *l)
{
	__atomic_store_n(&l->locked, (u8)0, __ATOMIC_RELEASE);
}
/* Held, or handed over, or with waiters queued. */
static __always_inline bool arch_spin_is_locked(arch_spinlock_t *l) { return atomic_read(&l->val) != 0; }

static __always_inline void raw_spin_lock_init(raw_spinlock_t *l) { atomic_set(&l->raw_lock.val, 0); }
static __always_inline void raw_spin_lock(raw_spinlock_t *l) { arch_spin_lock(&l->raw_lock); }
static __always_inline bool raw_spin_trylock(raw_spinlock_t *l) { return arch_spin_trylock(&l->raw_lock); }
static __always_inline void raw_spin_unlock(raw_spinlock_t *l) { arch_spin_unlock(&l->raw_lock); }
static __always_inline void raw_spin_lock_irq(raw_spinlock_t *l) { local_irq_disable(); raw_spin_lock(l); }
static __always_inline void raw_spin_unlock_irq(raw_spinlock_t *l) { raw_spin_unlock(l); local_irq_enable(); }
#define raw_spin_lock_irqsave(l, flags) do { local_irq_save(flags); raw_spin_lock(l); } while (0)
#define raw_spin_unlock_irqrestore(l, flags) do { raw_spin_unlock(l); local_irq_restore(flags); } while (0)
static __always_inline bool raw_spin_is_locked(raw_spinlock_t *l) { return arch_spin_is_locked(&l->raw_lock); }

static __always_inline void spin_lock_init(spinlock_t *l) { raw_spin_lock_init(&l->rlock); }
static __always_inline void spin_lock(spinlock_t *l) { raw_spin_lock(&l->rlock); }
static __always_inline bool spin_trylock(spinlock_t *l) { return raw_spin_trylock(&l->rlock); }
static __always_inline void spin_unlock(spinlock_t *l) { raw_spin_unlock(&l->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *l) { raw_spin_lock_irq(&l->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *l) { raw_spin_unlock_irq(&l->rlock); }
#define spin_lock_irqsave(l, flags) raw_spin_lock_irqsave(&(l)->rlock, flags)
#define spin_unlock_irqrestore(l, flags) raw_spin_unlock_irqrestore(&(l)->rlock, flags)
static __always_inline bool spin_is_locked(spinlock_t *l) { return raw_spin_is_locked(&l->rlock); }

/* Scoped guards. */
template <typename Lock> class [[nodiscard]] basic_spin_guard {
public:
	explicit basic_spin_guard(Lock *l) : lock_(l) { lock_impl(l); }
	~basic_spin_guard() { unlock(); }
	basic_spin_guard(const basic_spin_guard &) = delete;
	basic_spin_guard &operator=(const basic_spin_guard &) = delete;
	void unlock()
	{
		if (lock_) {
			unlock_impl(lock_);
			lock_ = nullptr;
		}
	}
private:
	static void lock_impl(raw_spinlock_t *l) { raw_spin_lock(l); }
	static void unlock_impl(raw_spinlock_t *l) { raw_spin_unlock(l); }
	static void lock_impl(spinlock_t *l) { spin_lock(l); }
	static void unlock_impl(spinlock_t *l) { spin_unlock(l); }
	Lock *lock_;
};

template <typename Lock> class [[nodiscard]] basic_spin_irqsave_guard {
public:
	explicit basic_spin_irqsave_guard(Lock *l) : lock_(l)
	{
		local_irq_save(flags_);
		lock_impl(l);
	}
	~basic_spin_irqsave_guard() { unlock(); }
	basic_spin_irqsave_guard(const basic_spin_irqsave_guard &) = delete;
	basic_spin_irqsave_guard &operator=(const basic_spin_irqsave_guard &) = delete;
	void unlock()
	{
		if (lock_) {
			unlock_impl(lock_);
			local_irq_restore(flags_);
			lock_ = nullptr;
		}
	}
	unsigned long flags() const { return flags_; }
private:
	static void lock_impl(raw_spinlock_t *l) { raw_spin_lock(l); }
	static void unlock_impl(raw_spinlock_t *l) { raw_spin_unlock(l); }
	static void lock_impl(spinlock_t *l) { spin_lock(l); }
	static void unlock_impl(spinlock_t *l) { spin_unlock(l); }
	Lock *lock_;
	unsigned long flags_;
};

using spin_guard = basic_spin_guard<spinlock_t>;
using raw_spin_guard = basic_spin_guard<raw_spinlock_t>;
using spin_irqsave_guard = basic_spin_irqsave_guard<spinlock_t>;
using raw_spin_irqsave_guard = basic_spin_irqsave_guard<raw_spinlock_t>;
