/*
 * The paravirtual queued spin lock: under a hypervisor that can halt and wake virtual CPUs,
 * queued waiters spin for a bounded time and then halt (`wait`); whoever hands the lock on, or
 * releases it, kicks them (`kick`). A halted queue head publishes itself in a hash table keyed
 * by the lock address, so that the releaser, who only knows the lock, can find whom to kick.
 * A hypervisor's guest set-up installs these after __pv_init_lock_hash().
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/panic.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/spinlock.h>
#include <asm/processor.h>
#include <asm/paravirt_types.h>
#include "mcs_spinlock.h"
#include "qspinlock_paravirt.h"

/* Locked-byte value: held, and a halted waiter hashed the lock (the release must kick it). */
static constexpr u8 _Q_SLOW_VAL = 3;

/* Rounds of spinning before a waiter halts; the predecessor is looked at every 256 rounds. */
static constexpr int SPIN_THRESHOLD = 1 << 15;
static constexpr int PV_PREV_CHECK_MASK = 0xff;

static_assert(sizeof(struct pv_node) <= sizeof(struct qnode), "a pv node lives in a queue node");

/* Four entries make one 64-byte cache line; a one-page table is the minimum. */
static constexpr unsigned int PV_HE_PER_LINE = 64 / sizeof(struct pv_hash_entry);
static constexpr unsigned int PV_HE_MIN = PAGE_SIZE / sizeof(struct pv_hash_entry);

struct pv_hash_entry *pv_lock_hash;
unsigned int pv_lock_hash_bits;

void __pv_init_lock_hash(void)
{
	unsigned long pv_hash_size = ALIGN(4 * num_possible_cpus(), PV_HE_PER_LINE);
	if (pv_hash_size < PV_HE_MIN)
		pv_hash_size = PV_HE_MIN;

	/* At boot from memblock; a late caller gets ordinary pages. */
	int flags = HASH_ZERO | (slab_is_available() ? 0 : HASH_EARLY);
	pv_lock_hash = (struct pv_hash_entry *)alloc_large_system_hash(
		"PV qspinlock", sizeof(struct pv_hash_entry), pv_hash_size, 0, flags, &pv_lock_hash_bits, nullptr,
		pv_hash_size, pv_hash_size);
}

static inline u32 pv_hash_start(struct qspinlock *lock)
{
	u64 h = ((u64)(unsigned long)lock * 0x61c8864680b583ebULL) >> (64 - pv_lock_hash_bits);
	return (u32)h & ~(PV_HE_PER_LINE - 1); /* start of a cache line */
}

/* Every entry once, starting at the lock's cache line. */
#define for_each_hash_entry(he, offset, hash)                                                          \
	for (offset = 0, he = &pv_lock_hash[hash]; offset < (1U << pv_lock_hash_bits);                      \
	     offset++, he = &pv_lock_hash[(hash + offset) & ((1U << pv_lock_hash_bits) - 1)])

struct pv_hash_entry *pv_hash(struct qspinlock *lock, struct pv_node *node)
{
	u32 hash = pv_hash_start(lock), offset;
	struct pv_hash_entry *he;

	for_each_hash_entry(he, offset, hash) {
		struct qspinlock *expected = nullptr;
		if (__atomic_compare_exchange_n(&he->lock, &expected, lock, false, __ATOMIC_SEQ_CST,
						__ATOMIC_RELAXED)) {
			WRITE_ONCE(he->node, node);
			return he;
		}
	}
	/* Four entries per CPU and at most four queued nodes per CPU: a free one always exists. */
	BUG();
}

static struct pv_node *pv_unhash(struct qspinlock *lock)
{
	u32 hash = pv_hash_start(lock), offset;
	struct pv_hash_entry *he;

	for_each_hash_entry(he, offset, hash) {
		if (READ_ONCE(he->lock) == lock) {
			struct pv_node *node = READ_ONCE(he->node);
			WRITE_ONCE(he->lock, nullptr);
			return node;
		}
	}
	/* A lock marked as hashed that isn't: the lock or the table is corrupt. */
	BUG();
}

static inline void pv_wait(u8 *ptr, u8 val)
{
	if (pv_ops.lock.wait)
		pv_ops.lock.wait(ptr, val);
	else
		cpu_relax();
}

static inline void pv_kick(int cpu)
{
	if (pv_ops.lock.kick)
		pv_ops.lock.kick(cpu);
}

static inline u32 lock_word(struct qspinlock *lock)
{
	return (u32)__atomic_load_n(&lock->val.counter, __ATOMIC_ACQUIRE);
}

