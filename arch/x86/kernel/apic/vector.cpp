/*
 * The x86 vector domain: root of every interrupt hierarchy delivered through the local APIC.
 * It assigns vectors through the matrix, binds them in the per-CPU vector tables, moves them
 * on affinity changes (freeing the old vector once the new one has been seen) and keeps the
 * reservations of managed and not-yet-started interrupts.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/errno.h>
#include <quarn/bug.h>
#include <quarn/list.h>
#include <quarn/slab.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqdomain.h>
#include <quarn/irq_matrix.h>
#include <quarn/hardirq.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/irqdomain.h>
#include <asm/irq_regs.h>
#include <asm/io_apic.h>
#include <asm/i8259.h>

/* Chip data of a vector-domain irq_data; hw_irq_cfg first so that it doubles as the record. */
struct apic_chip_data {
	struct irq_cfg hw_irq_cfg;
	unsigned int vector;
	unsigned int prev_vector;
	unsigned int cpu;
	unsigned int prev_cpu;
	unsigned int irq;
	struct list_head clist; /* on a CPU's cleanup_list; guarded by vector_lock */
	unsigned int move_in_progress : 1, is_managed : 1, can_reserve : 1, has_reserved : 1;
};

struct irq_domain *x86_vector_domain;
/* Guards the matrix, every vector_irq writer, all apic_chip_data and the cleanup lists. */
static DEFINE_RAW_SPINLOCK(vector_lock);
static struct cpumask vector_searchmask; /* scratch; guarded by vector_lock */
static struct irq_matrix *vector_matrix;

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force);
static int apic_retrigger_irq(struct irq_data *irqd);

/* The vector domain's chip. */
static struct irq_chip lapic_controller = {
	.name = "APIC",
	.irq_ack = apic_ack_edge,
	.irq_set_affinity = apic_set_affinity,
	.irq_retrigger = apic_retrigger_irq,
};

static struct list_head cleanup_list[NR_CPUS];
static bool cleanup_lists_ready;

void lock_vector_lock(void)
{
	raw_spin_lock(&vector_lock);
}

void unlock_vector_lock(void)
{
	raw_spin_unlock(&vector_lock);
}

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask)
{
	memset(info, 0, sizeof(*info));
	info->mask = mask;
}

void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src)
{
	if (src)
		*dst = *src;
	else
		memset(dst, 0, sizeof(*dst));
}

static struct apic_chip_data *apic_chip_data(struct irq_data *irqd)
{
	if (!irqd)
		return nullptr;
	while (irqd->parent_data)
		irqd = irqd->parent_data;
	return (struct apic_chip_data *)irqd->chip_data;
}

struct irq_cfg *irqd_cfg(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	return apicd ? &apicd->hw_irq_cfg : nullptr;
}

struct irq_cfg *irq_cfg(unsigned int irq)
{
	return irqd_cfg(irq_get_irq_data(irq));
}

static void apic_update_irq_cfg(struct irq_data *irqd, unsigned int vector, unsigned int cpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	apicd->hw_irq_cfg.vector = vector;
	apicd->hw_irq_cfg.dest_apicid = apic->calc_dest_apicid(cpu);
	struct cpumask *eff = irq_data_get_effective_affinity_mask(irqd);
	if (eff) {
		cpumask_clear(eff);
		cpumask_set_cpu(cpu, eff);
	}
}

static void apic_update_vector(struct irq_data *irqd, unsigned int newvec, unsigned int newcpu)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	struct irq_desc *desc = irq_data_to_desc(irqd);
	bool managed = irqd_affinity_is_managed(irqd);

	apicd->prev_vector = 0;
	if (apicd->vector && apicd->vector != MANAGED_IRQ_SHUTDOWN_VECTOR) {
		if (cpu_online(apicd->cpu)) {
			apicd->move_in_progress = true;
			apicd->prev_vector = apicd->vector;
			apicd->prev_cpu = apicd->cpu;
		} else {
			/* An offline CPU takes no interrupts: its vector can go at once. */
			irq_matrix_free(vector_matrix, apicd->cpu, apicd->vector, managed);
		}
	}
	apicd->vector = newvec;
	apicd->cpu = newcpu;
	BUG_ON(!vector_slot_is_marker(per_cpu(vector_irq, newcpu)[newvec]));
	per_cpu(vector_irq, newcpu)[newvec] = desc;
}

