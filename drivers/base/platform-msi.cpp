/*
 * Platform MSI: a per-device record with a device identifier, one single-vector message
 * descriptor per interrupt on the device's MSI list, and the controller's domain with default
 * chip operations. Each message is programmed by the device's own write function.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/platform-msi.h>
#include <quarn/msi.h>
#include <quarn/irq.h>
#include <quarn/irqdomain.h>
#include <quarn/idr.h>
#include <quarn/slab.h>
#include <quarn/bug.h>
#include <quarn/err.h>

struct platform_msi_priv_data {
	struct device *dev;
	void *host_data;
	msi_alloc_info_t arg;
	irq_write_msi_msg_t write_msg;
	int devid;
};

static DEFINE_IDA(platform_msi_devid_ida);

/* The device's list of message descriptors. */
struct list_head *dev_to_msi_list(struct device *dev)
{
	return &dev->msi_list;
}

static void platform_msi_write_msg(struct irq_data *data, struct msi_msg *msg)
{
	struct msi_desc *desc = irq_data_get_msi_desc(data);
	struct platform_msi_priv_data *priv_data = desc->platform.msi_priv_data;
	priv_data->write_msg(desc, msg);
}

static void platform_msi_update_chip_ops(struct msi_domain_info *info)
{
	struct irq_chip *chip = info->chip;
	BUG_ON(!chip);
	if (!chip->irq_mask)
		chip->irq_mask = irq_chip_mask_parent;
	if (!chip->irq_unmask)
		chip->irq_unmask = irq_chip_unmask_parent;
	if (!chip->irq_eoi)
		chip->irq_eoi = irq_chip_eoi_parent;
	if (!chip->irq_set_affinity)
		chip->irq_set_affinity = msi_domain_set_affinity;
	if (!chip->irq_write_msi_msg)
		chip->irq_write_msi_msg = platform_msi_write_msg;
	if (WARN_ON((info->flags & MSI_FLAG_LEVEL_CAPABLE) && !(chip->flags & IRQCHIP_SUPPORTS_LEVEL_MSI)))
		info->flags &= ~MSI_FLAG_LEVEL_CAPABLE;
}

struct irq_domain *platform_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
						  struct irq_domain *parent)
{
	/* The default domain operations need a table; none is filled in on this platform. */
	if (info->flags & MSI_FLAG_USE_DEF_DOM_OPS)
		BUG_ON(!info->ops);
	if (info->flags & MSI_FLAG_USE_DEF_CHIP_OPS)
		platform_msi_update_chip_ops(info);
	struct irq_domain *domain = msi_create_irq_domain(fwnode, info, parent);
	if (domain)
		irq_domain_update_bus_token(domain, DOMAIN_BUS_PLATFORM_MSI);
	return domain;
}

static void platform_msi_free_descs(struct device *dev, int base, int nvec)
{
	struct msi_desc *desc, *tmp;
	list_for_each_entry_safe(desc, tmp, dev_to_msi_list(dev), list) {
		if (desc->platform.msi_index >= base && desc->platform.msi_index < (base + nvec)) {
			list_del(&desc->list);
			free_msi_entry(desc);
		}
	}
}

static int platform_msi_alloc_descs_with_irq(struct device *dev, int virq, int nvec,
					     struct platform_msi_priv_data *data)
{
	struct msi_desc *desc;
	int i, base = 0;
	if (!list_empty(dev_to_msi_list(dev))) {
		desc = list_last_entry(dev_to_msi_list(dev), struct msi_desc, list);
		base = desc->platform.msi_index + 1;
	}
	for (i = 0; i < nvec; i++) {
		desc = alloc_msi_entry(dev, 1, nullptr);
		if (!desc)
			break;
		desc->platform.msi_priv_data = data;
		desc->platform.msi_index = (u16)(base + i);
		desc->irq = virq ? (unsigned int)(virq + i) : 0;
		list_add_tail(&desc->list, dev_to_msi_list(dev));
	}
	if (i != nvec) {
		platform_msi_free_descs(dev, base, nvec);
		return -ENOMEM;
	}
	return 0;
}

static int platform_msi_alloc_descs(struct device *dev, int nvec, struct platform_msi_priv_data *data)
{
	return platform_msi_alloc_descs_with_irq(dev, 0, nvec, data);
}

