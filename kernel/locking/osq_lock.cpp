/*
 * Optimistic spin queue. A spinner appends its per-CPU node by exchanging the tail and then
 * spins on its own `locked` field; a spinner that must stop (it needs to reschedule, or its
 * predecessor's virtual CPU is not running) unlinks itself with the three-step dance below so
 * that neither neighbour is left pointing at it.
 */
#include <quarn/kernel.h>
#include <quarn/osq_lock.h>
#include <quarn/percpu.h>
#include <quarn/sched.h>
#include <asm/processor.h>
#include <asm/paravirt.h>

static DEFINE_PER_CPU(struct optimistic_spin_node, osq_node);

static inline int encode_cpu(int cpu_nr) { return cpu_nr + 1; }
static inline int node_cpu(struct optimistic_spin_node *node) { return node->cpu - 1; }

static inline struct optimistic_spin_node *decode_cpu(int encoded_cpu_val)
{
	return per_cpu_ptr(&osq_node, encoded_cpu_val - 1);
}

/*
 * Wait until @node has a successor we can hand to, or until the queue's tail is @node itself
 * (no successor: the tail goes back to @prev's code, or to 0). Returns the successor or null.
 */
static struct optimistic_spin_node *osq_wait_next(struct optimistic_spin_queue *lock,
						  struct optimistic_spin_node *node,
						  struct optimistic_spin_node *prev)
{
	int curr = encode_cpu(smp_processor_id());
	int old = prev ? prev->cpu : OSQ_UNLOCKED_VAL;

	for (;;) {
		if (atomic_read(&lock->tail) == curr && atomic_cmpxchg(&lock->tail, curr, old) == curr)
			return nullptr;
		if (READ_ONCE(node->next)) {
			struct optimistic_spin_node *next = xchg(&node->next, (struct optimistic_spin_node *)nullptr);
			if (next)
				return next;
		}
		cpu_relax();
	}
}

bool osq_lock(struct optimistic_spin_queue *lock)
{
	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	int curr = encode_cpu(smp_processor_id());

	node->locked = 0;
	node->next = nullptr;
	node->cpu = curr;

	/* The exchange orders the node's initialisation before it becomes visible. */
	int old = atomic_xchg(&lock->tail, curr);
	if (old == OSQ_UNLOCKED_VAL)
		return true;

	struct optimistic_spin_node *prev = decode_cpu(old);
	node->prev = prev;
	smp_wmb();
	WRITE_ONCE(prev->next, node);

	while (!smp_load_acquire(&node->locked)) {
		if (need_resched() || vcpu_is_preempted(node_cpu(node->prev)))
			goto unqueue;
		cpu_relax();
	}
	return true;

unqueue:
	/* Step A: detach from the predecessor, unless it handed us the lock meanwhile. */
	for (;;) {
		if (READ_ONCE(prev->next) == node &&
		    cmpxchg(&prev->next, node, (struct optimistic_spin_node *)nullptr) == node)
			break;
		if (smp_load_acquire(&node->locked))
			return true;
		cpu_relax();
		/* A neighbour's own unlinking may have given us a new predecessor. */
		prev = READ_ONCE(node->prev);
	}

	/* Step B: find our successor, or leave the queue if we are its tail. */
	struct optimistic_spin_node *next = osq_wait_next(lock, node, prev);
	if (!next)
		return false;

	/* Step C: join the successor and the predecessor. */
	WRITE_ONCE(next->prev, prev);
	WRITE_ONCE(prev->next, next);
	return false;
}

void osq_unlock(struct optimistic_spin_queue *lock)
{
	int curr = encode_cpu(smp_processor_id());

	if (atomic_cmpxchg(&lock->tail, curr, OSQ_UNLOCKED_VAL) == curr)
		return;

	struct optimistic_spin_node *node = this_cpu_ptr(&osq_node);
	struct optimistic_spin_node *next = xchg(&node->next, (struct optimistic_spin_node *)nullptr);
	if (next) {
		smp_store_release(&next->locked, 1);
		return;
	}

	next = osq_wait_next(lock, node, nullptr);
	if (next)
		smp_store_release(&next->locked, 1);
}