static inline u8 cmpxchg_u8(u8 *p, u8 old, u8 n)
{
	__atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
	return old;
}

static inline u32 pv_encode_tail(int cpu, int idx)
{
	return ((u32)(cpu + 1) << _Q_TAIL_CPU_OFFSET) | ((u32)idx << _Q_TAIL_IDX_OFFSET);
}

static inline struct mcs_spinlock *pv_decode_tail(u32 tail)
{
	int cpu = (int)(tail >> _Q_TAIL_CPU_OFFSET) - 1;
	int idx = (int)((tail & _Q_TAIL_IDX_MASK) >> _Q_TAIL_IDX_OFFSET);
	return &per_cpu_ptr(&qnodes[0], cpu)[idx].mcs;
}

/* Take a free lock ahead of the queue, but only while nobody is pending. */
static bool pv_hybrid_queued_unfair_trylock(struct qspinlock *lock)
{
	for (;;) {
		u32 val = lock_word(lock);
		if (!(val & _Q_LOCKED_PENDING_MASK) && cmpxchg_u8(&lock->locked, 0, _Q_LOCKED_VAL) == 0)
			return true;
		if (!(val & _Q_TAIL_MASK) || (val & _Q_PENDING_MASK))
			return false;
		cpu_relax();
	}
}

/* A halted predecessor will not hand over soon: halt right away too. */
static inline bool pv_wait_early(struct pv_node *prev, int loop)
{
	if ((loop & PV_PREV_CHECK_MASK) != 0)
		return false;
	return READ_ONCE(prev->state) != vcpu_running;
}

/* Wait for the queue-head hand-over from `prev`, halting when it takes long. */
static void pv_wait_node(struct mcs_spinlock *node, struct mcs_spinlock *prev)
{
	struct pv_node *pn = (struct pv_node *)node, *pp = (struct pv_node *)prev;

	for (;;) {
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			if (__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
				return;
			if (pv_wait_early(pp, loop))
				break;
			cpu_relax();
		}
		__atomic_exchange_n(&pn->state, (u8)vcpu_halted, __ATOMIC_SEQ_CST);
		if (!__atomic_load_n(&node->locked, __ATOMIC_ACQUIRE))
			pv_wait(&pn->state, vcpu_halted);
		/* A kick may have made it hashed: then it stays so for the head's wait. */
		cmpxchg_u8(&pn->state, vcpu_halted, vcpu_running);
	}
}

/* Hand-over to a halted successor: make our release kick it. We hold the lock. */
static void pv_kick_node(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;

	if (cmpxchg_u8(&pn->state, vcpu_halted, vcpu_hashed) != vcpu_halted)
		return;
	WRITE_ONCE(lock->locked, _Q_SLOW_VAL);
	(void)pv_hash(lock, pn);
}