static struct platform_msi_priv_data *platform_msi_alloc_priv_data(struct device *dev, unsigned int nvec,
								   irq_write_msi_msg_t write_msi_msg)
{
	/* Limit the number of interrupts to 2048 per device, and refuse a foreign domain. */
	if (!dev->msi_domain || !write_msi_msg || !nvec || nvec > MAX_DEV_MSIS)
		return (struct platform_msi_priv_data *)ERR_PTR(-EINVAL);
	if (dev->msi_domain->bus_token != DOMAIN_BUS_PLATFORM_MSI) {
		dev_err(dev, "Incompatible msi_domain, giving up\n");
		return (struct platform_msi_priv_data *)ERR_PTR(-EINVAL);
	}
	/* Already had a helping of MSI? Greed... */
	if (!list_empty(dev_to_msi_list(dev)))
		return (struct platform_msi_priv_data *)ERR_PTR(-EBUSY);

	struct platform_msi_priv_data *datap =
		(struct platform_msi_priv_data *)kzalloc(sizeof(*datap), GFP_KERNEL);
	if (!datap)
		return (struct platform_msi_priv_data *)ERR_PTR(-ENOMEM);
	datap->devid = ida_alloc_max(&platform_msi_devid_ida, (1U << DEV_ID_SHIFT) - 1, GFP_KERNEL);
	if (datap->devid < 0) {
		int err = datap->devid;
		kfree(datap);
		return (struct platform_msi_priv_data *)ERR_PTR(err);
	}
	datap->write_msg = write_msi_msg;
	datap->dev = dev;
	return datap;
}

static void platform_msi_free_priv_data(struct platform_msi_priv_data *data)
{
	ida_free(&platform_msi_devid_ida, (unsigned int)data->devid);
	kfree(data);
}

int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec, irq_write_msi_msg_t write_msi_msg)
{
	struct platform_msi_priv_data *priv_data = platform_msi_alloc_priv_data(dev, nvec, write_msi_msg);
	if (IS_ERR(priv_data))
		return (int)PTR_ERR(priv_data);
	int err = platform_msi_alloc_descs(dev, (int)nvec, priv_data);
	if (err)
		goto out_free_priv_data;
	err = msi_domain_alloc_irqs(dev->msi_domain, dev, (int)nvec);
	if (err)
		goto out_free_desc;
	return 0;

out_free_desc:
	platform_msi_free_descs(dev, 0, (int)nvec);
out_free_priv_data:
	platform_msi_free_priv_data(priv_data);
	return err;
}

void platform_msi_domain_free_irqs(struct device *dev)
{
	struct platform_msi_priv_data *data = nullptr;
	if (!list_empty(dev_to_msi_list(dev)))
		data = first_msi_entry(dev)->platform.msi_priv_data;
	/*
	 * Deactivating the interrupts writes a last message through the record's write function:
	 * the record goes only after that.
	 */
	msi_domain_free_irqs(dev->msi_domain, dev);
	platform_msi_free_descs(dev, 0, MAX_DEV_MSIS);
	if (data)
		platform_msi_free_priv_data(data);
}

void *platform_msi_get_host_data(struct irq_domain *domain)
{
	struct platform_msi_priv_data *data = (struct platform_msi_priv_data *)domain->host_data;
	return data->host_data;
}

struct irq_domain *__platform_msi_create_device_domain(struct device *dev, unsigned int nvec, bool is_tree,
						       irq_write_msi_msg_t write_msi_msg,
						       const struct irq_domain_ops *ops, void *host_data)
{
	struct platform_msi_priv_data *data = platform_msi_alloc_priv_data(dev, nvec, write_msi_msg);
	if (IS_ERR(data))
		return nullptr;
	data->host_data = host_data;
	struct irq_domain *domain = irq_domain_create_hierarchy(dev->msi_domain, 0, is_tree ? 0 : nvec,
								 dev->fwnode, ops, data);
	if (!domain)
		goto free_priv;
	if (msi_domain_prepare_irqs(domain->parent, dev, (int)nvec, &data->arg))
		goto free_domain;
	return domain;

free_domain:
	irq_domain_remove(domain);
free_priv:
	platform_msi_free_priv_data(data);
	return nullptr;
}

void platform_msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nvec)
{
	struct platform_msi_priv_data *data = (struct platform_msi_priv_data *)domain->host_data;
	struct msi_desc *desc, *tmp;
	list_for_each_entry_safe(desc, tmp, dev_to_msi_list(data->dev), list) {
		if (WARN_ON(!desc->irq || desc->nvec_used != 1))
			return;
		if (!(desc->irq >= virq && desc->irq < (virq + nvec)))
			continue;
		irq_domain_free_irqs_common(domain, desc->irq, 1);
		list_del(&desc->list);
		free_msi_entry(desc);
	}
}

int platform_msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	struct platform_msi_priv_data *data = (struct platform_msi_priv_data *)domain->host_data;
	int err = platform_msi_alloc_descs_with_irq(data->dev, (int)virq, (int)nr_irqs, data);
	if (err)
		return err;
	err = msi_domain_populate_irqs(domain->parent, data->dev, (int)virq, (int)nr_irqs, &data->arg);
	if (err)
		platform_msi_domain_free(domain, virq, nr_irqs);
	return err;
}
