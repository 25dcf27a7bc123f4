/*
 * Interrupt descriptors: the sparse number-to-descriptor table, number allocation and
 * freeing, boot preallocation, locked lookups, occurrence counts and per-CPU-devid lines.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/slab.h>
#include <quarn/percpu.h>
#include <quarn/bitmap.h>
#include <quarn/radix-tree.h>
#include <quarn/rcupdate.h>
#include <quarn/memblock.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/panic.h>
#include <asm/processor.h>
#include <asm/irqdomain.h>
#include "internals.h"

int nr_irqs = NR_IRQS;
static unsigned long allocated_irqs[BITS_TO_LONGS(IRQ_ALLOC_BITS)];
static RADIX_TREE(irq_desc_tree, GFP_KERNEL);
DEFINE_IRQ_MUTEX(sparse_irq_lock);
cpumask_var_t irq_default_affinity;
/* This CPU's total of device interrupt occurrences. */
static DEFINE_PER_CPU(u64, irqs_sum);

u64 kstat_cpu_irqs_sum(unsigned int cpu)
{
	return per_cpu(irqs_sum, cpu);
}

void irq_mutex_lock(struct irq_mutex *m)
{
	mutex_lock(&m->m);
}

void irq_mutex_unlock(struct irq_mutex *m)
{
	mutex_unlock(&m->m);
}

bool irq_mutex_is_locked(struct irq_mutex *m)
{
	return mutex_is_locked(&m->m);
}

void irq_lock_sparse(void)
{
	irq_mutex_lock(&sparse_irq_lock);
}

void irq_unlock_sparse(void)
{
	irq_mutex_unlock(&sparse_irq_lock);
}

static int __init irq_affinity_setup(char *str)
{
	alloc_bootmem_cpumask_var(&irq_default_affinity);
	cpumask_clear(irq_default_affinity);
	if (cpulist_parse(str, irq_default_affinity))
		pr_warn("irqaffinity=%s: not a CPU list; using what was parsed\n", str);
	/* The boot CPU always takes interrupts, so the mask is never empty. */
	cpumask_set_cpu(smp_processor_id(), irq_default_affinity);
	return 1;
}
__setup("irqaffinity=", irq_affinity_setup);

static void init_irq_default_affinity(void)
{
	if (!irq_default_affinity)
		zalloc_cpumask_var(&irq_default_affinity, GFP_NOWAIT);
	if (cpumask_empty(irq_default_affinity))
		cpumask_setall(irq_default_affinity);
}

static void free_masks(struct irq_desc *desc)
{
	free_cpumask_var(desc->pending_mask);
	free_cpumask_var(desc->irq_common_data.effective_affinity);
	free_cpumask_var(desc->irq_common_data.affinity);
}

static void desc_set_defaults(unsigned int irq, struct irq_desc *desc, int node,
			      const struct cpumask *affinity, struct module *owner)
{
	desc->irq_common_data.handler_data = nullptr;
	desc->irq_common_data.msi_desc = nullptr;
	desc->irq_data.common = &desc->irq_common_data;
	desc->irq_data.irq = irq;
	desc->irq_data.chip = &no_irq_chip;
	desc->irq_data.chip_data = nullptr;
	irq_settings_clr_and_set(desc, ~0u, _IRQ_DEFAULT_INIT_FLAGS);
	desc->irq_common_data.state_use_accessors = IRQD_IRQ_DISABLED | IRQD_IRQ_MASKED;
	desc->handle_irq = handle_bad_irq;
	desc->depth = 1;
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;
	desc->tot_count = 0;
	desc->name = nullptr;
	desc->owner = owner;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(desc->kstat_irqs, cpu) = 0;
	if (!affinity)
		affinity = irq_default_affinity;
	cpumask_copy(desc->irq_common_data.affinity, affinity);
	cpumask_clear(desc->pending_mask);
	desc->irq_common_data.node = (unsigned int)node;
}

static struct irq_desc *alloc_desc(int irq, int node, unsigned int flags, const struct cpumask *affinity,
				   struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);
	if (!desc)
		return nullptr;
	desc->kstat_irqs = alloc_percpu(unsigned int);
	if (!desc->kstat_irqs)
		goto err_desc;
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.affinity, GFP_KERNEL, node))
		goto err_kstat;
	if (!zalloc_cpumask_var_node(&desc->irq_common_data.effective_affinity, GFP_KERNEL, node))
		goto err_affinity;
	if (!zalloc_cpumask_var_node(&desc->pending_mask, GFP_KERNEL, node))
		goto err_effective;

	raw_spin_lock_init(&desc->lock);
	irq_mutex_init(&desc->request_mutex);
