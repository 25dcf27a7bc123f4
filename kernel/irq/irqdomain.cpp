/*
 * Interrupt domains: the registry, reverse maps from hardware numbers, plain mappings,
 * firmware-specification mapping, hierarchy allocation with unwinding, push/pop of a top
 * level, activation, and name-only firmware handles.
 */
#include <quarn/kernel.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/numa.h>
#include "internals.h"

static LIST_HEAD(irq_domain_list);
static DEFINE_IRQ_MUTEX(irq_domain_mutex);
static struct irq_domain *irq_default_domain;
static atomic_t unknown_domains;

/* A formatted name in a new allocation, or null. */
static __printf(2, 3) char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int len = vsnprintf(nullptr, 0, fmt, ap);
	va_end(ap);
	char *p = (char *)kmalloc((size_t)len + 1, gfp);
	if (!p)
		return nullptr;
	va_start(ap, fmt);
	vsnprintf(p, (size_t)len + 1, fmt, ap);
	va_end(ap);
	return p;
}

const struct fwnode_operations irqchip_fwnode_ops = {};

struct fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	struct irqchip_fwid *fwid = (struct irqchip_fwid *)kzalloc(sizeof(*fwid), GFP_KERNEL);
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!fwid || !n) {
		kfree(fwid);
		kfree(n);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->pa = pa;
	fwid->fwnode.ops = &irqchip_fwnode_ops;
	return &fwid->fwnode;
}

void irq_domain_free_fwnode(struct fwnode_handle *fwnode)
{
	if (WARN_ON(!is_fwnode_irqchip(fwnode)))
		return;
	struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
	kfree(fwid->name);
	kfree(fwid);
}

