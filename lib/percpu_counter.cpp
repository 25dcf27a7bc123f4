/*
 * Per-CPU counters: batched per-CPU deltas folded into a shared 64-bit count, the exact sum,
 * the cheap comparison and the batch size that follows the number of online CPUs.
 */
#include <quarn/percpu_counter.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/irqflags.h>

/* All initialised counters, so that a dead CPU's deltas can be folded. */
static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);	/* guards percpu_counters; taken with irqs off */

int percpu_counter_batch = 32;

void percpu_counter_set(struct percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
}

/*
 * Add to this CPU's delta; once the delta would reach +-batch, fold it into the shared count.
 * Interrupts are off for the read-modify-write of the delta, which keeps it on one CPU.
 */
void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
	unsigned long flags;
	local_irq_save(flags);
	s32 *delta = this_cpu_ptr(fbc->counters);
	s64 count = *delta + amount;
	if (count >= batch || count <= -batch) {
		raw_spin_lock(&fbc->lock);
		fbc->count += count;
		*delta = 0;
		raw_spin_unlock(&fbc->lock);
	} else {
		*delta = (s32)count;
	}
	local_irq_restore(flags);
}

s64 __percpu_counter_sum(struct percpu_counter *fbc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = fbc->count;
	int cpu;
	for_each_online_cpu(cpu)
		ret += *per_cpu_ptr(fbc->counters, cpu);
	raw_spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, gfp_t gfp,
			  struct lock_class_key *key)
{
	raw_spin_lock_init(&fbc->lock);
	fbc->count = amount;
	fbc->counters = (s32 *)__alloc_percpu_gfp(sizeof(s32), __alignof__(s32), gfp | __GFP_ZERO);
	if (!fbc->counters)
		return -ENOMEM;
	/* The allocator may hand back memory that is not cleared on every CPU: make sure. */
	int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	INIT_LIST_HEAD(&fbc->list);
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_add(&fbc->list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy(struct percpu_counter *fbc)
{
	if (!fbc->counters)
		return;
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	list_del(&fbc->list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	free_percpu(fbc->counters);
	fbc->counters = nullptr;
}

int compute_batch_value(unsigned int cpu)
{
	int nr = num_online_cpus();
	percpu_counter_batch = max(32, nr * 2);
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	compute_batch_value(cpu);
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	struct percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, list) {
		raw_spin_lock(&fbc->lock);
		s32 *pcount = per_cpu_ptr(fbc->counters, cpu);
		fbc->count += *pcount;
		*pcount = 0;
		raw_spin_unlock(&fbc->lock);
	}
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

/*
 * Compare with rhs: 1, 0 or -1. When the shared count is further from rhs than all deltas
 * together could move it, the shared count alone decides.
 */
int __percpu_counter_compare(struct percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 diff = count - rhs;
	u64 dist = diff < 0 ? -(u64)diff : (u64)diff;
	if (dist > (u32)((u32)batch * num_online_cpus()))
		return count > rhs ? 1 : -1;
	count = __percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

/*
 * Without CPU hot-plug states yet, the batch is computed once the CPUs are up; the hot-plug
 * engine calls compute_batch_value and percpu_counter_cpu_dead when CPUs come and go.
 */
static int __init percpu_counter_startup(void)
{
	compute_batch_value(0);
	return 0;
}
device_initcall(percpu_counter_startup);