static void vector_assign_managed_shutdown(struct irq_data *irqd)
{
	unsigned int cpu = cpumask_first(cpu_online_mask);
	apic_update_irq_cfg(irqd, MANAGED_IRQ_SHUTDOWN_VECTOR, cpu);
}

static int reserve_managed_vector(struct irq_data *irqd)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	raw_spin_lock_irqsave(&vector_lock, flags);
	apicd->is_managed = true;
	int ret = irq_matrix_reserve_managed(vector_matrix, affmsk);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void reserve_irq_vector_locked(struct irq_data *irqd)
{
	lockdep_assert_held(&vector_lock);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	irq_matrix_reserve(vector_matrix);
	apicd->can_reserve = true;
	apicd->has_reserved = true;
	irqd_set_can_reserve(irqd);
	vector_assign_managed_shutdown(irqd);
}

static int reserve_irq_vector(struct irq_data *irqd)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	reserve_irq_vector_locked(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 0;
}

static int assign_vector_locked(struct irq_data *irqd, const struct cpumask *dest)
{
	lockdep_assert_held(&vector_lock);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool resvd = apicd->has_reserved;
	unsigned int cpu = apicd->cpu;
	int vector = (int)apicd->vector;

	if (vector && cpu_online(cpu) && cpumask_test_cpu(cpu, dest))
		return 0;
	/* A second move before the first completed would leak the old vector. */
	if (apicd->move_in_progress || !list_empty(&apicd->clist))
		return -EBUSY;
	vector = irq_matrix_alloc(vector_matrix, dest, resvd, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static int assign_irq_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	int ret = assign_vector_locked(irqd, &vector_searchmask);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static int assign_irq_vector_any_locked(struct irq_data *irqd)
{
	lockdep_assert_held(&vector_lock);
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);

	if (affmsk) {
		cpumask_and(&vector_searchmask, affmsk, cpu_online_mask);
		if (!assign_vector_locked(irqd, &vector_searchmask))
			return 0;
	}
	return assign_vector_locked(irqd, cpu_online_mask);
}

static int assign_managed_vector(struct irq_data *irqd, const struct cpumask *dest)
{
	const struct cpumask *affmsk = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned int cpu;

	cpumask_and(&vector_searchmask, dest, affmsk);
	if (apicd->vector && cpumask_test_cpu(apicd->cpu, &vector_searchmask))
		return 0;
	int vector = irq_matrix_alloc_managed(vector_matrix, &vector_searchmask, &cpu);
	if (vector < 0)
		return vector;
	apic_update_vector(irqd, (unsigned int)vector, cpu);
	apic_update_irq_cfg(irqd, (unsigned int)vector, cpu);
	return 0;
}

static void clear_irq_vector(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	bool managed = irqd_affinity_is_managed(irqd);
	unsigned int vector = apicd->vector;

	if (!vector)
		return;
	per_cpu(vector_irq, apicd->cpu)[vector] = VECTOR_SLOT_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->cpu, vector, managed);
	apicd->vector = 0;

	vector = apicd->prev_vector;
	if (!vector)
		return;
	per_cpu(vector_irq, apicd->prev_cpu)[vector] = VECTOR_SLOT_SHUTDOWN;
	irq_matrix_free(vector_matrix, apicd->prev_cpu, vector, managed);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
	list_del_init(&apicd->clist);
}

static void x86_vector_deactivate(struct irq_domain *dom, struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;

	if (!apicd->is_managed && !apicd->can_reserve)
		return;
	if (apicd->has_reserved)
		return;
	raw_spin_lock_irqsave(&vector_lock, flags);
	clear_irq_vector(irqd);
	if (apicd->can_reserve)
		reserve_irq_vector_locked(irqd);
	else
		vector_assign_managed_shutdown(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
}

static int activate_reserved(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	int ret = assign_irq_vector_any_locked(irqd);
	if (!ret) {
		apicd->has_reserved = false;
		if (!irqd_can_reserve(irqd))
			apicd->can_reserve = false;
	}
	const struct cpumask *eff = irq_data_get_effective_affinity_mask(irqd);
	const struct cpumask *aff = irq_data_get_affinity_mask(irqd);
	if (eff && aff && !cpumask_subset(eff, aff))
		pr_warn("irq %u: Affinity broken due to vector space exhaustion.\n", irqd->irq);
	return ret;
}

static int activate_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);

	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	if (WARN_ON_ONCE(cpumask_empty(&vector_searchmask))) {
		pr_err("Managed startup for irq %u, but no CPU\n", irqd->irq);
		return -EINVAL;
	}
	int ret = assign_managed_vector(irqd, &vector_searchmask);
	if (WARN_ON_ONCE(ret < 0))
		pr_err("Managed startup irq %u, no vector available\n", irqd->irq);
	return ret;
}