#ifdef IRQ_DESC_HAS_WAITQUEUE
	init_waitqueue_head(&desc->wait_for_threads);
#endif
	desc_set_defaults((unsigned int)irq, desc, node, affinity, owner);
	desc->irq_common_data.state_use_accessors |= flags;
	irq_desc_kobj_init(desc);
	return desc;

err_effective:
	free_cpumask_var(desc->irq_common_data.effective_affinity);
err_affinity:
	free_cpumask_var(desc->irq_common_data.affinity);
err_kstat:
	free_percpu(desc->kstat_irqs);
err_desc:
	kfree(desc);
	return nullptr;
}

static void irq_insert_desc(unsigned int irq, struct irq_desc *desc)
{
	/* The tree preloads nothing here: a failed insert leaves the number without descriptor. */
	WARN_ON(radix_tree_insert(&irq_desc_tree, irq, desc));
}

static void delete_irq_desc(unsigned int irq)
{
	radix_tree_delete(&irq_desc_tree, irq);
}

struct irq_desc *irq_to_desc(unsigned int irq)
{
	return (struct irq_desc *)radix_tree_lookup(&irq_desc_tree, irq);
}

/* Caller holds sparse_irq_lock. */
static void free_desc(unsigned int irq)
{
	lockdep_assert_held(&sparse_irq_lock.m);
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	unregister_irq_proc(irq, desc);
	irq_sysfs_del(desc);
	delete_irq_desc(irq);
	/* Lock-free readers that found the descriptor may use it until the grace period ends. */
	synchronize_rcu();
	/* The last reference to its object frees it (an open sysfs file may still hold one). */
	kobject_put(&desc->kobj);
}

void irq_desc_free_parts(struct irq_desc *desc)
{
	free_masks(desc);
	free_percpu(desc->kstat_irqs);
	kfree(desc);
}

static int alloc_descs(unsigned int start, unsigned int cnt, int node,
		       const struct irq_affinity_desc *affinity, struct module *owner)
{
	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++) {
			if (cpumask_empty(&affinity[i].mask))
				return -EINVAL;
		}
	}

	for (unsigned int i = 0; i < cnt; i++) {
		const struct cpumask *mask = nullptr;
		unsigned int flags = 0;
		if (affinity) {
			if (affinity->is_managed)
				flags = IRQD_AFFINITY_MANAGED | IRQD_MANAGED_SHUTDOWN;
			mask = &affinity->mask;
			node = cpu_to_node((int)cpumask_first(mask));
			affinity++;
		}
		struct irq_desc *desc = alloc_desc((int)(start + i), node, flags, mask, owner);
		if (!desc) {
			/* Undo the descriptors of this call, last first. */
			while (i--)
				free_desc(start + i);
			return -ENOMEM;
		}
		irq_insert_desc(start + i, desc);
		irq_sysfs_add((int)(start + i), desc);
	}
	bitmap_set(allocated_irqs, start, cnt);
	return (int)start;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	if (!cnt)
		return -EINVAL;

	if (irq >= 0) {
		if (from > (unsigned int)irq)
			return -EINVAL;
		from = (unsigned int)irq;
	} else {
		from = arch_dynirq_lower_bound(from);
	}

	irq_mutex_lock(&sparse_irq_lock);
	int ret;
	unsigned long start = bitmap_find_next_zero_area(allocated_irqs, IRQ_ALLOC_BITS, from, cnt, 0);
	if (irq >= 0 && start != (unsigned long)irq) {
		ret = -EEXIST;
		goto unlock;
	}
	if (start + cnt > (unsigned long)nr_irqs) {
		if (start + cnt > IRQ_ALLOC_BITS) {
			ret = -ENOMEM;
			goto unlock;
		}
		nr_irqs = (int)(start + cnt);
	}
	ret = alloc_descs((unsigned int)start, cnt, node, affinity, owner);
