/*
 * The queued spin lock's slow path. A single contender spins on the pending bit; further
 * contenders queue on per-CPU MCS nodes, each spinning on its own node, and only the queue
 * head watches the lock word. Under a hypervisor (until the paravirtual lock takes over) the
 * slow path is a plain test-and-set lock: a queue of preempted virtual CPUs would stall.
 */
#include <quarn/kernel.h>
#include <quarn/spinlock.h>
#include <quarn/percpu.h>
#include <asm/processor.h>
#include <asm/paravirt_types.h>
#include "mcs_spinlock.h"

static constexpr int _Q_PENDING_LOOPS = 512;

DEFINE_PER_CPU(struct qnode[MAX_NODES], qnodes) __aligned(64);

/*
 * On while the kernel may run as a guest; switched off at boot when the boot CPU does not
 * report a hypervisor (native_pv_lock_init).
 */
bool virt_spin_lock_key = true;

void native_pv_lock_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_HYPERVISOR))
		WRITE_ONCE(virt_spin_lock_key, false);
}

static constexpr u32 encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static struct mcs_spinlock *decode_tail(u32 tail)
{
	int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (int)((tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET);
	return &per_cpu_ptr(&qnodes[0], cpu)[idx].mcs;
}

static __always_inline u32 lock_word(arch_spinlock_t *lock)
{
	return (u32)__atomic_load_n(&lock->val.counter, __ATOMIC_RELAXED);
}

static __always_inline bool lock_cmpxchg(arch_spinlock_t *lock, u32 *old, u32 newval, int order)
{
	int o = (int)*old;
	bool ok = __atomic_compare_exchange_n(&lock->val.counter, &o, (int)newval, false, order, __ATOMIC_RELAXED);
	*old = (u32)o;
	return ok;
}

static __always_inline bool queued_spin_trylock(arch_spinlock_t *lock)
{
	u32 val = lock_word(lock);
	return !val && lock_cmpxchg(lock, &val, _Q_LOCKED_VAL, __ATOMIC_ACQUIRE);
}

static bool virt_spin_lock(arch_spinlock_t *lock)
{
	if (!READ_ONCE(virt_spin_lock_key))
		return false;
	for (;;) {
		while (lock_word(lock))
			cpu_relax();
		if (queued_spin_trylock(lock))
			return true;
	}
}

void native_queued_spin_lock_slowpath(arch_spinlock_t *lock, u32 val)
{
	if (virt_spin_lock(lock))
		return;

	/* Pending only: a hand-over to the pending waiter is under way, give it a moment. */
	if (val == _Q_PENDING_VAL) {
		for (int cnt = _Q_PENDING_LOOPS; cnt > 0; cnt--) {
			val = lock_word(lock);
			if (val != _Q_PENDING_VAL)
				break;
			cpu_relax();
		}
	}

	/* Someone is pending or queued already: join the queue. */
	if (val & ~_Q_LOCKED_MASK)
		goto queue;

	/* Become the pending waiter. */
	val = (u32)__atomic_fetch_or(&lock->val.counter, (int)_Q_PENDING_VAL, __ATOMIC_ACQUIRE);
	if (unlikely(val & ~_Q_LOCKED_MASK)) {
		/* Lost the race to another waiter: undo our pending bit unless it was not ours. */
		if (!(val & _Q_PENDING_MASK))
			__atomic_store_n(&lock->pending, (u8)0, __ATOMIC_RELAXED);
		goto queue;
	}
	if (val & _Q_LOCKED_MASK)
		while (__atomic_load_n(&lock->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
	/* Take the lock and drop pending in one store. */
	__atomic_store_n(&lock->locked_pending, (u16)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
	return;

queue: {
	struct mcs_spinlock *node = this_cpu_ptr(&qnodes[0].mcs);
	int idx = node->count++;
	u32 tail = encode_tail(smp_processor_id(), idx);
	struct mcs_spinlock *next = nullptr;

	/* A fifth nesting level has no node left: spin on the word itself. */
	if (unlikely(idx >= MAX_NODES)) {
		while (!queued_spin_trylock(lock))
			cpu_relax();
		goto release;
	}

	node = &this_cpu_ptr(&qnodes[0])[idx].mcs;
	barrier();
	node->locked = 0;
	node->next = nullptr;

	/* The lock may have come free while the node was prepared. */
	if (queued_spin_trylock(lock))
		goto release;

	/* Publish the node (initialised before it is visible) as the new tail. */
	u32 old = (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_IDX_OFFSET), __ATOMIC_RELEASE)
		  << _Q_TAIL_IDX_OFFSET;
	if (old & _Q_TAIL_MASK) {
		struct mcs_spinlock *prev = decode_tail(old);
		__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
		while (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			cpu_relax();
		next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
	}

	/* Queue head: wait for the owner and the pending waiter to go. */
	while ((val = (u32)__atomic_load_n(&lock->val.counter, __ATOMIC_ACQUIRE)) & _Q_LOCKED_PENDING_MASK)
		cpu_relax();

	/* Last in the queue: take the lock and clear the tail in one step. */
	if ((val & _Q_TAIL_MASK) == tail) {
		if (lock_cmpxchg(lock, &val, _Q_LOCKED_VAL, __ATOMIC_RELAXED))
			goto release;
	}

	/* Others queued behind: take the lock, then make the successor the head. */
	__atomic_store_n(&lock->locked, (u8)_Q_LOCKED_VAL, __ATOMIC_RELAXED);
	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
}

release:
	this_cpu_ptr(&qnodes[0].mcs)->count--;
}

/*
 * Through the lock operations: the native queue by default, the paravirtual lock's slow path
 * once a hypervisor's lock set-up installs it. One indirect jump with the caller's arguments
 * untouched: no frame of its own, so the native path costs a single extra instruction.
 */
__attribute__((naked)) void queued_spin_lock_slowpath(arch_spinlock_t *lock, u32 val)
{
	asm volatile("jmp *%c0" : : "i"(&pv_ops.lock.queued_spin_lock_slowpath));
}