static int x86_vector_activate(struct irq_domain *dom, struct irq_data *irqd, bool reserve)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	int ret = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	if (!apicd->can_reserve && !apicd->is_managed)
		(void)assign_irq_vector_any_locked(irqd);
	else if (reserve || irqd_is_managed_and_shutdown(irqd))
		vector_assign_managed_shutdown(irqd);
	else if (apicd->is_managed)
		ret = activate_managed(irqd);
	else if (apicd->has_reserved)
		ret = activate_reserved(irqd);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return ret;
}

static void vector_free_reserved_and_managed(struct irq_data *irqd)
{
	const struct cpumask *dest = irq_data_get_affinity_mask(irqd);
	struct apic_chip_data *apicd = apic_chip_data(irqd);

	if (apicd->has_reserved)
		irq_matrix_remove_reserved(vector_matrix);
	if (apicd->is_managed)
		irq_matrix_remove_managed(vector_matrix, dest);
}

static void x86_vector_free_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, virq + i);
		if (!irqd || !irqd->chip_data)
			continue;
		auto *apicd = (struct apic_chip_data *)irqd->chip_data;
		unsigned long flags;
		raw_spin_lock_irqsave(&vector_lock, flags);
		clear_irq_vector(irqd);
		vector_free_reserved_and_managed(irqd);
		irq_domain_reset_irq_data(irqd);
		raw_spin_unlock_irqrestore(&vector_lock, flags);
		kfree(apicd);
	}
}

static bool vector_configure_legacy(unsigned int virq, struct irq_data *irqd,
				    struct apic_chip_data *apicd)
{
	unsigned long flags;
	bool realloc = false;

	apicd->vector = ISA_IRQ_VECTOR(virq);
	apicd->cpu = 0;

	raw_spin_lock_irqsave(&vector_lock, flags);
	/*
	 * An activated legacy interrupt (the timer) keeps its vector: the timer check may fall
	 * back to the 8259A, which delivers on exactly that vector.
	 */
	if (irqd_is_activated(irqd)) {
		apic_update_irq_cfg(irqd, apicd->vector, apicd->cpu);
	} else {
		apicd->can_reserve = true;
		irqd_set_can_reserve(irqd);
		clear_irq_vector(irqd);
		realloc = true;
	}
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return realloc;
}

static int x86_vector_alloc_irqs(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs,
				 void *arg)
{
	auto *info = (struct irq_alloc_info *)arg;
	int err;

	if (disable_apic)
		return -ENXIO;
	/* Vectors are never contiguous. */
	if (info && (info->flags & X86_IRQ_ALLOC_CONTIGUOUS_VECTORS) && nr_irqs > 1)
		return -ENOSYS;

	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irqd = irq_domain_get_irq_data(domain, virq + i);
		BUG_ON(!irqd);
		WARN_ON_ONCE(irqd->chip_data);
		auto *apicd = (struct apic_chip_data *)kzalloc_node(sizeof(struct apic_chip_data), GFP_KERNEL,
								    irq_data_get_node(irqd));
		if (!apicd) {
			err = -ENOMEM;
			goto error;
		}
		INIT_LIST_HEAD(&apicd->clist);
		apicd->irq = virq + i;
		irqd->chip = &lapic_controller;
		irqd->chip_data = apicd;
		irqd->hwirq = virq + i;
		irqd_set_single_target(irqd);
		irqd_set_affinity_on_activate(irqd);

		if (info && (info->flags & X86_IRQ_ALLOC_LEGACY)) {
			if (!vector_configure_legacy(virq + i, irqd, apicd))
				continue;
		}

		if (irqd_affinity_is_managed(irqd))
			err = reserve_managed_vector(irqd);
		else if (info && info->mask)
			err = assign_irq_vector(irqd, info->mask);
		else
			err = reserve_irq_vector(irqd);
		if (err) {
			irqd->chip_data = nullptr;
			kfree(apicd);
			goto error;
		}
	}
	return 0;
error:
	x86_vector_free_irqs(domain, virq, nr_irqs);
	return err;
}

static const struct irq_domain_ops x86_vector_domain_ops = {
	.alloc = x86_vector_alloc_irqs,
	.free = x86_vector_free_irqs,
	.activate = x86_vector_activate,
	.deactivate = x86_vector_deactivate,
};

