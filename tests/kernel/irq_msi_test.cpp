/*
 * MSI descriptors and domains on a software parent domain, and the spreading of device
 * vectors over CPUs (booted with eight possible CPUs).
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/numa.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/interrupt.h>
#include <quarn/irqdomain.h>
#include <quarn/msi.h>
#include <quarn/device.h>

/* A bare device: only its MSI list is used. */
static struct device *msi_test_device(void)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (dev)
		INIT_LIST_HEAD(&dev->msi_list);
	return dev;
}

/* --- a parent that composes messages from its hwirq ---------------------------------------- */

static void mp_noop(struct irq_data *) {}
static void mp_compose(struct irq_data *d, struct msi_msg *msg)
{
	msg[0].address_lo = 0xfee00000;
	msg[0].data = (u32)d->hwirq;
}
static struct irq_chip parent_chip = {
	.name = "msiparent",
	.irq_mask = mp_noop,
	.irq_unmask = mp_noop,
	.irq_compose_msi_msg = mp_compose,
};

static int pd_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 0x40 + virq + i, &parent_chip, nullptr);
	return 0;
}
static void pd_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	irq_domain_free_irqs_common(d, virq, nr);
}
static const struct irq_domain_ops pd_ops = {
	.alloc = pd_alloc,
	.free = pd_free,
};

static struct msi_msg written[8];
static int writes;
static void msi_write(struct irq_data *d, struct msi_msg *msg)
{
	if (writes < 8)
		written[writes] = msg[0];
	writes++;
}
static struct irq_chip msi_chip = {
	.name = "testmsi",
	.irq_mask = mp_noop,
	.irq_unmask = mp_noop,
	.irq_write_msi_msg = msi_write,
};

static unsigned long next_hwirq;
static irq_hw_number_t t_get_hwirq(struct msi_domain_info *, msi_alloc_info_t *)
{
	return next_hwirq;
}
static void t_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	next_hwirq = 100 + desc->msi_attrib.entry_nr * 4;
}
static int init_fail_at = -1, inits, frees_seen[8], nfrees;
static int t_msi_init(struct irq_domain *d, struct msi_domain_info *info, unsigned int virq,
		      irq_hw_number_t hwirq, msi_alloc_info_t *)
{
	if (inits++ == init_fail_at)
		return -EIO;
	irq_domain_set_hwirq_and_chip(d, virq, hwirq, info->chip, nullptr);
	return 0;
}
static void t_msi_free(struct irq_domain *, struct msi_domain_info *, unsigned int virq)
{
	if (nfrees < 8)
		frees_seen[nfrees] = (int)virq;
	nfrees++;
}

static void msi_entry_copies_affinity(struct ktest *t)
{
	struct irq_affinity_desc masks[4] = {};
	for (int i = 0; i < 4; i++)
		cpumask_set_cpu(0, &masks[i].mask);
	masks[2].is_managed = 1;
	struct msi_desc *e = alloc_msi_entry(nullptr, 4, masks);
	KASSERT_TRUE(t, e != nullptr);
	KEXPECT_EQ(t, e->nvec_used, 4u);
	KASSERT_TRUE(t, e->affinity != nullptr && e->affinity != masks);
	KEXPECT_EQ(t, (unsigned int)e->affinity[2].is_managed, 1u);
	KEXPECT_TRUE(t, list_empty(&e->list));
	free_msi_entry(e);
	e = alloc_msi_entry(nullptr, 1, nullptr);
	KASSERT_TRUE(t, e != nullptr);
	KEXPECT_TRUE(t, e->affinity == nullptr);
	free_msi_entry(e);
}

