/*
 * Platform MSI: interrupt numbers from a controller's MSI domain for devices that are not on PCI
 * but signal interrupts by writing a message; the device's own function programs each message.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/msi.h>

struct device;
struct fwnode_handle;
struct irq_domain;
struct irq_domain_ops;

typedef void (*irq_write_msi_msg_t)(struct msi_desc *desc, struct msi_msg *msg);

/* A device identifier takes 21 bits of the hardware number; its messages the remaining 11. */
#define DEV_ID_SHIFT 21
#define MAX_DEV_MSIS (1 << (32 - DEV_ID_SHIFT))

struct irq_domain *platform_msi_create_irq_domain(struct fwnode_handle *fwnode, struct msi_domain_info *info,
						  struct irq_domain *parent);
[[nodiscard]] int platform_msi_domain_alloc_irqs(struct device *dev, unsigned int nvec,
						 irq_write_msi_msg_t write_msi_msg);
void platform_msi_domain_free_irqs(struct device *dev);
struct irq_domain *__platform_msi_create_device_domain(struct device *dev, unsigned int nvec, bool is_tree,
						       irq_write_msi_msg_t write_msi_msg,
						       const struct irq_domain_ops *ops, void *host_data);
int platform_msi_domain_alloc(struct irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void platform_msi_domain_free(struct irq_domain *domain, unsigned int virq, unsigned int nvec);
void *platform_msi_get_host_data(struct irq_domain *domain);
