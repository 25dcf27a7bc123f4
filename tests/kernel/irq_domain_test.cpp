/*
 * Interrupt-domain tests: linear and tree reverse maps, plain mapping and unmapping, the
 * firmware-specification type rules, and hierarchy allocation with its unwinding.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/numa.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/interrupt.h>
#include <quarn/irqdomain.h>

static void dm_noop(struct irq_data *) {}
static struct irq_chip dm_chip = {
	.name = "dmchip",
	.irq_mask = dm_noop,
	.irq_unmask = dm_noop,
	.irq_eoi = dm_noop,
};

static int map_calls, unmap_calls;
static int dm_map(struct irq_domain *, unsigned int virq, irq_hw_number_t)
{
	map_calls++;
	irq_set_chip_and_handler(virq, &dm_chip, handle_fasteoi_irq);
	return 0;
}
static void dm_unmap(struct irq_domain *, unsigned int)
{
	unmap_calls++;
}

static const struct irq_domain_ops plain_ops = {
	.map = dm_map,
	.unmap = dm_unmap,
	.xlate = irq_domain_xlate_twocell,
};

static void linear_domain_maps_through_array_and_tree(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/irqdomain.cpp", 1);
	struct fwnode_handle *fw = irq_domain_alloc_named_fwnode("irqtest-linear");
	KASSERT_TRUE(t, fw != nullptr);
	/* 16 array slots; hardware numbers up to 63 are valid, the rest go to the tree. */
	struct irq_domain *d = __irq_domain_add(fw, 16, 64, 0, &plain_ops, nullptr);
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_STREQ(t, d->name, "irqtest-linear");
	map_calls = unmap_calls = 0;

	unsigned int v5 = irq_create_mapping(d, 5);
	unsigned int v20 = irq_create_mapping(d, 20);
	KASSERT_NE(t, v5, 0u);
	KASSERT_NE(t, v20, 0u);
	KEXPECT_EQ(t, map_calls, 2);
	KEXPECT_EQ(t, d->linear_revmap[5], v5);
	KEXPECT_EQ(t, irq_find_mapping(d, 5), v5);
	KEXPECT_EQ(t, irq_find_mapping(d, 20), v20);
	KEXPECT_EQ(t, irq_find_mapping(d, 21), 0u);
	KEXPECT_EQ(t, d->mapcount, 2u);
	/* An existing mapping is returned as is, without a new number. */
	KEXPECT_EQ(t, irq_create_mapping(d, 20), v20);
	KEXPECT_EQ(t, map_calls, 2);
	/* Beyond hwirq_max: refused. */
	int spare = irq_alloc_desc(NUMA_NO_NODE);
	KASSERT_GT(t, spare, 0);
	KEXPECT_EQ(t, irq_domain_associate(d, (unsigned int)spare, 64), -EINVAL);
	irq_free_desc((unsigned int)spare);
	/* Mapped lines become requestable. */
	KEXPECT_FALSE(t, irq_to_desc(v5)->status_use_accessors & IRQ_NOREQUEST);

	/* Firmware spec: a type is recorded once; a different one later is refused. */
	struct irq_fwspec spec = {};
	spec.fwnode = fw;
	spec.param_count = 2;
	spec.param[0] = 5;
	spec.param[1] = IRQ_TYPE_LEVEL_HIGH;
	KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), v5);
	KEXPECT_EQ(t, irq_get_trigger_type(v5), (u32)IRQ_TYPE_LEVEL_HIGH);
	spec.param[1] = IRQ_TYPE_EDGE_RISING;
	KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), 0u);
	spec.param[1] = IRQ_TYPE_NONE;
	KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), v5);

	irq_dispose_mapping(v5);
	irq_dispose_mapping(v20);
	KEXPECT_EQ(t, unmap_calls, 2);
	KEXPECT_EQ(t, irq_find_mapping(d, 5), 0u);
	KEXPECT_EQ(t, irq_find_mapping(d, 20), 0u);
	KEXPECT_EQ(t, d->mapcount, 0u);
	KEXPECT_TRUE(t, irq_to_desc(v5) == nullptr);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fw);
}

