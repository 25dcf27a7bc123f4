/* Platform MSI on a software parent domain: per-device records, descriptors and their limits. */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/irqdomain.h>
#include <quarn/msi.h>
#include <quarn/platform-msi.h>
#include <quarn/slab.h>

static void pm_noop(struct irq_data *) {}
static void pm_compose(struct irq_data *d, struct msi_msg *msg)
{
	msg[0].address_lo = 0xfee00000;
	msg[0].data = (u32)d->hwirq;
}
static struct irq_chip pm_parent_chip = {
	.name = "pmsiparent",
	.irq_mask = pm_noop,
	.irq_unmask = pm_noop,
	.irq_compose_msi_msg = pm_compose,
};

static int pm_alloc(struct irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_hwirq_and_chip(d, virq + i, 0x80 + virq + i, &pm_parent_chip, nullptr);
	return 0;
}
static void pm_free(struct irq_domain *d, unsigned int virq, unsigned int nr)
{
	irq_domain_free_irqs_common(d, virq, nr);
}
static const struct irq_domain_ops pm_parent_ops = { .alloc = pm_alloc, .free = pm_free };

static irq_hw_number_t pm_next_hwirq;
static int pm_fail_init;
static irq_hw_number_t pm_get_hwirq(struct msi_domain_info *, msi_alloc_info_t *)
{
	return pm_next_hwirq;
}
static void pm_set_desc(msi_alloc_info_t *arg, struct msi_desc *desc)
{
	arg->desc = desc;
	pm_next_hwirq = 0x1000 + desc->platform.msi_index;
}
static int pm_msi_init(struct irq_domain *d, struct msi_domain_info *info, unsigned int virq, irq_hw_number_t hwirq,
		       msi_alloc_info_t *)
{
	if (pm_fail_init)
		return -EIO;
	irq_domain_set_hwirq_and_chip(d, virq, hwirq, info->chip, nullptr);
	return 0;
}

static struct msi_domain_ops pm_ops = {
	.get_hwirq = pm_get_hwirq,
	.msi_init = pm_msi_init,
	.set_desc = pm_set_desc,
};
/* Only a name: the default chip operations fill the rest, the message write included. */
static struct irq_chip pm_chip = { .name = "pmsi" };
static struct msi_domain_info pm_info = {
	.flags = MSI_FLAG_USE_DEF_DOM_OPS | MSI_FLAG_USE_DEF_CHIP_OPS | MSI_FLAG_ACTIVATE_EARLY |
		 MSI_FLAG_LEVEL_CAPABLE,
	.ops = &pm_ops,
	.chip = &pm_chip,
};

static int pm_writes;
static u16 pm_written_index[8];
static void pm_device_write(struct msi_desc *desc, struct msi_msg *msg)
{
	if (pm_writes < 8)
		pm_written_index[pm_writes] = desc->platform.msi_index;
	pm_writes++;
}

static void pmsi_dev_release(struct device *dev)
{
	kfree(dev);
}

static unsigned int msi_desc_count(struct device *dev)
{
	unsigned int n = 0;
	struct msi_desc *desc;
	for_each_msi_entry(desc, dev)
		n++;
	return n;
}

static void platform_msi_records_and_limits(struct ktest *t)
{
	struct irq_domain *parent = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &pm_parent_ops, nullptr);
	KASSERT_TRUE(t, parent != nullptr);
	ktest_expect_warnings(t, "drivers/base/platform-msi.cpp", 1);
	struct irq_domain *d = platform_msi_create_irq_domain(nullptr, &pm_info, parent);
	KASSERT_TRUE(t, d != nullptr);
	KEXPECT_EQ(t, (int)d->bus_token, (int)DOMAIN_BUS_PLATFORM_MSI);
	KEXPECT_TRUE(t, pm_chip.irq_write_msi_msg != nullptr && pm_chip.irq_mask == irq_chip_mask_parent);
	/* The chip cannot do level-triggered MSI: the claim is dropped (with a warning). */
	KEXPECT_FALSE(t, pm_info.flags & MSI_FLAG_LEVEL_CAPABLE);

	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	KASSERT_TRUE(t, dev != nullptr);
	device_initialize(dev);
	dev->release = pmsi_dev_release;
	(void)dev_set_name(dev, "ktest-pmsi");
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, 1, pm_device_write), -EINVAL);
	dev->msi_domain = d;
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, 0, pm_device_write), -EINVAL);
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, MAX_DEV_MSIS + 1, pm_device_write), -EINVAL);
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, 1, nullptr), -EINVAL);

	KASSERT_EQ(t, platform_msi_domain_alloc_irqs(dev, 4, pm_device_write), 0);
	KEXPECT_EQ(t, msi_desc_count(dev), 4u);
	KEXPECT_EQ(t, pm_writes, 4);
	KEXPECT_EQ(t, pm_written_index[3], 3);
	struct msi_desc *last = list_last_entry(dev_to_msi_list(dev), struct msi_desc, list);
	KEXPECT_GT(t, last->irq, 0u);
	KEXPECT_EQ(t, irq_get_irq_data(last->irq)->hwirq, 0x1003ul);
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, 2, pm_device_write), -EBUSY);
	/* Freeing deactivates each line: its last message still goes through the device's write. */
	pm_writes = 0;
	platform_msi_domain_free_irqs(dev);
	KEXPECT_EQ(t, pm_writes, 4);
	KEXPECT_EQ(t, msi_desc_count(dev), 0u);

	/* A failed domain allocation leaves no descriptors behind. */
	pm_fail_init = 1;
	KEXPECT_LT(t, platform_msi_domain_alloc_irqs(dev, 2, pm_device_write), 0);
	KEXPECT_EQ(t, msi_desc_count(dev), 0u);
	pm_fail_init = 0;

	/* A device domain keeps the caller's host data. */
	static int host;
	struct irq_domain *dd = __platform_msi_create_device_domain(dev, 2, false, pm_device_write, &pm_parent_ops,
								   &host);
	KASSERT_TRUE(t, dd != nullptr);
	KEXPECT_EQ(t, platform_msi_get_host_data(dd), (void *)&host);
	irq_domain_remove(dd);

	/* An MSI domain of another kind is refused. */
	static struct irq_chip other_chip = { .name = "othermsi", .irq_mask = pm_noop, .irq_unmask = pm_noop };
	static struct msi_domain_info other_info = { .flags = MSI_FLAG_USE_DEF_DOM_OPS, .chip = &other_chip };
	struct irq_domain *other = msi_create_irq_domain(nullptr, &other_info, parent);
	KASSERT_TRUE(t, other != nullptr);
	dev->msi_domain = other;
	KEXPECT_EQ(t, platform_msi_domain_alloc_irqs(dev, 1, pm_device_write), -EINVAL);

	irq_domain_remove(other);
	irq_domain_remove(d);
	irq_domain_remove(parent);
	put_device(dev);
}

KTEST_SUITE(platform_msi, KTEST_CASE(platform_msi_records_and_limits));
