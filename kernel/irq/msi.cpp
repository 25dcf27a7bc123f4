/*
 * Message-signalled interrupts: MSI descriptors with their cached message, and MSI domains
 * whose lines compose their message from the parent level and write it to the device.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/numa.h>
#include <quarn/msi.h>
#include "internals.h"

struct msi_desc *alloc_msi_entry(struct device *dev, int nvec, const struct irq_affinity_desc *affinity)
{
	struct msi_desc *desc = (struct msi_desc *)kzalloc(sizeof(*desc), GFP_KERNEL);
	if (!desc)
		return nullptr;
	INIT_LIST_HEAD(&desc->list);
	desc->dev = dev;
	desc->nvec_used = (unsigned int)nvec;
	if (affinity) {
		desc->affinity = (struct irq_affinity_desc *)kmemdup(affinity, (size_t)nvec * sizeof(*affinity),
								     GFP_KERNEL);
		if (!desc->affinity) {
			kfree(desc);
			return nullptr;
		}
	}
	return desc;
}

void free_msi_entry(struct msi_desc *entry)
{
	kfree(entry->affinity);
	kfree(entry);
}

void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg)
{
	*msg = entry->msg;
}

void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg)
{
	struct msi_desc *entry = irq_get_msi_desc(irq);
	__get_cached_msi_msg(entry, msg);
}

static inline void irq_chip_write_msi_msg(struct irq_data *data, struct msi_msg *msg)
{
	data->chip->irq_write_msi_msg(data, msg);
}

/* Only a level-capable domain on a chip that supports it may use the second message. */
static void msi_check_level(struct irq_domain *domain, struct msi_msg *msg)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	if (!(info->flags & MSI_FLAG_LEVEL_CAPABLE) || !(info->chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI))
		WARN_ON(msg[1].address_lo || msg[1].address_hi || msg[1].data);
}

int msi_domain_set_affinity(struct irq_data *irq_data, const struct cpumask *mask, bool force)
{
	struct irq_data *parent = irq_data->parent_data;
	int ret = parent->chip->irq_set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		/* The vector or the target changed: the device needs the new message. */
		struct msi_msg msg[2] = {};
		BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
		msi_check_level(irq_data->domain, msg);
		irq_chip_write_msi_msg(irq_data, msg);
	}
	return ret;
}

static int msi_domain_activate(struct irq_domain *domain, struct irq_data *irq_data, bool)
{
	struct msi_msg msg[2] = {};
	BUG_ON(irq_chip_compose_msi_msg(irq_data, msg));
	msi_check_level(irq_data->domain, msg);
	irq_chip_write_msi_msg(irq_data, msg);
	return 0;
}

static void msi_domain_deactivate(struct irq_domain *, struct irq_data *irq_data)
{
	struct msi_msg msg[2] = {};
	irq_chip_write_msi_msg(irq_data, msg);
}

static int msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	irq_hw_number_t hwirq = ops->get_hwirq ? ops->get_hwirq(info, (msi_alloc_info_t *)arg) : 0;

	if (irq_find_mapping(domain, hwirq) > 0)
		return -EEXIST;

	if (domain->parent) {
		int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, arg);
		if (ret < 0)
			return ret;
	}

	for (unsigned int i = 0; i < nr_irqs; i++) {
		int ret = ops->msi_init(domain, info, virq + i, hwirq + i, (msi_alloc_info_t *)arg);
		if (ret < 0) {
			if (ops->msi_free) {
				for (int j = (int)i - 1; j >= 0; j--)
					ops->msi_free(domain, info, virq + (unsigned int)j);
			}
			irq_domain_free_irqs_top(domain, virq, nr_irqs);
			return ret;
		}
	}
	return 0;
}

static void msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	if (info->ops->msi_free) {
		for (unsigned int i = 0; i < nr_irqs; i++)
			info->ops->msi_free(domain, info, virq + i);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static const struct irq_domain_ops msi_domain_ops = {
	.alloc = msi_domain_alloc,
	.free = msi_domain_free,
	.activate = msi_domain_activate,
	.deactivate = msi_domain_deactivate,
};

static int msi_domain_ops_init(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			       irq_hw_number_t hwirq, msi_alloc_info_t *)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, info->chip, info->chip_data);
	if (info->handler && info->handler_name) {
		__irq_set_handler(virq, info->handler, 0, info->handler_name);
		if (info->handler_data)
			irq_set_handler_data(virq, info->handler_data);
	}
	return 0;
}

static int msi_domain_ops_check(struct irq_domain *, struct msi_domain_info *, struct device *)
{
	return 0;
}

static struct msi_domain_ops msi_domain_ops_default = {
	.msi_init = msi_domain_ops_init,
	.msi_check = msi_domain_ops_check,
};

static void msi_domain_update_dom_ops(struct msi_domain_info *info)
{
	struct msi_domain_ops *ops = info->ops;
	if (ops == nullptr) {
		info->ops = &msi_domain_ops_default;
		return;
	}
	if (ops->get_hwirq == nullptr)
		ops->get_hwirq = msi_domain_ops_default.get_hwirq;
	if (ops->msi_init == nullptr)
		ops->msi_init = msi_domain_ops_default.msi_init;
	if (ops->msi_check == nullptr)
		ops->msi_check = msi_domain_ops_default.msi_check;
	if (ops->msi_prepare == nullptr)
		ops->msi_prepare = msi_domain_ops_default.msi_prepare;
	if (ops->set_desc == nullptr)
		ops->set_desc = msi_domain_ops_default.set_desc;
}