static void bus_token_renames_once(struct ktest *t)
{
	struct fwnode_handle *fw = irq_domain_alloc_named_fwnode("VECTORT");
	struct irq_domain *d = irq_domain_create_tree(fw, &plain_ops, nullptr);
	KASSERT_TRUE(t, d != nullptr);
	irq_domain_update_bus_token(d, DOMAIN_BUS_PCI_MSI);
	KEXPECT_STREQ(t, d->name, "VECTORT-3");
	irq_domain_update_bus_token(d, DOMAIN_BUS_PCI_MSI);
	KEXPECT_STREQ(t, d->name, "VECTORT-3");
	/* Found by handle and token. */
	KEXPECT_TRUE(t, irq_find_matching_fwnode(fw, DOMAIN_BUS_PCI_MSI) == d);
	KEXPECT_TRUE(t, irq_find_matching_fwnode(fw, DOMAIN_BUS_WIRED) == nullptr);
	irq_domain_remove(d);
	irq_domain_free_fwnode(fw);
}

/* --- a two-level hierarchy: a "parent" that hands out hwirq = virq and a child on top. ------ */

static int parent_allocs, child_fail_at = -1;
static int activations;

static int parent_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++) {
		parent_allocs++;
		irq_domain_set_hwirq_and_chip(d, virq + i, 1000 + virq + i, &dm_chip, nullptr);
	}
	return 0;
}

static void parent_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	irq_domain_free_irqs_common(d, virq, nr);
	parent_allocs -= (int)nr;
}

static int parent_activate(struct irq_domain *, struct irq_data *, bool)
{
	activations++;
	return 0;
}

static const struct irq_domain_ops parent_ops = {
	.alloc = parent_alloc,
	.free = parent_free,
	.activate = parent_activate,
};

static int child_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	for (unsigned int i = 0; i < nr; i++) {
		if ((int)i == child_fail_at) {
			irq_domain_free_irqs_parent(d, virq, nr);
			return -ENOSPC;
		}
		irq_domain_set_info(d, virq + i, 7 + i, &dm_chip, nullptr, handle_fasteoi_irq, nullptr, "child");
	}
	return 0;
}

static void child_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	irq_domain_free_irqs_top(d, virq, nr);
}

static int child_activate(struct irq_domain *, struct irq_data *, bool)
{
	activations++;
	return 0;
}

static const struct irq_domain_ops child_ops = {
	.alloc = child_alloc,
	.free = child_free,
	.activate = child_activate,
};

static irqreturn_t dm_handler(int, void *)
{
	return IRQ_HANDLED;
}

static void hierarchy_allocates_every_level(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/irqdomain.cpp", 1);
	struct irq_domain *parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, nullptr);
	struct irq_domain *child = irq_domain_create_hierarchy(parent, 0, 0, nullptr, &child_ops, nullptr);
	KASSERT_TRUE(t, parent && child);
	KEXPECT_TRUE(t, irq_domain_is_hierarchy(child));
	parent_allocs = 0;
	child_fail_at = -1;

	int virq = irq_domain_alloc_irqs(child, 2, NUMA_NO_NODE, nullptr);
	KASSERT_GT(t, virq, 0);
	KEXPECT_EQ(t, parent_allocs, 2);
	for (unsigned int i = 0; i < 2; i++) {
		struct irq_data *top = irq_get_irq_data((unsigned int)virq + i);
		KASSERT_TRUE(t, top && top->parent_data);
		KEXPECT_TRUE(t, top->domain == child);
		KEXPECT_EQ(t, top->hwirq, 7ul + i);
		KEXPECT_TRUE(t, top->parent_data->domain == parent);
		KEXPECT_EQ(t, top->parent_data->hwirq, 1000ul + (unsigned int)virq + i);
		KEXPECT_EQ(t, irq_find_mapping(child, 7 + i), (unsigned int)virq + i);
		KEXPECT_EQ(t, irq_find_mapping(parent, 1000 + (unsigned int)virq + i), (unsigned int)virq + i);
	}

	/* Requesting activates parents first, then the child. */
	activations = 0;
	int cookie;
	KASSERT_EQ(t, request_irq((unsigned int)virq, dm_handler, 0, "h", &cookie), 0);
	KEXPECT_EQ(t, activations, 2);
	KEXPECT_TRUE(t, irqd_is_activated(irq_get_irq_data((unsigned int)virq)));
	/* A line with an action cannot get another level pushed on top. */
	KEXPECT_EQ(t, irq_domain_push_irq(child, virq, nullptr), -EBUSY);
	free_irq((unsigned int)virq, &cookie);
	KEXPECT_FALSE(t, irqd_is_activated(irq_get_irq_data((unsigned int)virq)));

	irq_domain_free_irqs((unsigned int)virq, 2);
	KEXPECT_EQ(t, parent_allocs, 0);
	KEXPECT_EQ(t, irq_find_mapping(child, 7), 0u);
	KEXPECT_TRUE(t, irq_to_desc((unsigned int)virq) == nullptr);

	/* A failing top allocation leaves no descriptor, no inner level and no mapping. */
	child_fail_at = 1;
	int bad = irq_domain_alloc_irqs(child, 2, NUMA_NO_NODE, nullptr);
	KEXPECT_EQ(t, bad, -ENOSPC);
	KEXPECT_EQ(t, parent_allocs, 0);
	KEXPECT_EQ(t, child->mapcount, 0u);
	KEXPECT_EQ(t, parent->mapcount, 0u);
	child_fail_at = -1;

	irq_domain_remove(child);
	irq_domain_remove(parent);
}


