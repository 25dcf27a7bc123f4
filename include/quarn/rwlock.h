/*
 * Read-write spin locks: queued read-write locks whose waiters line up in a queued spin lock.
 * Readers share the lock; a writer holds it alone. Task-context readers and writers are
 * served in arrival order; a reader in interrupt context passes a writer that only waits.
 */
#pragma once
#include <quarn/spinlock.h>

/*
 * cnts: bits 0-7 0xff while a writer holds the lock, bit 8 a writer waits, bits 9-31 the
 * number of readers in units of 0x200.
 */
typedef struct qrwlock {
	union {
		atomic_t cnts;
		struct {
			u8 wlocked;
			u8 __lstate[3];
		};
	};
	arch_spinlock_t wait_lock;
} arch_rwlock_t;

typedef struct {
	arch_rwlock_t raw_lock;
} rwlock_t;

#define _QW_WAITING 0x100
#define _QW_LOCKED  0x0ff
#define _QW_WMASK   0x1ff
#define _QR_SHIFT   9
#define _QR_BIAS    (1 << _QR_SHIFT)

#define __RW_LOCK_UNLOCKED(name) { { { { 0 } }, { { { 0 } } } } }
#define DEFINE_RWLOCK(x)         rwlock_t x = __RW_LOCK_UNLOCKED(x)

void queued_read_lock_slowpath(arch_rwlock_t *lock);
void queued_write_lock_slowpath(arch_rwlock_t *lock);

static __always_inline bool arch_read_trylock(arch_rwlock_t *lock)
{
	int cnts = atomic_read(&lock->cnts);
	if (likely(!(cnts & _QW_WMASK))) {
		cnts = __atomic_add_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);
		if (likely(!(cnts & _QW_WMASK)))
			return true;
		__atomic_sub_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELAXED);
	}
	return false;
}
static __always_inline bool arch_write_trylock(arch_rwlock_t *lock)
{
	int cnts = atomic_read(&lock->cnts);
	if (unlikely(cnts))
		return false;
	return likely(__atomic_compare_exchange_n(&lock->cnts.counter, &cnts, _QW_LOCKED, false,
						  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED));
}
static __always_inline void arch_read_lock(arch_rwlock_t *lock)
{
	int cnts = __atomic_add_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_ACQUIRE);
	if (likely(!(cnts & _QW_WMASK)))
		return;
	queued_read_lock_slowpath(lock);
}
static __always_inline void arch_write_lock(arch_rwlock_t *lock)
{
	int cnts = 0;
	if (likely(__atomic_compare_exchange_n(&lock->cnts.counter, &cnts, _QW_LOCKED, false,
					       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)))
		return;
	queued_write_lock_slowpath(lock);
}
static __always_inline void arch_read_unlock(arch_rwlock_t *lock)
{
	__atomic_sub_fetch(&lock->cnts.counter, _QR_BIAS, __ATOMIC_RELEASE);
}
static __always_inline void arch_write_unlock(arch_rwlock_t *lock)
{
	__atomic_store_n(&lock->wlocked, (u8)0, __ATOMIC_RELEASE);
}

static __always_inline void rwlock_init(rwlock_t *l)
{
	atomic_set(&l->raw_lock.cnts, 0);
	atomic_set(&l->raw_lock.wait_lock.val, 0);
}
static __always_inline void read_lock(rwlock_t *l) { arch_read_lock(&l->raw_lock); }
static __always_inline void read_unlock(rwlock_t *l) { arch_read_unlock(&l->raw_lock); }
static __always_inline bool read_trylock(rwlock_t *l) { return arch_read_trylock(&l->raw_lock); }
static __always_inline void write_lock(rwlock_t *l) { arch_write_lock(&l->raw_lock); }
static __always_inline void write_unlock(rwlock_t *l) { arch_write_unlock(&l->raw_lock); }
static __always_inline bool write_trylock(rwlock_t *l) { return arch_write_trylock(&l->raw_lock); }
static __always_inline void read_lock_irq(rwlock_t *l) { local_irq_disable(); read_lock(l); }
static __always_inline void read_unlock_irq(rwlock_t *l) { read_unlock(l); local_irq_enable(); }
static __always_inline void write_lock_irq(rwlock_t *l) { local_irq_disable(); write_lock(l); }
static __always_inline void write_unlock_irq(rwlock_t *l) { write_unlock(l); local_irq_enable(); }
#define read_lock_irqsave(l, flags)       do { local_irq_save(flags); read_lock(l); } while (0)
#define read_unlock_irqrestore(l, flags)  do { read_unlock(l); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(l, flags)      do { local_irq_save(flags); write_lock(l); } while (0)
#define write_unlock_irqrestore(l, flags) do { write_unlock(l); local_irq_restore(flags); } while (0)

/* Scoped guards: shared (read) or exclusive (write), with or without interrupts off. */
enum class rw_mode { read, write };

template <rw_mode Mode> class [[nodiscard]] basic_rw_guard {
public:
	explicit basic_rw_guard(rwlock_t *l) : lock_(l)
	{
		if constexpr (Mode == rw_mode::read)
			read_lock(l);
		else
			write_lock(l);
	}
	~basic_rw_guard() { unlock(); }
	basic_rw_guard(const basic_rw_guard &) = delete;
	basic_rw_guard &operator=(const basic_rw_guard &) = delete;
	void unlock()
	{
		if (!lock_)
			return;
		if constexpr (Mode == rw_mode::read)
			read_unlock(lock_);
		else
			write_unlock(lock_);
		lock_ = nullptr;
	}
private:
	rwlock_t *lock_;
};

template <rw_mode Mode> class [[nodiscard]] basic_rw_irqsave_guard {
public:
	explicit basic_rw_irqsave_guard(rwlock_t *l) : lock_(l)
	{
		local_irq_save(flags_);
		if constexpr (Mode == rw_mode::read)
			read_lock(l);
		else
			write_lock(l);
	}
	~basic_rw_irqsave_guard() { unlock(); }
	basic_rw_irqsave_guard(const basic_rw_irqsave_guard &) = delete;
	basic_rw_irqsave_guard &operator=(const basic_rw_irqsave_guard &) = delete;
	void unlock()
	{
		if (!lock_)
			return;
		if constexpr (Mode == rw_mode::read)
			read_unlock(lock_);
		else
			write_unlock(lock_);
		local_irq_restore(flags_);
		lock_ = nullptr;
	}
	unsigned long flags() const { return flags_; }
private:
	rwlock_t *lock_;
	unsigned long flags_;
};

using read_guard = basic_rw_guard<rw_mode::read>;
using write_guard = basic_rw_guard<rw_mode::write>;
using read_irqsave_guard = basic_rw_irqsave_guard<rw_mode::read>;
using write_irqsave_guard = basic_rw_irqsave_guard<rw_mode::write>;