struct irq_domain *__irq_domain_add(struct fwnode_handle *fwnode, int size, irq_hw_number_t hwirq_max,
				    int direct_max, const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = (struct irq_domain *)kzalloc(
		sizeof(*domain) + sizeof(unsigned int) * (size_t)size, GFP_KERNEL);
	if (!domain)
		return nullptr;

	if (is_fwnode_irqchip(fwnode)) {
		struct irqchip_fwid *fwid = container_of(fwnode, struct irqchip_fwid, fwnode);
		switch (fwid->type) {
		case IRQCHIP_FWNODE_NAMED:
		case IRQCHIP_FWNODE_NAMED_ID:
			domain->name = kstrdup(fwid->name, GFP_KERNEL);
			if (!domain->name) {
				kfree(domain);
				return nullptr;
			}
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			break;
		default:
			domain->name = fwid->name;
			break;
		}
		domain->fwnode = fwnode;
	}

	if (!domain->name) {
		if (fwnode)
			pr_err("irq: Invalid fwnode type for irqdomain\n");
		domain->name = kasprintf(GFP_KERNEL, "unknown-%d", atomic_inc_return(&unknown_domains));
		if (!domain->name) {
			kfree(domain);
			return nullptr;
		}
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	}

	INIT_RADIX_TREE(&domain->revmap_tree, GFP_KERNEL);
	irq_mutex_init(&domain->revmap_tree_mutex);
	domain->ops = ops;
	domain->host_data = host_data;
	domain->hwirq_max = hwirq_max;
	domain->revmap_size = (unsigned int)size;
	domain->revmap_direct_max_irq = (unsigned int)direct_max;
	if (ops && ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;

	irq_mutex_lock(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
	irq_mutex_unlock(&irq_domain_mutex);
	pr_debug("irq: Added domain %s\n", domain->name);
	return domain;
}

static bool revmap_tree_empty(struct irq_domain *domain)
{
	return radix_tree_empty(&domain->revmap_tree);
}

void irq_domain_remove(struct irq_domain *domain)
{
	irq_mutex_lock(&irq_domain_mutex);
	WARN_ON(!revmap_tree_empty(domain));
	list_del(&domain->link);
	if (irq_default_domain == domain)
		irq_default_domain = nullptr;
	irq_mutex_unlock(&irq_domain_mutex);

	pr_debug("irq: Removed domain %s\n", domain->name);
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

void irq_domain_update_bus_token(struct irq_domain *domain, enum irq_domain_bus_token bus_token)
{
	if (domain->bus_token == bus_token)
		return;
	irq_mutex_lock(&irq_domain_mutex);
	domain->bus_token = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, (int)bus_token);
	if (!name) {
		irq_mutex_unlock(&irq_domain_mutex);
		return;
	}
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	else
		domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	domain->name = name;
	irq_mutex_unlock(&irq_domain_mutex);
}

struct irq_domain *irq_domain_create_hierarchy(struct irq_domain *parent, unsigned int flags,
					       unsigned int size, struct fwnode_handle *fwnode,
					       const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain;
	if (size)
		domain = irq_domain_create_linear(fwnode, size, ops, host_data);
	else
		domain = irq_domain_create_tree(fwnode, ops, host_data);
	if (domain) {
		domain->parent = parent;
		domain->flags |= flags;
	}
	return domain;
}

static struct fwnode_handle *of_node_to_fwnode(struct device_node *) { return nullptr; }

struct irq_domain *irq_domain_add_simple(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 const struct irq_domain_ops *ops, void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node_to_fwnode(of_node), (int)size, size, 0, ops, host_data);
	if (!domain)
		return nullptr;
	if (first_irq > 0) {
		int rc = irq_alloc_descs((int)first_irq, first_irq, size, NUMA_NO_NODE);
		if (rc < 0)
			pr_info("irq: Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, (int)size);
	}
	return domain;
}

struct irq_domain *irq_domain_add_legacy(struct device_node *of_node, unsigned int size, unsigned int first_irq,
					 irq_hw_number_t first_hwirq, const struct irq_domain_ops *ops,
					 void *host_data)
{
	struct irq_domain *domain = __irq_domain_add(of_node_to_fwnode(of_node), (int)(first_hwirq + size),
						     first_hwirq + size, 0, ops, host_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, (int)size);
	return domain;
}

struct irq_domain *irq_find_matching_fwspec(struct irq_fwspec *fwspec, enum irq_domain_bus_token bus_token)
{
	struct irq_domain *h, *found = nullptr;
	struct fwnode_handle *fwnode = fwspec->fwnode;

	irq_mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		if (h->ops->select && fwspec->param_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = ((fwnode != nullptr) && (h->fwnode == fwnode) &&
			      ((bus_token == DOMAIN_BUS_ANY) || (h->bus_token == bus_token)));
		if (rc) {
			found = h;
			break;
		}
	}
	irq_mutex_unlock(&irq_domain_mutex);
	return found;
}

bool irq_domain_hierarchical_is_msi_remap(struct irq_domain *domain)
{
	for (; domain; domain = domain->parent)
		if (domain->flags & IRQ_DOMAIN_FLAG_MSI_REMAP)
			return true;
	return false;
}

bool irq_domain_check_msi_remap(void)
{
	struct irq_domain *h;
	bool ret = true;
	irq_mutex_lock(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		if (irq_domain_is_msi(h) && !irq_domain_hierarchical_is_msi_remap(h)) {
			ret = false;
			break;
		}
	}
	irq_mutex_unlock(&irq_domain_mutex);
	return ret;
}

void irq_set_default_host(struct irq_domain *domain)
{
	pr_debug("irq: Default domain set to @0x%p\n", domain);
	irq_default_domain = domain;
}

struct irq_domain *irq_get_default_host(void)
{
	return irq_default_domain;
}

/* --- reverse maps ------------------------------------------------------------------------- */

static void irq_domain_clear_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = 0;
	} else {
		irq_mutex_lock(&domain->revmap_tree_mutex);
		radix_tree_delete(&domain->revmap_tree, hwirq);
		irq_mutex_unlock(&domain->revmap_tree_mutex);
	}
}

static void irq_domain_set_mapping(struct irq_domain *domain, irq_hw_number_t hwirq, struct irq_data *irq_data)
{
	if (hwirq < domain->revmap_size) {
		domain->linear_revmap[hwirq] = irq_data->irq;
	} else {
		irq_mutex_lock(&domain->revmap_tree_mutex);
		WARN_ON(radix_tree_insert(&domain->revmap_tree, hwirq, irq_data));
		irq_mutex_unlock(&domain->revmap_tree_mutex);
	}
}