/* ---- Legacy and system vectors ---- */

void lapic_assign_legacy_vector(unsigned int irq, bool replace)
{
	irq_matrix_assign_system(vector_matrix, ISA_IRQ_VECTOR(irq), replace);
}

void __init lapic_update_legacy_vectors(void)
{
	if (nr_ioapics)
		return;
	/* Without an I/O APIC the 8259A keeps its vectors: turn the pre-allocations into system ones. */
	for (int i = 0; i < nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			lapic_assign_legacy_vector((unsigned int)i, true);
}

void __init lapic_assign_system_vectors(void)
{
	unsigned int i;
	for (i = 0; i < NR_VECTORS; i++)
		if (test_bit(i, system_vectors))
			irq_matrix_assign_system(vector_matrix, i, false);
	if (nr_legacy_irqs() > 1)
		lapic_assign_legacy_vector(PIC_CASCADE_IR, false);
	irq_matrix_online(vector_matrix);
	for (i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		if (i != PIC_CASCADE_IR)
			irq_matrix_assign(vector_matrix, ISA_IRQ_VECTOR(i));
}

int __init arch_early_irq_init(void)
{
	struct fwnode_handle *fn = irq_domain_alloc_named_fwnode("VECTOR");
	BUG_ON(!fn);
	x86_vector_domain = irq_domain_create_tree(fn, &x86_vector_domain_ops, nullptr);
	BUG_ON(!x86_vector_domain);
	irq_set_default_host(x86_vector_domain);

	arch_init_msi_domain(x86_vector_domain);

	vector_matrix = irq_alloc_matrix(NR_VECTORS, FIRST_EXTERNAL_VECTOR, FIRST_SYSTEM_VECTOR);
	BUG_ON(!vector_matrix);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		INIT_LIST_HEAD(&cleanup_list[cpu]);
	cleanup_lists_ready = true;
	return arch_early_ioapic_init();
}

int __init arch_probe_nr_irqs(void)
{
	int C = (int)nr_cpu_ids;
	if (nr_irqs > NR_VECTORS * C)
		nr_irqs = NR_VECTORS * C;
	int nr = (int)gsi_top + NR_IRQS_LEGACY + 8 * C;
	if (gsi_top <= NR_IRQS_LEGACY)
		nr += 8 * C;
	else
		nr += (int)gsi_top * 16;
	if (nr < nr_irqs)
		nr_irqs = nr;
	return legacy_pic->probe();
}

/* ---- Hot-plug ---- */

void lapic_online(void)
{
	unsigned int cpu = smp_processor_id();
	irq_matrix_online(vector_matrix);
	for (unsigned int vector = 0; vector < NR_VECTORS; vector++)
		per_cpu(vector_irq, cpu)[vector] = VECTOR_SLOT_FREE;
	/* Interrupts left on the 8259A may arrive on any CPU. */
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		if (!IO_APIC_IRQ(i))
			per_cpu(vector_irq, cpu)[ISA_IRQ_VECTOR(i)] = irq_to_desc(i);
}

void lapic_offline(void)
{
	lock_vector_lock();
	irq_matrix_offline(vector_matrix);
	unlock_vector_lock();
}

int lapic_can_unplug_cpu(void)
{
	unsigned int rsvd, avl, tomove, cpu = smp_processor_id();
	int ret = 0;

	raw_spin_lock(&vector_lock);
	tomove = irq_matrix_allocated(vector_matrix);
	avl = irq_matrix_available(vector_matrix, true);
	if (avl < tomove) {
		pr_warn("CPU %u has %u vectors, %u available. Cannot disable CPU\n", cpu, tomove, avl);
		ret = -ENOSPC;
	} else {
		rsvd = irq_matrix_reserved(vector_matrix);
		if (avl < rsvd)
			pr_warn("Reserved vectors %u > available %u. IRQ request may fail\n", rsvd, avl);
	}
	raw_spin_unlock(&vector_lock);
	return ret;
}

/* ---- Moves and cleanup ---- */

static void __send_cleanup_vector(struct apic_chip_data *apicd)
{
	raw_spin_lock(&vector_lock);
	apicd->move_in_progress = 0;
	unsigned int cpu = apicd->prev_cpu;
	if (cpu_online(cpu)) {
		list_add(&apicd->clist, &cleanup_list[cpu]);
		apic->send_IPI(cpu, IRQ_MOVE_CLEANUP_VECTOR);
	} else {
		apicd->prev_vector = 0;
	}
	raw_spin_unlock(&vector_lock);
}

void send_cleanup_vector(struct irq_cfg *cfg)
{
	auto *apicd = (struct apic_chip_data *)cfg;
	if (apicd->move_in_progress)
		__send_cleanup_vector(apicd);
}

static void __irq_complete_move(struct irq_cfg *cfg, unsigned int vector)
{
	auto *apicd = (struct apic_chip_data *)cfg;
	if (likely(!apicd->move_in_progress))
		return;
	/* Only the new vector on the new CPU proves the move; a stray on the old one does not. */
	if (vector == apicd->vector && apicd->cpu == (unsigned int)smp_processor_id())
		__send_cleanup_vector(apicd);
}

void irq_complete_move(struct irq_cfg *cfg)
{
	struct pt_regs *regs = get_irq_regs();
	__irq_complete_move(cfg, regs ? (unsigned int)(u8)~regs->orig_ax : 0);
}

static void free_moved_vector(struct apic_chip_data *apicd)
{
	unsigned int vector = apicd->prev_vector;
	unsigned int cpu = apicd->prev_cpu;
	bool managed = apicd->is_managed;

	WARN_ON_ONCE(managed);
	irq_matrix_free(vector_matrix, cpu, vector, managed);
	per_cpu(vector_irq, cpu)[vector] = VECTOR_SLOT_FREE;
	list_del_init(&apicd->clist);
	apicd->prev_vector = 0;
	apicd->move_in_progress = 0;
}

extern "C" void smp_irq_move_cleanup_interrupt(struct pt_regs *)
{
	unsigned int cpu = smp_processor_id();

	irq_enter();
	apic_eoi();
	raw_spin_lock(&vector_lock);
	struct apic_chip_data *apicd, *n;
	list_for_each_entry_safe(apicd, n, &cleanup_list[cpu], clist) {
		unsigned int vector = apicd->prev_vector;
		u32 irr = apic_read(APIC_IRR + (vector / 32 * 0x10));
		if (irr & (1u << (vector % 32))) {
			/* The old vector is still pending: serve it first, clean up on the next round. */
			apic->send_IPI_self(IRQ_MOVE_CLEANUP_VECTOR);
			continue;
		}
		free_moved_vector(apicd);
	}
	raw_spin_unlock(&vector_lock);
	irq_exit();
}

void irq_force_complete_move(struct irq_desc *desc)
{
	struct irq_data *irqd = irq_domain_get_irq_data(x86_vector_domain, irq_desc_get_irq(desc));
	if (!irqd)
		return;
	raw_spin_lock(&vector_lock);
	auto *apicd = (struct apic_chip_data *)irqd->chip_data;
	if (apicd && apicd->prev_vector) {
		if (apicd->move_in_progress)
			pr_warn("IRQ fixup: irq %d move in progress, old vector %d\n", irqd->irq,
				apicd->prev_vector);
		free_moved_vector(apicd);
	}
	raw_spin_unlock(&vector_lock);
}

void apic_ack_irq(struct irq_data *irqd)
{
	if (irqd_is_setaffinity_pending(irqd))
		__irq_move_irq(irqd);
	apic_eoi();
}

void apic_ack_edge(struct irq_data *irqd)
{
	irq_complete_move(irqd_cfg(irqd));
	apic_ack_irq(irqd);
}

static int apic_set_affinity(struct irq_data *irqd, const struct cpumask *dest, bool force)
{
	if (WARN_ON_ONCE(!irqd_is_activated(irqd)))
		return -EIO;
	raw_spin_lock(&vector_lock);
	cpumask_and(&vector_searchmask, dest, cpu_online_mask);
	int err;
	if (irqd_affinity_is_managed(irqd))
		err = assign_managed_vector(irqd, &vector_searchmask);
	else
		err = assign_vector_locked(irqd, &vector_searchmask);
	raw_spin_unlock(&vector_lock);
	return err ? err : IRQ_SET_MASK_OK;
}

static int apic_retrigger_irq(struct irq_data *irqd)
{
	struct apic_chip_data *apicd = apic_chip_data(irqd);
	unsigned long flags;
	raw_spin_lock_irqsave(&vector_lock, flags);
	apic->send_IPI(apicd->cpu, apicd->vector);
	raw_spin_unlock_irqrestore(&vector_lock, flags);
	return 1;
}