static void msi_domain_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;
	BUG_ON(!chip || !chip->irq_mask || !chip->irq_unmask);
	if (!chip->irq_set_affinity)
		chip->irq_set_affinity = msi_domain_set_affinity;
}

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent)
{
	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS)
		msi_domain_update_dom_ops(info);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		msi_domain_update_chip_ops(info);

	struct irq_domain *domain =
		irq_domain_create_hierarchy(parent, IRQ_DOMAIN_FLAG_MSI, 0, fwnode, &msi_domain_ops, info);
	if (domain && !domain->name && info->chip)
		domain->name = info->chip->name;
	return domain;
}

int msi_domain_prepare_irqs(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	int ret = ops->msi_check ? ops->msi_check(domain, info, dev) : 0;
	if (ret == 0 && ops->msi_prepare)
		ret = ops->msi_prepare(domain, dev, nvec, arg);
	return ret;
}

int msi_domain_populate_irqs(struct irq_domain *domain, struct device *dev, int virq, int nvec,
			     msi_alloc_info_t *arg)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	struct msi_desc *desc;
	int ret = 0;

	for_each_msi_entry(desc, dev) {
		/* Only single-vector descriptors whose lines already exist. */
		if (WARN_ON(!desc->irq || desc->nvec_used != 1)) {
			ret = -EINVAL;
			break;
		}
		if (!(desc->irq >= (unsigned int)virq && desc->irq < (unsigned int)(virq + nvec)))
			continue;
		if (ops->set_desc)
			ops->set_desc(arg, desc);
		ret = irq_domain_alloc_irqs_hierarchy(domain, desc->irq, 1, arg);
		if (ret)
			break;
		irq_set_msi_desc_off(desc->irq, 0, desc);
	}

	if (ret) {
		for_each_msi_entry(desc, dev) {
			if (!(desc->irq >= (unsigned int)virq && desc->irq < (unsigned int)(virq + nvec)))
				continue;
			irq_domain_free_irqs_common(domain, desc->irq, 1);
		}
	}
	return ret;
}

/* Reservation mode: activation at request time with the final vector. */
static bool msi_check_reservation_mode(struct irq_domain *domain, struct msi_domain_info *info,
				       struct device *dev)
{
	if (domain->bus_token != DOMAIN_BUS_PCI_MSI)
		return false;
	if (!(info->flags & MSI_FLAG_MUST_REACTIVATE))
		return false;
	if (pci_msi_ignore_mask)
		return false;
	if (list_empty(dev_to_msi_list(dev)))
		return false;
	struct msi_desc *desc = first_msi_entry(dev);
	return desc->msi_attrib.is_msix || desc->msi_attrib.maskbit;
}

int msi_domain_alloc_irqs(struct irq_domain *domain, struct device *dev, int nvec)
{
	struct msi_domain_info *info = (struct msi_domain_info *)domain->host_data;
	struct msi_domain_ops *ops = info->ops;
	msi_alloc_info_t arg = {};
	struct msi_desc *desc;

	int ret = msi_domain_prepare_irqs(domain, dev, nvec, &arg);
	if (ret)
		return ret;

	for_each_msi_entry(desc, dev) {
		if (ops->set_desc)
			ops->set_desc(&arg, desc);
		int virq = __irq_domain_alloc_irqs(domain, -1, desc->nvec_used, NUMA_NO_NODE, &arg, false,
						   desc->affinity);
		if (virq < 0) {
			ret = -ENOSPC;
			if (ops->handle_error)
				ret = ops->handle_error(domain, desc, ret);
			if (ops->msi_finish)
				ops->msi_finish(&arg, ret);
			return ret;
		}
		for (unsigned int i = 0; i < desc->nvec_used; i++)
			irq_set_msi_desc_off((unsigned int)virq, i, desc);
	}

	if (ops->msi_finish)
		ops->msi_finish(&arg, 0);

	bool can_reserve = msi_check_reservation_mode(domain, info, dev);

	if (info->flags & MSI_FLAG_ACTIVATE_EARLY) {
		for_each_msi_entry(desc, dev) {
			pr_debug("irq [%d-%d] for MSI\n", desc->irq, desc->irq + desc->nvec_used - 1);
			for (unsigned int i = 0; i < desc->nvec_used; i++) {
				unsigned int virq = desc->irq + i;
				struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
				if (!can_reserve) {
					irqd_clr_can_reserve(irq_data);
					if (domain->flags & IRQ_DOMAIN_MSI_NOMASK_QUIRK)
						irqd_set_msi_nomask_quirk(irq_data);
				}
				ret = irq_domain_activate_irq(irq_data, can_reserve);
				if (ret) {
					msi_domain_free_irqs(domain, dev);
					return ret;
				}
			}
		}
	}

	/* Requesting the lines activates them again, with their final vector. */
	if (can_reserve) {
		for_each_msi_entry(desc, dev) {
			for (unsigned int i = 0; i < desc->nvec_used; i++)
				irqd_clr_activated(irq_domain_get_irq_data(domain, desc->irq + i));
		}
	}
	return 0;
}

void msi_domain_free_irqs(struct irq_domain *domain, struct device *dev)
{
	struct msi_desc *desc;

	for_each_msi_entry(desc, dev) {
		if (!desc->irq)
			continue;
		for (unsigned int i = 0; i < desc->nvec_used; i++) {
			struct irq_data *irq_data = irq_domain_get_irq_data(domain, desc->irq + i);
			if (irq_data && irqd_is_activated(irq_data))
				irq_domain_deactivate_irq(irq_data);
		}
	}

	for_each_msi_entry(desc, dev) {
		if (desc->irq) {
			irq_domain_free_irqs(desc->irq, desc->nvec_used);
			desc->irq = 0;
		}
	}
}

struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain)
{
	return (struct msi_domain_info *)domain->host_data;
}