unlock:
	irq_mutex_unlock(&sparse_irq_lock);
	return ret;
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	/* Written so that a huge count cannot wrap around the bound. */
	if (from >= (unsigned int)nr_irqs || cnt > (unsigned int)nr_irqs - from)
		return;

	irq_mutex_lock(&sparse_irq_lock);
	for (unsigned int i = 0; i < cnt; i++)
		free_desc(from + i);
	bitmap_clear(allocated_irqs, from, cnt);
	irq_mutex_unlock(&sparse_irq_lock);
}

unsigned int irq_get_next_irq(unsigned int offset)
{
	return (unsigned int)find_next_bit(allocated_irqs, (unsigned long)nr_irqs, offset);
}

void irq_mark_irq(unsigned int irq)
{
	irq_mutex_lock(&sparse_irq_lock);
	bitmap_set(allocated_irqs, irq, 1);
	irq_mutex_unlock(&sparse_irq_lock);
}

void early_irq_init(void)
{
	int node = first_online_node;
	if (node >= MAX_NUMNODES)
		node = 0;

	init_irq_default_affinity();

	int initcnt = arch_probe_nr_irqs();
	pr_info("NR_IRQS: %d, nr_irqs: %d, preallocated irqs: %d\n", NR_IRQS, nr_irqs, initcnt);

	if (WARN_ON(nr_irqs > IRQ_ALLOC_BITS))
		nr_irqs = IRQ_ALLOC_BITS;
	if (WARN_ON(initcnt > IRQ_ALLOC_BITS))
		initcnt = IRQ_ALLOC_BITS;
	if (initcnt > nr_irqs)
		nr_irqs = initcnt;

	for (int i = 0; i < initcnt; i++) {
		struct irq_desc *desc = alloc_desc(i, node, 0, nullptr, nullptr);
		if (!desc)
			panic("early_irq_init: no memory for descriptor %d\n", i);
		set_bit((unsigned int)i, allocated_irqs);
		irq_insert_desc((unsigned int)i, desc);
	}
	(void)arch_early_irq_init();
}

int generic_handle_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	generic_handle_irq_desc(desc);
	irq_run_inline_threads();
	return 0;
}

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return nullptr;
	if (check & _IRQ_DESC_CHECK) {
		bool devid = irq_settings_is_per_cpu_devid(desc);
		if ((check & _IRQ_DESC_PERCPU) && !devid)
			return nullptr;
		if (!(check & _IRQ_DESC_PERCPU) && devid)
			return nullptr;
	}
	if (bus)
		chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, *flags);
	return desc;
}

void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus)
{
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (bus)
		chip_bus_sync_unlock(desc);
}

int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || desc->percpu_enabled)
		return -EINVAL;
	struct cpumask *enabled = (struct cpumask *)kzalloc(sizeof(struct cpumask), GFP_KERNEL);
	if (!enabled)
		return -ENOMEM;
	desc->percpu_enabled = enabled;
	desc->percpu_affinity = affinity ? affinity : cpu_possible_mask;
	irq_set_percpu_devid_flags(irq);
	return 0;
}

int irq_set_percpu_devid(unsigned int irq)
{
	return irq_set_percpu_devid_partition(irq, nullptr);
}

int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->percpu_enabled)
		return -EINVAL;
	if (affinity)
		cpumask_copy(affinity, desc->percpu_affinity);
	return 0;
}

void __kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	this_cpu_inc(*desc->kstat_irqs);
	this_cpu_inc(irqs_sum);
}

void kstat_incr_irq_this_cpu(unsigned int irq)
{
	kstat_incr_irqs_this_cpu(irq_to_desc(irq));
}

unsigned int kstat_irqs_cpu(unsigned int irq, int cpu)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->kstat_irqs ? *per_cpu_ptr(desc->kstat_irqs, cpu) : 0;
}

unsigned int kstat_irqs(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !desc->kstat_irqs)
		return 0;
	if (!irq_settings_has(desc, _IRQ_PER_CPU_DEVID | _IRQ_PER_CPU) && !(desc->istate & IRQS_NMI))
		return desc->tot_count;
	unsigned int sum = 0;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		sum += *per_cpu_ptr(desc->kstat_irqs, cpu);
	return sum;
}

unsigned int kstat_irqs_usr(unsigned int irq)
{
	return kstat_irqs(irq);
}