static void msi_domain_default_ops_fill_gaps(struct ktest *t)
{
	static struct msi_domain_info bare = { .flags = MSI_FLAG_USE_DEF_DOM_OPS, .chip = &msi_chip };
	struct irq_domain *parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &pd_ops, nullptr);
	KASSERT_TRUE(t, parent != nullptr);
	struct irq_domain *d = msi_create_irq_domain(nullptr, &bare, parent);
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_TRUE(t, irq_domain_is_msi(d));
	KEXPECT_TRUE(t, bare.ops != nullptr && bare.ops->msi_init && bare.ops->msi_check);
	irq_domain_remove(d);

	/* Only the missing slot is filled; the given ones stay. */
	static struct msi_domain_ops partial = { .get_hwirq = t_get_hwirq, .msi_init = t_msi_init };
	static struct msi_domain_info info = { .flags = MSI_FLAG_USE_DEF_DOM_OPS, .ops = &partial, .chip = &msi_chip };
	d = msi_create_irq_domain(nullptr, &info, parent);
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_TRUE(t, partial.msi_init == t_msi_init && partial.get_hwirq == t_get_hwirq);
	KEXPECT_TRUE(t, partial.msi_check != nullptr);
	KEXPECT_TRUE(t, partial.msi_free == nullptr);
	irq_domain_remove(d);
	irq_domain_remove(parent);
}

static void msi_domain_allocates_activates_and_unwinds(struct ktest *t)
{
	static struct msi_domain_ops ops = {
		.get_hwirq = t_get_hwirq,
		.msi_init = t_msi_init,
		.msi_free = t_msi_free,
		.set_desc = t_set_desc,
	};
	static struct msi_domain_info info = {
		.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_ACTIVATE_EARLY,
		.ops = &ops,
		.chip = &msi_chip,
	};
	struct irq_domain *parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &pd_ops, nullptr);
	struct irq_domain *d = msi_create_irq_domain(nullptr, &info, parent);
	KASSERT_TRUE(t, parent && d);

	/* A device with one two-vector descriptor. */
	struct device *dev = msi_test_device();
	KASSERT_TRUE(t, dev != nullptr);
	struct msi_desc *e = alloc_msi_entry(dev, 2, nullptr);
	KASSERT_TRUE(t, e != nullptr);
	list_add_tail(&e->list, dev_to_msi_list(dev));

	writes = 0;
	inits = 0;
	init_fail_at = -1;
	KASSERT_EQ(t, msi_domain_alloc_irqs(d, dev, 2), 0);
	KASSERT_GT(t, e->irq, 0u);
	KEXPECT_TRUE(t, irq_get_msi_desc(e->irq) == e && irq_get_msi_desc(e->irq + 1) == e);
	KEXPECT_EQ(t, irq_get_irq_data(e->irq)->hwirq, 100ul);
	/* Activated at allocation: each line's message came from its parent level. */
	KEXPECT_EQ(t, writes, 2);
	KEXPECT_EQ(t, written[0].data, 0x40u + e->irq);
	KEXPECT_EQ(t, written[1].data, 0x40u + e->irq + 1);
	KEXPECT_TRUE(t, irqd_is_activated(irq_get_irq_data(e->irq)));
	KEXPECT_FALSE(t, irqd_can_reserve(irq_get_irq_data(e->irq)));

	/* The same hardware number again: refused before anything is allocated. */
	struct device *dev2 = msi_test_device();
	KASSERT_TRUE(t, dev2 != nullptr);
	struct msi_desc *e2 = alloc_msi_entry(dev2, 1, nullptr);
	list_add_tail(&e2->list, dev_to_msi_list(dev2));
	KEXPECT_EQ(t, msi_domain_alloc_irqs(d, dev2, 1), -ENOSPC);
	KEXPECT_EQ(t, e2->irq, 0u);

	/* Deactivation writes a zero message, then the lines go. */
	unsigned int first = e->irq;
	writes = 0;
	msi_domain_free_irqs(d, dev);
	KEXPECT_EQ(t, writes, 2);
	KEXPECT_EQ(t, written[0].data, 0u);
	KEXPECT_EQ(t, e->irq, 0u);
	KEXPECT_TRUE(t, irq_to_desc(first) == nullptr);

	/* msi_init failing on the third of four lines: the second and first are freed, in that order. */
	struct msi_desc *e4 = alloc_msi_entry(dev2, 4, nullptr);
	list_del(&e2->list);
	list_add_tail(&e4->list, dev_to_msi_list(dev2));
	e4->msi_attrib.entry_nr = 3;
	inits = 0;
	init_fail_at = 2;
	nfrees = 0;
	KEXPECT_EQ(t, msi_domain_alloc_irqs(d, dev2, 4), -ENOSPC);
	KEXPECT_EQ(t, nfrees, 2);
	KEXPECT_GT(t, frees_seen[0], frees_seen[1]);
	KEXPECT_EQ(t, e4->irq, 0u);
	init_fail_at = -1;

	free_msi_entry(e4);
	free_msi_entry(e2);
	free_msi_entry(e);
	kfree(dev2);
	kfree(dev);
	irq_domain_remove(d);
	irq_domain_remove(parent);
}

