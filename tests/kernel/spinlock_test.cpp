/*
 * Spin locks and read-write locks on one CPU: the fast paths, the guards, and the slow-path
 * roads that one CPU can drive (pending hand-over, quick queue exit, the fifth nesting level,
 * the test-and-set fallback under a hypervisor).
 */
#include <quarn/ktest.h>
#include <quarn/spinlock.h>
#include <quarn/rwlock.h>
#include "../../kernel/locking/mcs_spinlock.h"

static u32 word(spinlock_t *l) { return (u32)atomic_read(&l->rlock.raw_lock.val); }
static u32 word(raw_spinlock_t *l) { return (u32)atomic_read(&l->raw_lock.val); }

static void spin_lock_unlock_trylock(struct ktest *t)
{
	DEFINE_SPINLOCK(l);
	KEXPECT_FALSE(t, spin_is_locked(&l));
	spin_lock(&l);
	KEXPECT_TRUE(t, spin_is_locked(&l));
	KEXPECT_EQ(t, word(&l), _Q_LOCKED_VAL);
	KEXPECT_FALSE(t, spin_trylock(&l));
	spin_unlock(&l);
	KEXPECT_EQ(t, word(&l), 0u);
	KEXPECT_TRUE(t, spin_trylock(&l));
	KEXPECT_FALSE(t, spin_trylock(&l));
	spin_unlock(&l);

	/* Any waiter state makes trylock fail: it never jumps a queue. */
	atomic_set(&l.rlock.raw_lock.val, (int)_Q_PENDING_VAL);
	KEXPECT_FALSE(t, spin_trylock(&l));
	KEXPECT_TRUE(t, spin_is_locked(&l));
	spin_lock_init(&l);
	KEXPECT_EQ(t, word(&l), 0u);
}

static void spin_guards_restore_flags(struct ktest *t)
{
	DEFINE_SPINLOCK(l);
	DEFINE_RAW_SPINLOCK(r);
	KASSERT_FALSE(t, irqs_disabled());
	{
		spin_irqsave_guard g(&l);
		KEXPECT_TRUE(t, irqs_disabled());
		KEXPECT_TRUE(t, spin_is_locked(&l));
		KEXPECT_FALSE(t, irqs_disabled_flags(g.flags()));
		{
			raw_spin_irqsave_guard inner(&r);
			KEXPECT_TRUE(t, irqs_disabled_flags(inner.flags()));
		}
		/* The inner guard restored "disabled", not "enabled". */
		KEXPECT_TRUE(t, irqs_disabled());
		KEXPECT_FALSE(t, raw_spin_is_locked(&r));
	}
	KEXPECT_FALSE(t, irqs_disabled());
	KEXPECT_FALSE(t, spin_is_locked(&l));

	{
		spin_guard g(&l);
		KEXPECT_TRUE(t, spin_is_locked(&l));
		g.unlock();
		KEXPECT_FALSE(t, spin_is_locked(&l));
		g.unlock(); /* a second unlock is a no-op */
	}
	KEXPECT_FALSE(t, spin_is_locked(&l));

	unsigned long flags;
	spin_lock_irqsave(&l, flags);
	KEXPECT_TRUE(t, irqs_disabled());
	spin_unlock_irqrestore(&l, flags);
	KEXPECT_FALSE(t, irqs_disabled());
}

/* The slow path with the queued road selected (as on bare metal). */
struct native_slowpath {
	bool saved = virt_spin_lock_key;
	native_slowpath() { virt_spin_lock_key = false; }
	~native_slowpath() { virt_spin_lock_key = saved; }
};

static int nodes_in_use(void) { return this_cpu_ptr(&qnodes[0])->mcs.count; }

/* The holder let go while we were told "pending only": take it through the pending bit. */
static void slowpath_pending_handover(struct ktest *t)
{
	native_slowpath native;
	DEFINE_RAW_SPINLOCK(l);
	queued_spin_lock_slowpath(&l.raw_lock, _Q_PENDING_VAL);
	KEXPECT_EQ(t, word(&l), _Q_LOCKED_VAL);
	KEXPECT_EQ(t, nodes_in_use(), 0);
	raw_spin_unlock(&l);
	KEXPECT_EQ(t, word(&l), 0u);
}

/* A queue seen at the fast path that has drained meanwhile: the node is taken and given back. */
static void slowpath_queue_drained(struct ktest *t)
{
	native_slowpath native;
	DEFINE_RAW_SPINLOCK(l);
	u32 other_tail = (2u << _Q_TAIL_CPU_OFFSET) | (1u << _Q_TAIL_IDX_OFFSET);
	queued_spin_lock_slowpath(&l.raw_lock, other_tail | _Q_LOCKED_VAL);
	KEXPECT_EQ(t, word(&l), _Q_LOCKED_VAL);
	KEXPECT_EQ(t, nodes_in_use(), 0);
	raw_spin_unlock(&l);
}