static int push_alloc(struct irq_domain *d, unsigned int virq, unsigned int, void *)
{
	return irq_domain_set_hwirq_and_chip(d, virq, 77, &dm_chip, nullptr);
}
static void push_free(struct irq_domain *, unsigned int, unsigned int) {}
static const struct irq_domain_ops push_ops = {
	.alloc = push_alloc,
	.free = push_free,
};

static void push_and_pop_a_top_level(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/irq/irqdomain.cpp", 1);
	struct irq_domain *parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, nullptr);
	struct irq_domain *top = irq_domain_create_hierarchy(parent, 0, 0, nullptr, &push_ops, nullptr);
	KASSERT_TRUE(t, parent && top);
	child_fail_at = -1;
	int virq = irq_domain_alloc_irqs(parent, 1, NUMA_NO_NODE, nullptr);
	KASSERT_GT(t, virq, 0);
	unsigned long phw = 1000ul + (unsigned int)virq;

	/* Only a domain whose parent owns the outermost level may be pushed. */
	KEXPECT_EQ(t, irq_domain_push_irq(parent, virq, nullptr), -EINVAL);
	KASSERT_EQ(t, irq_domain_push_irq(top, virq, nullptr), 0);
	struct irq_data *outer = irq_get_irq_data((unsigned int)virq);
	KEXPECT_TRUE(t, outer->domain == top && outer->hwirq == 77ul);
	KASSERT_TRUE(t, outer->parent_data != nullptr);
	KEXPECT_TRUE(t, outer->parent_data->domain == parent && outer->parent_data->hwirq == phw);
	KEXPECT_EQ(t, irq_find_mapping(top, 77), (unsigned int)virq);
	/* The parent's reverse map follows its level to the new place. */
	KEXPECT_EQ(t, irq_find_mapping(parent, phw), (unsigned int)virq);
	KEXPECT_TRUE(t, irq_domain_get_irq_data(parent, (unsigned int)virq) == outer->parent_data);

	KASSERT_EQ(t, irq_domain_pop_irq(top, virq), 0);
	outer = irq_get_irq_data((unsigned int)virq);
	KEXPECT_TRUE(t, outer->domain == parent && outer->hwirq == phw && outer->parent_data == nullptr);
	KEXPECT_EQ(t, irq_find_mapping(top, 77), 0u);
	KEXPECT_EQ(t, irq_find_mapping(parent, phw), (unsigned int)virq);
	/* Nothing left to pop. */
	KEXPECT_EQ(t, irq_domain_pop_irq(top, virq), -EINVAL);

	irq_domain_free_irqs((unsigned int)virq, 1);
	KEXPECT_EQ(t, irq_find_mapping(parent, phw), 0u);
	irq_domain_remove(top);
	irq_domain_remove(parent);
}

KTEST_SUITE(irq_domain, KTEST_CASE(linear_domain_maps_through_array_and_tree), KTEST_CASE(bus_token_renames_once),
	    KTEST_CASE(hierarchy_allocates_every_level), KTEST_CASE(push_and_pop_a_top_level));
