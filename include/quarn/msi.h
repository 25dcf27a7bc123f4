/*
 * Message-signalled interrupts: the message, the per-device descriptor of a block of MSI
 * lines, and MSI interrupt domains built from a description.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/irq.h>
#include <quarn/irqdomain.h>

struct device;
struct irq_affinity_desc;
struct platform_msi_priv_data;

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};

struct msi_desc {
	struct list_head list;         /* in the device's MSI list */
	unsigned int irq;              /* first interrupt number, 0 while none */
	unsigned int nvec_used;
	struct device *dev;
	struct msi_msg msg;            /* last composed message */
	struct irq_affinity_desc *affinity; /* nvec_used entries or null; owned */
	void (*write_msi_msg)(struct msi_desc *entry, void *data);
	void *write_msi_msg_data;
	union {
		struct {
			u32 masked;
			struct {
				u8 is_msix : 1;
				u8 multiple : 3;
				u8 multi_cap : 3;
				u8 maskbit : 1;
				u8 is_64 : 1;
				u8 is_virtual : 1;
				u16 entry_nr;
				unsigned int default_irq;
			} msi_attrib;
			union {
				u8 mask_pos;
				void __iomem *mask_base;
			};
		};
		struct {
			struct platform_msi_priv_data *msi_priv_data;
			u16 msi_index;
		} platform;
	};
};

/* The device's list of MSI descriptors (kept by the bus code). */
struct list_head *dev_to_msi_list(struct device *dev);
#define for_each_msi_entry(desc, dev) list_for_each_entry((desc), dev_to_msi_list((dev)), list)
#define msi_desc_to_dev(desc) ((desc)->dev)
#define first_msi_entry(dev) list_first_entry(dev_to_msi_list((dev)), struct msi_desc, list)

struct msi_desc *alloc_msi_entry(struct device *dev, int nvec, const struct irq_affinity_desc *affinity);
void free_msi_entry(struct msi_desc *entry);
void __get_cached_msi_msg(struct msi_desc *entry, struct msi_msg *msg);
void get_cached_msi_msg(unsigned int irq, struct msi_msg *msg);

/* The allocation argument of an MSI domain (x86: the irq_alloc_info). */
#if __has_include(<asm/hw_irq.h>)
#include <asm/hw_irq.h>
typedef struct irq_alloc_info msi_alloc_info_t;
#endif

struct msi_domain_info;

struct msi_domain_ops {
	irq_hw_number_t (*get_hwirq)(struct msi_domain_info *info, msi_alloc_info_t *arg);
	int (*msi_init)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq,
			irq_hw_number_t hwirq, msi_alloc_info_t *arg);
	void (*msi_free)(struct irq_domain *domain, struct msi_domain_info *info, unsigned int virq);
	int (*msi_check)(struct irq_domain *domain, struct msi_domain_info *info, struct device *dev);
	int (*msi_prepare)(struct irq_domain *domain, struct device *dev, int nvec, msi_alloc_info_t *arg);
	void (*msi_finish)(msi_alloc_info_t *arg, int retval);
	void (*set_desc)(msi_alloc_info_t *arg, struct msi_desc *desc);
	int (*handle_error)(struct irq_domain *domain, struct msi_desc *desc, int error);
};

struct msi_domain_info {
	u32 flags;
	struct msi_domain_ops *ops;
	struct irq_chip *chip;
	void *chip_data;
	irq_flow_handler_t handler;
	void *handler_data;
	const char *handler_name;
	void *data;
};

enum {
	MSI_FLAG_USE_DEF_DOM_OPS = (1 << 0),
	MSI_FLAG_USE_DEF_CHIP_OPS = (1 << 1),
	MSI_FLAG_MULTI_PCI_MSI = (1 << 2),
	MSI_FLAG_PCI_MSIX = (1 << 3),
	MSI_FLAG_ACTIVATE_EARLY = (1 << 4),
	MSI_FLAG_MUST_REACTIVATE = (1 << 5),
	MSI_FLAG_LEVEL_CAPABLE = (1 << 6),
};

struct irq_domain *msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
					 struct irq_domain *parent);
int msi_domain_prepare_irqs(struct irq_domain *domain, struct device *dev, int nvec,
			    msi_alloc_info_t *args);
int msi_domain_populate_irqs(struct irq_domain *domain, struct device *dev, int virq, int nvec,
			     msi_alloc_info_t *args);
int msi_domain_alloc_irqs(struct irq_domain *domain, struct device *dev, int nvec);
void msi_domain_free_irqs(struct irq_domain *domain, struct device *dev);
struct msi_domain_info *msi_get_domain_info(struct irq_domain *domain);
int msi_domain_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);

/* Set by the PCI layer when the platform ignores MSI masking. */
extern bool pci_msi_ignore_mask;