/* All four nodes of this CPU busy (four nested contexts): spin on the word instead. */
static void slowpath_fifth_nesting(struct ktest *t)
{
	native_slowpath native;
	DEFINE_RAW_SPINLOCK(l);
	struct mcs_spinlock *node0 = &this_cpu_ptr(&qnodes[0])->mcs;
	unsigned long flags;
	local_irq_save(flags);
	int saved = node0->count;
	node0->count = MAX_NODES;
	queued_spin_lock_slowpath(&l.raw_lock, _Q_LOCKED_VAL | _Q_PENDING_VAL | (1u << _Q_TAIL_CPU_OFFSET));
	int after = node0->count;
	node0->count = saved;
	local_irq_restore(flags);
	KEXPECT_EQ(t, word(&l), _Q_LOCKED_VAL);
	KEXPECT_EQ(t, after, MAX_NODES);
	raw_spin_unlock(&l);
}

/* Under a hypervisor the slow path is a test-and-set lock that never queues. */
static void slowpath_virt_test_and_set(struct ktest *t)
{
	bool saved = virt_spin_lock_key;
	virt_spin_lock_key = true;
	DEFINE_RAW_SPINLOCK(l);
	queued_spin_lock_slowpath(&l.raw_lock, _Q_LOCKED_VAL);
	virt_spin_lock_key = saved;
	KEXPECT_EQ(t, word(&l), _Q_LOCKED_VAL);
	KEXPECT_EQ(t, nodes_in_use(), 0);
	raw_spin_unlock(&l);
}

static u32 cnts(rwlock_t *l) { return (u32)atomic_read(&l->raw_lock.cnts); }

static void rwlock_readers_share_writer_excludes(struct ktest *t)
{
	DEFINE_RWLOCK(l);
	read_lock(&l);
	read_lock(&l);
	KEXPECT_EQ(t, cnts(&l), 2u * _QR_BIAS);
	KEXPECT_FALSE(t, write_trylock(&l));
	KEXPECT_TRUE(t, read_trylock(&l));
	read_unlock(&l);
	read_unlock(&l);
	read_unlock(&l);
	KEXPECT_EQ(t, cnts(&l), 0u);

	write_lock(&l);
	KEXPECT_EQ(t, cnts(&l), (u32)_QW_LOCKED);
	KEXPECT_FALSE(t, read_trylock(&l));
	KEXPECT_FALSE(t, write_trylock(&l));
	/* A failed read attempt leaves no reader count behind. */
	KEXPECT_EQ(t, cnts(&l), (u32)_QW_LOCKED);
	write_unlock(&l);
	KEXPECT_EQ(t, cnts(&l), 0u);

	/* A waiting writer holds off new readers that only try. */
	atomic_set(&l.raw_lock.cnts, _QW_WAITING);
	KEXPECT_FALSE(t, read_trylock(&l));
	KEXPECT_EQ(t, cnts(&l), (u32)_QW_WAITING);
	rwlock_init(&l);

	{
		read_guard r1(&l);
		read_guard r2(&l);
		KEXPECT_EQ(t, cnts(&l), 2u * _QR_BIAS);
	}
	{
		write_irqsave_guard w(&l);
		KEXPECT_TRUE(t, irqs_disabled());
		KEXPECT_EQ(t, cnts(&l), (u32)_QW_LOCKED);
	}
	KEXPECT_FALSE(t, irqs_disabled());
	KEXPECT_EQ(t, cnts(&l), 0u);
}

static void rwlock_slow_paths(struct ktest *t)
{
	DEFINE_RWLOCK(l);
	/* A waiting (not holding) writer: a task-context reader queues, then gets in. */
	atomic_set(&l.raw_lock.cnts, _QW_WAITING);
	read_lock(&l);
	KEXPECT_EQ(t, cnts(&l), (u32)(_QW_WAITING + _QR_BIAS));
	KEXPECT_EQ(t, (u32)atomic_read(&l.raw_lock.wait_lock.val), 0u);
	read_unlock(&l);

	/* The writer's slow path on a free lock takes it at once and leaves wait_lock free. */
	rwlock_init(&l);
	queued_write_lock_slowpath(&l.raw_lock);
	KEXPECT_EQ(t, cnts(&l), (u32)_QW_LOCKED);
	KEXPECT_EQ(t, (u32)atomic_read(&l.raw_lock.wait_lock.val), 0u);
	write_unlock(&l);
	KEXPECT_EQ(t, cnts(&l), 0u);
}

KTEST_SUITE(spinlock,
	    KTEST_CASE(spin_lock_unlock_trylock),
	    KTEST_CASE(spin_guards_restore_flags),
	    KTEST_CASE(slowpath_pending_handover),
	    KTEST_CASE(slowpath_queue_drained),
	    KTEST_CASE(slowpath_fifth_nesting),
	    KTEST_CASE(slowpath_virt_test_and_set),
	    KTEST_CASE(rwlock_readers_share_writer_excludes),
	    KTEST_CASE(rwlock_slow_paths));