/* Queue head: spin with pending set (no stealing meanwhile), else hash ourselves and halt. */
static u32 pv_wait_head_or_lock(struct qspinlock *lock, struct mcs_spinlock *node)
{
	struct pv_node *pn = (struct pv_node *)node;
	/* Already hashed for us by the CPU that passed the head on. */
	bool hashed = READ_ONCE(pn->state) == vcpu_hashed;

	for (;;) {
		WRITE_ONCE(pn->state, vcpu_running);
		__atomic_store_n(&lock->pending, (u8)1, __ATOMIC_RELAXED);
		for (int loop = SPIN_THRESHOLD; loop; loop--) {
			u16 expected = _Q_PENDING_VAL;
			if (!READ_ONCE(lock->locked) &&
			    __atomic_compare_exchange_n(&lock->locked_pending, &expected, (u16)_Q_LOCKED_VAL, false,
							__ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
				goto gotlock;
			cpu_relax();
		}
		__atomic_store_n(&lock->pending, (u8)0, __ATOMIC_RELAXED);

		if (!hashed) {
			/* The entry is written before the byte says 3, so a releaser that sees 3 finds it. */
			struct pv_hash_entry *he = pv_hash(lock, pn);
			hashed = true;
			if (__atomic_exchange_n(&lock->locked, _Q_SLOW_VAL, __ATOMIC_SEQ_CST) == 0) {
				/* It came free meanwhile: it is ours. */
				WRITE_ONCE(lock->locked, _Q_LOCKED_VAL);
				WRITE_ONCE(he->lock, nullptr);
				goto gotlock;
			}
		}
		WRITE_ONCE(pn->state, vcpu_hashed);
		pv_wait(&lock->locked, _Q_SLOW_VAL);
	}
gotlock:
	return lock_word(lock) | _Q_LOCKED_VAL;
}

void __pv_queued_spin_lock_slowpath(struct qspinlock *lock, u32 val)
{
	struct mcs_spinlock *node = this_cpu_ptr(&qnodes[0].mcs);
	struct mcs_spinlock *next = nullptr;
	int idx = node->count++;
	u32 tail = pv_encode_tail(smp_processor_id(), idx);

	if (unlikely(idx >= MAX_NODES)) {
		while (!pv_hybrid_queued_unfair_trylock(lock))
			cpu_relax();
		goto release;
	}

	node = &this_cpu_ptr(&qnodes[0])[idx].mcs;
	barrier();
	node->locked = 0;
	node->next = nullptr;
	((struct pv_node *)node)->cpu = smp_processor_id();
	((struct pv_node *)node)->state = vcpu_running;

	if (pv_hybrid_queued_unfair_trylock(lock))
		goto release;

	{
		u32 old = (u32)__atomic_exchange_n(&lock->tail, (u16)(tail >> _Q_TAIL_IDX_OFFSET), __ATOMIC_RELEASE)
			  << _Q_TAIL_IDX_OFFSET;
		if (old & _Q_TAIL_MASK) {
			struct mcs_spinlock *prev = pv_decode_tail(old);
			__atomic_store_n(&prev->next, node, __ATOMIC_RELEASE);
			pv_wait_node(node, prev);
			next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE);
		}
	}

	/* We are the head and, from here on, the owner. */
	val = pv_wait_head_or_lock(lock, node);

	/* Last in the queue: clear the tail, keeping the lock (and a 3, if hashed meanwhile). */
	if ((val & _Q_TAIL_MASK) == tail) {
		int expected = (int)val;
		int newval = (int)(val & _Q_LOCKED_MASK);
		if (__atomic_compare_exchange_n(&lock->val.counter, &expected, newval, false, __ATOMIC_RELAXED,
						__ATOMIC_RELAXED))
			goto release;
	}

	/* Others queued behind: make the successor the head, and have it kicked if it halted. */
	if (!next)
		while (!(next = __atomic_load_n(&node->next, __ATOMIC_ACQUIRE)))
			cpu_relax();
	__atomic_store_n(&next->locked, 1, __ATOMIC_RELEASE);
	pv_kick_node(lock, next);

release:
	this_cpu_ptr(&qnodes[0].mcs)->count--;
}

extern "C" void __pv_queued_spin_unlock_slowpath(struct qspinlock *lock, u8 locked)
{
	if (unlikely(locked != _Q_SLOW_VAL)) {
		/* Not ours to fix: leave the word as it is and say so. */
		WARN(!debug_locks_silent, "pvqspinlock: lock 0x%lx has corrupted value 0x%x!\n", (unsigned long)lock,
		     (unsigned int)atomic_read(&lock->val));
		return;
	}
	struct pv_node *node = pv_unhash(lock);
	__atomic_store_n(&lock->locked, (u8)0, __ATOMIC_RELEASE);
	pv_kick(node->cpu);
}

extern "C" void __pv_queued_spin_unlock(struct qspinlock *lock)
{
	u8 locked = cmpxchg_u8(&lock->locked, _Q_LOCKED_VAL, 0);
	if (likely(locked == _Q_LOCKED_VAL))
		return;
	__pv_queued_spin_unlock_slowpath(lock, locked);
}

/*
 * The release as installed in pv_ops: callers expect every register but %rax preserved, so
 * the wrapper saves the ones the C code may clobber.
 */
asm(".pushsection .text, \"ax\"\n"
    ".globl __raw_callee_save___pv_queued_spin_unlock\n"
    ".type __raw_callee_save___pv_queued_spin_unlock, @function\n"
    "__raw_callee_save___pv_queued_spin_unlock:\n"
    "	push %rbp\n"
    "	mov %rsp, %rbp\n"
    "	push %rcx\n"
    "	push %rdx\n"
    "	push %rsi\n"
    "	push %rdi\n"
    "	push %r8\n"
    "	push %r9\n"
    "	push %r10\n"
    "	push %r11\n"
    "	call __pv_queued_spin_unlock\n"
    "	pop %r11\n"
    "	pop %r10\n"
    "	pop %r9\n"
    "	pop %r8\n"
    "	pop %rdi\n"
    "	pop %rsi\n"
    "	pop %rdx\n"
    "	pop %rcx\n"
    "	pop %rbp\n"
    "	ret\n"
    ".size __raw_callee_save___pv_queued_spin_unlock, .-__raw_callee_save___pv_queued_spin_unlock\n"
    ".popsection\n");