unsigned int irq_find_mapping(struct irq_domain *domain, irq_hw_number_t hwirq)
{
	if (!domain)
		domain = irq_default_domain;
	if (!domain)
		return 0;
	if (hwirq < domain->revmap_direct_max_irq) {
		struct irq_data *data = irq_domain_get_irq_data(domain, (unsigned int)hwirq);
		if (data && data->hwirq == hwirq)
			return (unsigned int)hwirq;
	}
	if (hwirq < domain->revmap_size)
		return domain->linear_revmap[hwirq];
	struct irq_data *data = (struct irq_data *)radix_tree_lookup(&domain->revmap_tree, hwirq);
	return data ? data->irq : 0;
}

/* --- plain mappings ----------------------------------------------------------------------- */

void irq_domain_disassociate(struct irq_domain *domain, unsigned int irq)
{
	struct irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;

	irq_hw_number_t hwirq = irq_data->hwirq;
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	smp_mb();
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->mapcount--;
	irq_domain_clear_mapping(domain, hwirq);
}

int irq_domain_associate(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);

	if (WARN(hwirq >= domain->hwirq_max, "error: hwirq 0x%x is too large for %s\n", (int)hwirq, domain->name))
		return -EINVAL;
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	irq_mutex_lock(&irq_domain_mutex);
	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret != 0) {
			/* -EPERM: the input is reserved by firmware; not worth a message. */
			if (ret != -EPERM)
				pr_info("irq: %s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
					hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			irq_mutex_unlock(&irq_domain_mutex);
			return ret;
		}
		/* If not already assigned, give the domain the chip's name. */
		if (!domain->name && irq_data->chip)
			domain->name = irq_data->chip->name;
	}
	domain->mapcount++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_mutex_unlock(&irq_domain_mutex);

	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

void irq_domain_associate_many(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count)
{
	pr_debug("irq: %s(%s, irqbase=%i, hwbase=%i, count=%i)\n", __func__, "<no-node>", irq_base,
		 (int)hwirq_base, count);
	for (int i = 0; i < count; i++)
		(void)irq_domain_associate(domain, irq_base + (unsigned int)i, hwirq_base + (irq_hw_number_t)i);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, irq_hw_number_t hwirq, int node,
			   const struct irq_affinity_desc *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, (unsigned int)virq, cnt, node, nullptr, affinity);

	unsigned int hint = (unsigned int)(hwirq % (unsigned int)nr_irqs);
	if (hint == 0)
		hint++;
	virq = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (virq <= 0 && hint > 1)
		virq = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return virq;
}

