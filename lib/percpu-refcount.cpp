/*
 * Per-CPU reference counts: set-up and exit, and the mode switch between per-CPU counting and
 * the shared atomic count, which waits an RCU grace period before folding the per-CPU counters.
 */
#include <quarn/percpu-refcount.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/printk.h>
#include <quarn/bug.h>

/* Serialises every mode change; taken with interrupts off. */
static DEFINE_SPINLOCK(percpu_ref_switch_lock);
/* Callers waiting for a switch to atomic mode to be confirmed. */
static DECLARE_WAIT_QUEUE_HEAD(percpu_ref_switch_waitq);

static unsigned long *percpu_count_ptr(struct percpu_ref *ref)
{
	return (unsigned long *)(ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC_DEAD);
}

int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp)
{
	size_t align = max_t(size_t, 1 << __PERCPU_REF_FLAG_BITS, __alignof__(unsigned long));
	unsigned long start_count = 0;

	ref->percpu_count_ptr = (unsigned long)__alloc_percpu_gfp(sizeof(unsigned long), align, gfp);
	if (!ref->percpu_count_ptr)
		return -ENOMEM;
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count_ptr(ref), cpu) = 0;

	ref->force_atomic = flags & PERCPU_REF_INIT_ATOMIC;
	ref->allow_reinit = flags & PERCPU_REF_ALLOW_REINIT;
	if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD)) {
		ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
		ref->allow_reinit = true;
	} else {
		start_count += PERCPU_COUNT_BIAS;
	}
	if (flags & PERCPU_REF_INIT_DEAD)
		ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	else
		start_count++;
	atomic_long_set(&ref->count, (s64)start_count);
	ref->release = release;
	ref->confirm_switch = nullptr;
	return 0;
}

void percpu_ref_exit(struct percpu_ref *ref)
{
	unsigned long *percpu_count = percpu_count_ptr(ref);
	if (!percpu_count)
		return;
	/* A confirmation still pending means a switch is in flight. */
	WARN_ON_ONCE(ref->confirm_switch);
	free_percpu(percpu_count);
	ref->percpu_count_ptr = __PERCPU_REF_ATOMIC_DEAD;
}

void percpu_ref_noop_confirm_switch(struct percpu_ref *ref)
{
}

static void percpu_ref_call_confirm_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);

	ref->confirm_switch(ref);
	ref->confirm_switch = nullptr;
	wake_up_all(&percpu_ref_switch_waitq);
	if (!ref->allow_reinit)
		percpu_ref_exit(ref);
	/* The reference taken by the switch. */
	percpu_ref_put(ref);
}

/* After the grace period no CPU uses its counter any more: fold them into count. */
static void percpu_ref_switch_to_atomic_rcu(struct rcu_head *rcu)
{
	struct percpu_ref *ref = container_of(rcu, struct percpu_ref, rcu);
	unsigned long *percpu_count = percpu_count_ptr(ref);
	unsigned long count = 0;
	int cpu;

	for_each_possible_cpu(cpu)
		count += *per_cpu_ptr(percpu_count, cpu);
	pr_debug("%s: global %ld percpu %ld\n", __func__, (long)atomic_long_read(&ref->count),
		 (long)count);
	/*
	 * The per-CPU counters hold gets minus puts made in per-CPU mode, so their sum can be
	 * anything, but count plus that sum minus the bias is the true value.
	 */
	atomic_long_add((s64)(count - PERCPU_COUNT_BIAS), &ref->count);
	WARN_ONCE(atomic_long_read(&ref->count) <= 0,
		  "percpu ref (%ps) <= 0 (%ld) after switching to atomic", ref->release,
		  (long)atomic_long_read(&ref->count));
	percpu_ref_call_confirm_rcu(rcu);
}