/* --- affinity spreading ------------------------------------------------------------------- */

static void spread_keeps_reserved_vectors_on_default(struct ktest *t)
{
	unsigned int n = num_possible_cpus();
	KASSERT_GT(t, n, 0u);
	/* One vector per possible CPU between a leading and a trailing reserved vector. */
	struct irq_affinity affd = {};
	affd.pre_vectors = 1;
	affd.post_vectors = 1;
	struct irq_affinity_desc *m = irq_create_affinity_masks(n + 2, &affd);
	KASSERT_TRUE(t, m != nullptr);
	KEXPECT_TRUE(t, cpumask_equal(&m[0].mask, irq_default_affinity));
	KEXPECT_TRUE(t, cpumask_equal(&m[n + 1].mask, irq_default_affinity));
	KEXPECT_EQ(t, (unsigned int)(m[0].is_managed + m[n + 1].is_managed), 0u);
	struct cpumask seen = {};
	for (unsigned int v = 1; v <= n; v++) {
		KEXPECT_EQ(t, cpumask_weight(&m[v].mask), 1u);
		KEXPECT_FALSE(t, cpumask_intersects(&seen, &m[v].mask));
		cpumask_or(&seen, &seen, &m[v].mask);
		KEXPECT_EQ(t, (unsigned int)m[v].is_managed, 1u);
	}
	KEXPECT_TRUE(t, cpumask_equal(&seen, cpu_possible_mask));
	KEXPECT_EQ(t, affd.nr_sets, 1u);
	kfree(m);

	/* With eight CPUs in one node, two spread vectors get four CPUs each. */
	if (n == 8) {
		struct irq_affinity two = {};
		two.pre_vectors = 1;
		two.post_vectors = 1;
		m = irq_create_affinity_masks(4, &two);
		KASSERT_TRUE(t, m != nullptr);
		KEXPECT_EQ(t, cpumask_weight(&m[1].mask), 4u);
		KEXPECT_EQ(t, cpumask_weight(&m[2].mask), 4u);
		KEXPECT_FALSE(t, cpumask_intersects(&m[1].mask, &m[2].mask));
		kfree(m);
	}

	/* Nothing to spread: the driver still hears of it, and gets nothing. */
	static unsigned int calc_arg;
	struct irq_affinity none = {};
	none.pre_vectors = 2;
	none.post_vectors = 1;
	none.calc_sets = [](struct irq_affinity *a, unsigned int n) {
		calc_arg = n + 1;
		a->nr_sets = 1;
		a->set_size[0] = n;
	};
	KEXPECT_TRUE(t, irq_create_affinity_masks(3, &none) == nullptr);
	KEXPECT_EQ(t, calc_arg, 1u);

	struct irq_affinity cnt = {};
	cnt.pre_vectors = 1;
	cnt.post_vectors = 1;
	KEXPECT_EQ(t, irq_calc_affinity_vectors(2, 16, &cnt), 2u + min(n, 14u));
	KEXPECT_EQ(t, irq_calc_affinity_vectors(1, 16, &cnt), 0u);
}

KTEST_SUITE(irq_msi, KTEST_CASE(msi_entry_copies_affinity), KTEST_CASE(msi_domain_default_ops_fill_gaps),
	    KTEST_CASE(msi_domain_allocates_activates_and_unwinds),
	    KTEST_CASE(spread_keeps_reserved_vectors_on_default));