unsigned int irq_create_direct_mapping(struct irq_domain *domain)
{
	if (!domain)
		domain = irq_default_domain;
	int virq = irq_alloc_desc_from(1, NUMA_NO_NODE);
	if (virq <= 0) {
		pr_debug("irq: create_direct virq allocation failed\n");
		return 0;
	}
	if ((unsigned int)virq >= domain->revmap_direct_max_irq) {
		pr_err("irq: ERROR: no free irqs available below %i maximum\n", domain->revmap_direct_max_irq);
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	pr_debug("irq: create_direct obtained virq %d\n", virq);
	if (irq_domain_associate(domain, (unsigned int)virq, (irq_hw_number_t)virq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	return (unsigned int)virq;
}

unsigned int irq_create_mapping_affinity(struct irq_domain *domain, irq_hw_number_t hwirq,
					 const struct irq_affinity_desc *affinity)
{
	pr_debug("irq: irq_create_mapping(0x%p, 0x%lx)\n", domain, hwirq);
	if (!domain)
		domain = irq_default_domain;
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}
	pr_debug("irq: -> using domain @%p\n", domain);

	unsigned int existing = irq_find_mapping(domain, hwirq);
	if (existing) {
		pr_debug("irq: -> existing mapping on virq %d\n", existing);
		return existing;
	}

	int virq = irq_domain_alloc_descs(-1, 1, hwirq, NUMA_NO_NODE, affinity);
	if (virq <= 0) {
		pr_debug("irq: -> virq allocation failed\n");
		return 0;
	}
	if (irq_domain_associate(domain, (unsigned int)virq, hwirq)) {
		irq_free_desc((unsigned int)virq);
		return 0;
	}
	pr_debug("irq: irq %lu on domain %s mapped to virtual irq %u\n", hwirq, "<no-node>", virq);
	return (unsigned int)virq;
}

int irq_create_strict_mappings(struct irq_domain *domain, unsigned int irq_base, irq_hw_number_t hwirq_base,
			       int count)
{
	int ret = irq_alloc_descs((int)irq_base, irq_base, (unsigned int)count, NUMA_NO_NODE);
	if (unlikely(ret < 0))
		return ret;
	irq_domain_associate_many(domain, irq_base, hwirq_base, count);
	return 0;
}

static int irq_domain_translate(struct irq_domain *d, struct irq_fwspec *fwspec, irq_hw_number_t *hwirq,
				unsigned int *type)
{
	if (d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, (unsigned int)fwspec->param_count, hwirq, type);
	*hwirq = fwspec->param[0];
	return 0;
}

unsigned int irq_create_fwspec_mapping(struct irq_fwspec *fwspec)
{
	struct irq_domain *domain;
	irq_hw_number_t hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	int virq;

	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_default_domain;
	}
	if (!domain) {
		pr_warn("irq: no irq domain found for %s !\n", "<no-node>");
		return 0;
	}

	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;

	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	virq = (int)irq_find_mapping(domain, hwirq);
	if (virq) {
		struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
		if (type == IRQ_TYPE_NONE || type == irq_get_trigger_type((unsigned int)virq))
			return (unsigned int)virq;
		/* No type recorded yet: record this one. */
		if (irq_get_trigger_type((unsigned int)virq) == IRQ_TYPE_NONE) {
			if (!irq_data)
				return 0;
			irqd_set_trigger_type(irq_data, type);
			return (unsigned int)virq;
		}
		pr_warn("irq: type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, "<no-node>");
		return 0;
	}

	if (irq_domain_is_hierarchy(domain)) {
		virq = __irq_domain_alloc_irqs(domain, -1, 1, NUMA_NO_NODE, fwspec, false, nullptr);
		if (virq <= 0)
			return 0;
	} else {
		virq = (int)irq_create_mapping(domain, hwirq);
		if (!virq)
			return (unsigned int)virq;
	}

	struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
	if (!irq_data) {
		if (irq_domain_is_hierarchy(domain))
			irq_domain_free_irqs((unsigned int)virq, 1);
		else
			irq_dispose_mapping((unsigned int)virq);
		return 0;
	}
	irqd_set_trigger_type(irq_data, type);
	return (unsigned int)virq;
}

unsigned int irq_create_of_mapping(struct of_phandle_args *irq_data)
{
	struct irq_fwspec fwspec = {};
	fwspec.fwnode = of_node_to_fwnode(irq_data->np);
	fwspec.param_count = irq_data->args_count;
	for (int i = 0; i < irq_data->args_count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
		fwspec.param[i] = irq_data->args[i];
	return irq_create_fwspec_mapping(&fwspec);
}

void irq_dispose_mapping(unsigned int virq)
{
	struct irq_data *irq_data = irq_get_irq_data(virq);
	if (!virq || !irq_data)
		return;
	struct irq_domain *domain = irq_data->domain;
	if (WARN_ON(domain == nullptr))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_desc(virq);
	}
}

int irq_domain_xlate_onecell(struct irq_domain *, struct device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_twocell(struct irq_domain *, struct irq_fwspec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->param_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_twocell(struct irq_domain *d, struct device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	struct irq_fwspec fwspec = {};
	fwspec.param_count = (int)intsize;
	for (unsigned int i = 0; i < intsize && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
		fwspec.param[i] = intspec[i];
	return irq_domain_translate_twocell(d, &fwspec, out_hwirq, out_type);
}

int irq_domain_xlate_onetwocell(struct irq_domain *, struct device_node *, const u32 *intspec,
				unsigned int intsize, unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : (u32)IRQ_TYPE_NONE;
	return 0;
}

const struct irq_domain_ops irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

/* --- hierarchy ---------------------------------------------------------------------------- */

struct irq_data *irq_domain_get_irq_data(struct irq_domain *domain, unsigned int virq)
{
	for (struct irq_data *d = irq_get_irq_data(virq); d; d = d->parent_data)
		if (d->domain == domain)
			return d;
	return nullptr;
}

static void irq_domain_insert_irq(int virq)
{
	for (struct irq_data *data = irq_get_irq_data((unsigned int)virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount++;
		irq_domain_set_mapping(domain, data->hwirq, data);
		if (!domain->name && data->chip)
			domain->name = data->chip->name;
	}
	irq_clear_status_flags((unsigned int)virq, IRQ_NOREQUEST);
}

static void irq_domain_remove_irq(int virq)
{
	irq_set_status_flags((unsigned int)virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler((unsigned int)virq, nullptr, nullptr);
	synchronize_irq((unsigned int)virq);
	smp_mb();
	for (struct irq_data *data = irq_get_irq_data((unsigned int)virq); data; data = data->parent_data) {
		struct irq_domain *domain = data->domain;
		domain->mapcount--;
		irq_domain_clear_mapping(domain, data->hwirq);
	}
}

static struct irq_data *irq_domain_insert_irq_data(struct irq_domain *domain, struct irq_data *child)
{
	struct irq_data *irq_data = (struct irq_data *)kzalloc_node(sizeof(*irq_data), GFP_KERNEL,
								     irq_data_get_node(child));
	if (irq_data) {
		child->parent_data = irq_data;
		irq_data->irq = child->irq;
		irq_data->common = child->common;
		irq_data->domain = domain;
	}
	return irq_data;
}

static void __irq_domain_free_hierarchy(struct irq_data *irq_data)
{
	while (irq_data) {
		struct irq_data *tmp = irq_data;
		irq_data = irq_data->parent_data;
		kfree(tmp);
	}
}

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		struct irq_data *tmp = irq_data->parent_data;
		irq_data->parent_data = nullptr;
		irq_data->domain = nullptr;
		__irq_domain_free_hierarchy(tmp);
	}
}

static int irq_domain_alloc_irq_data(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (struct irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data = irq_domain_insert_irq_data(parent, irq_data);
			if (!irq_data) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

int irq_domain_set_hwirq_and_chip(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
				  struct irq_chip *chip, void *chip_data)
{
	struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	irq_data->chip = chip ? chip : &no_irq_chip;
	irq_data->chip_data = chip_data;
	return 0;
}

void irq_domain_set_info(struct irq_domain *domain, unsigned int virq, irq_hw_number_t hwirq,
			 struct irq_chip *chip, void *chip_data, irq_flow_handler_t handler, void *handler_data,
			 const char *handler_name)
{
	irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data);
	__irq_set_handler(virq, handler, 0, handler_name);
	irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(struct irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &no_irq_chip;
	irq_data->chip_data = nullptr;
}

void irq_domain_free_irqs_common(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		struct irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

static void irq_domain_free_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

int irq_domain_alloc_irqs_hierarchy(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				    void *arg)
{
	if (!domain->ops->alloc) {
		pr_debug("irq: domain->ops->alloc() is NULL\n");
		return -ENOSYS;
	}
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

int __irq_domain_alloc_irqs(struct irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const struct irq_affinity_desc *affinity)
{
	int virq, ret;

	if (domain == nullptr) {
		domain = irq_default_domain;
		if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
			return -EINVAL;
	}

	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0) {
			pr_debug("irq: cannot allocate IRQ(base %d, count %d)\n", irq_base, nr_irqs);
			return virq;
		}
	}

	if (irq_domain_alloc_irq_data(domain, (unsigned int)virq, nr_irqs)) {
		pr_debug("irq: cannot allocate memory for IRQ%d\n", virq);
		ret = -ENOMEM;
		goto out_free_desc;
	}

	irq_mutex_lock(&irq_domain_mutex);
	ret = irq_domain_alloc_irqs_hierarchy(domain, (unsigned int)virq, nr_irqs, arg);
	if (ret < 0) {
		irq_mutex_unlock(&irq_domain_mutex);
		goto out_free_irq_data;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq(virq + (int)i);
	irq_mutex_unlock(&irq_domain_mutex);
	return virq;

out_free_irq_data:
	irq_domain_free_irq_data((unsigned int)virq, nr_irqs);
out_free_desc:
	if (!(realloc && irq_base >= 0))
		irq_free_descs((unsigned int)virq, nr_irqs);
	return ret;
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	struct irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops->free, "NULL pointer, cannot free irq\n"))
		return;

	irq_mutex_lock(&irq_domain_mutex);
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_remove_irq((int)(virq + i));
	irq_domain_free_irqs_hierarchy(data->domain, virq, nr_irqs);
	irq_mutex_unlock(&irq_domain_mutex);

	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
				 void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(struct irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->parent)
		return;
	irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

/* A tree entry pointing at the old outer level must follow its copy. */
static void irq_domain_fix_revmap(struct irq_data *d)
{
	if (d->hwirq < d->domain->revmap_size)
		return;
	irq_mutex_lock(&d->domain->revmap_tree_mutex);
	void **slot = radix_tree_lookup_slot(&d->domain->revmap_tree, d->hwirq);
	if (slot)
		*slot = d;
	irq_mutex_unlock(&d->domain->revmap_tree_mutex);
}

int irq_domain_push_irq(struct irq_domain *domain, int virq, void *arg)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (domain == nullptr)
		return -EINVAL;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;

	struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
	if (!irq_data)
		return -EINVAL;
	if (domain->parent != irq_data->domain)
		return -EINVAL;

	struct irq_data *parent_irq_data =
		(struct irq_data *)kzalloc_node(sizeof(*parent_irq_data), GFP_KERNEL, irq_data_get_node(irq_data));
	if (!parent_irq_data)
		return -ENOMEM;

	irq_mutex_lock(&irq_domain_mutex);
	*parent_irq_data = *irq_data;
	irq_data->parent_data = parent_irq_data;
	irq_data->domain = domain;
	irq_data->mask = 0;
	irq_data->hwirq = 0;
	irq_data->chip = nullptr;
	irq_data->chip_data = nullptr;

	int rv = irq_domain_alloc_irqs_hierarchy(domain, (unsigned int)virq, 1, arg);
	if (rv) {
		*irq_data = *parent_irq_data;
		kfree(parent_irq_data);
		goto error;
	}
	irq_domain_fix_revmap(parent_irq_data);
	irq_domain_set_mapping(domain, irq_data->hwirq, irq_data);
error:
	irq_mutex_unlock(&irq_domain_mutex);
	return rv;
}

int irq_domain_pop_irq(struct irq_domain *domain, int virq)
{
	struct irq_desc *desc = irq_to_desc((unsigned int)virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(desc->action))
		return -EBUSY;
	if (domain == nullptr)
		return -EINVAL;
	struct irq_data *irq_data = irq_get_irq_data((unsigned int)virq);
	if (!irq_data)
		return -EINVAL;
	struct irq_data *tmp_irq_data = irq_domain_get_irq_data(domain, (unsigned int)virq);
	if (WARN_ON(tmp_irq_data != irq_data))
		return -EINVAL;
	if (WARN_ON(irq_data->domain != domain))
		return -EINVAL;
	struct irq_data *parent_irq_data = irq_data->parent_data;
	if (WARN_ON(!parent_irq_data))
		return -EINVAL;

	irq_mutex_lock(&irq_domain_mutex);
	irq_data->parent_data = nullptr;
	irq_domain_clear_mapping(domain, irq_data->hwirq);
	irq_domain_free_irqs_hierarchy(domain, (unsigned int)virq, 1);
	*irq_data = *parent_irq_data;
	irq_domain_fix_revmap(irq_data);
	irq_mutex_unlock(&irq_domain_mutex);

	kfree(parent_irq_data);
	return 0;
}

static void __irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irq_data && irq_data->domain) {
		struct irq_domain *domain = irq_data->domain;
		if (domain->ops->deactivate)
			domain->ops->deactivate(domain, irq_data);
		if (irq_data->parent_data)
			__irq_domain_deactivate_irq(irq_data->parent_data);
	}
}

static int __irq_domain_activate_irq(struct irq_data *irqd, bool reserve)
{
	int ret = 0;
	if (irqd && irqd->domain) {
		struct irq_domain *domain = irqd->domain;
		if (irqd->parent_data)
			ret = __irq_domain_activate_irq(irqd->parent_data, reserve);
		if (!ret && domain->ops->activate) {
			ret = domain->ops->activate(domain, irqd, reserve);
			/* Roll back the parents' activation. */
			if (ret && irqd->parent_data)
				__irq_domain_deactivate_irq(irqd->parent_data);
		}
	}
	return ret;
}

int irq_domain_activate_irq(struct irq_data *irq_data, bool reserve)
{
	int ret = 0;
	if (!irqd_is_activated(irq_data))
		ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set_activated(irq_data);
	return ret;
}

void irq_domain_deactivate_irq(struct irq_data *irq_data)
{
	if (irqd_is_activated(irq_data)) {
		__irq_domain_deactivate_irq(irq_data);
		irqd_clr_activated(irq_data);
	}
}