/* Caller holds percpu_ref_switch_lock. */
static void __percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	if (ref->percpu_count_ptr & __PERCPU_REF_ATOMIC) {
		if (confirm_switch)
			confirm_switch(ref);
		return;
	}
	ref->percpu_count_ptr |= __PERCPU_REF_ATOMIC;
	/* Non-null marks the switch as in progress. */
	ref->confirm_switch = confirm_switch ? confirm_switch : percpu_ref_noop_confirm_switch;
	percpu_ref_get(ref);	/* dropped after the confirmation */
	call_rcu(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
}

/* Caller holds percpu_ref_switch_lock. */
static void __percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	unsigned long *percpu_count = percpu_count_ptr(ref);

	if (!(ref->percpu_count_ptr & __PERCPU_REF_ATOMIC))
		return;
	/* Without counters (freed after a kill) or permission, the ref stays atomic. */
	if (WARN_ON_ONCE(!percpu_count || !ref->allow_reinit))
		return;
	atomic_long_add((s64)PERCPU_COUNT_BIAS, &ref->count);
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(percpu_count, cpu) = 0;
	/* A CPU that sees the flag clear also sees the zeroed counters. */
	__atomic_store_n(&ref->percpu_count_ptr, ref->percpu_count_ptr & ~(unsigned long)__PERCPU_REF_ATOMIC,
			 __ATOMIC_RELEASE);
}

/* Bring ref into the mode its flags ask for. Caller holds percpu_ref_switch_lock, irqs off. */
static void __percpu_ref_switch_mode(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	lockdep_assert_held(&percpu_ref_switch_lock);
	/* An earlier switch to atomic mode must be confirmed first. */
	if (ref->confirm_switch)
		___wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->confirm_switch),
			      TASK_UNINTERRUPTIBLE, 0, 0,
			      spin_unlock_irq(&percpu_ref_switch_lock); schedule();
			      spin_lock_irq(&percpu_ref_switch_lock));

	if (ref->force_atomic || (ref->percpu_count_ptr & __PERCPU_REF_DEAD))
		__percpu_ref_switch_to_atomic(ref, confirm_switch);
	else
		__percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_switch_to_atomic(struct percpu_ref *ref, percpu_ref_func_t *confirm_switch)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = true;
	__percpu_ref_switch_mode(ref, confirm_switch);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_switch_to_atomic_sync(struct percpu_ref *ref)
{
	percpu_ref_switch_to_atomic(ref, nullptr);
	if (READ_ONCE(ref->confirm_switch))
		wait_event(percpu_ref_switch_waitq, !READ_ONCE(ref->confirm_switch));
}

void percpu_ref_switch_to_percpu(struct percpu_ref *ref)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	ref->force_atomic = false;
	__percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

/*
 * Mark ref dead, switch to atomic mode (confirm_kill runs once that took effect) and drop the
 * initial reference. A second kill only warns: the initial reference is already gone, and
 * dropping it again would release the object while others still hold it.
 */
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill)
{
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	bool again = ref->percpu_count_ptr & __PERCPU_REF_DEAD;
	WARN_ONCE(again, "%s called more than once on %ps!", __func__, ref->release);
	ref->percpu_count_ptr |= __PERCPU_REF_DEAD;
	__percpu_ref_switch_mode(ref, confirm_kill);
	if (!again)
		percpu_ref_put(ref);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_resurrect(struct percpu_ref *ref)
{
	unsigned long *percpu_count;
	unsigned long flags;
	spin_lock_irqsave(&percpu_ref_switch_lock, flags);
	WARN_ON_ONCE(!(ref->percpu_count_ptr & __PERCPU_REF_DEAD));
	WARN_ON_ONCE(__ref_is_percpu(ref, &percpu_count));
	ref->percpu_count_ptr &= ~(unsigned long)__PERCPU_REF_DEAD;
	percpu_ref_get(ref);
	__percpu_ref_switch_mode(ref, nullptr);
	spin_unlock_irqrestore(&percpu_ref_switch_lock, flags);
}

void percpu_ref_reinit(struct percpu_ref *ref)
{
	WARN_ON_ONCE(!percpu_ref_is_zero(ref));
	percpu_ref_resurrect(ref);
}
