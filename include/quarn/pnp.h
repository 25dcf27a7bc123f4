/*
 * Plug and Play devices as their drivers see them: the device, its card, its resources, and
 * driver registration with an ID table (the PNP core matches IDs, "X" standing for any digit).
 */
#pragma once
#include <quarn/types.h>
#include <quarn/device.h>
#include <quarn/ioport.h>

#define PNP_NAME_LEN 50
#define PNP_ID_LEN 8

/* Device capabilities. */
#define PNP_READ      0x0001
#define PNP_WRITE     0x0002
#define PNP_DISABLE   0x0004
#define PNP_CONFIGURABLE 0x0008
#define PNP_REMOVABLE 0x0010
#define PNP_CONSOLE   0x0020

/* Flag of an IRQ resource that other devices may share. */
#define IORESOURCE_IRQ_SHAREABLE 0x10

struct pnp_card {
	char name[PNP_NAME_LEN];
};

struct pnp_device_id {
	char id[PNP_ID_LEN];
	unsigned long driver_data;
};

struct pnp_dev {
	struct device dev;
	struct pnp_card *card;
	unsigned int capabilities;
	char name[PNP_NAME_LEN];
};

struct pnp_driver {
	const char *name;
	const struct pnp_device_id *id_table;
	unsigned int flags;
	int (*probe)(struct pnp_dev *dev, const struct pnp_device_id *dev_id);
	void (*remove)(struct pnp_dev *dev);
	void (*shutdown)(struct pnp_dev *dev);
	int (*suspend)(struct pnp_dev *dev, pm_message_t state);
	int (*resume)(struct pnp_dev *dev);
	struct device_driver driver;
};

int pnp_register_driver(struct pnp_driver *drv);
void pnp_unregister_driver(struct pnp_driver *drv);
/* Resource `num` of a type (IORESOURCE_IO, _MEM, _IRQ), or none. */
struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num);
/* Whether the device can be configured with an I/O or memory range at start. */
int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size);

static inline int pnp_resource_valid(struct resource *res)
{
	return res != nullptr;
}
static inline int pnp_resource_enabled(struct resource *res)
{
	return res && !(res->flags & IORESOURCE_DISABLED);
}
static inline int pnp_port_valid(struct pnp_dev *dev, unsigned int bar)
{
	return pnp_resource_valid(pnp_get_resource(dev, IORESOURCE_IO, bar));
}
static inline resource_size_t pnp_port_start(struct pnp_dev *dev, unsigned int bar)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_IO, bar);
	return pnp_resource_valid(res) ? res->start : 0;
}
static inline int pnp_mem_valid(struct pnp_dev *dev, unsigned int bar)
{
	return pnp_resource_valid(pnp_get_resource(dev, IORESOURCE_MEM, bar));
}
static inline resource_size_t pnp_mem_start(struct pnp_dev *dev, unsigned int bar)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_MEM, bar);
	return pnp_resource_valid(res) ? res->start : 0;
}
static inline int pnp_irq_valid(struct pnp_dev *dev, unsigned int bar)
{
	return pnp_resource_valid(pnp_get_resource(dev, IORESOURCE_IRQ, bar));
}
static inline resource_size_t pnp_irq(struct pnp_dev *dev, unsigned int bar)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, bar);
	return pnp_resource_valid(res) && pnp_resource_enabled(res) ? res->start : (resource_size_t)-1;
}
static inline unsigned long pnp_irq_flags(struct pnp_dev *dev, unsigned int bar)
{
	struct resource *res = pnp_get_resource(dev, IORESOURCE_IRQ, bar);
	return pnp_resource_valid(res) ? res->flags : IORESOURCE_IRQ | IORESOURCE_DISABLED;
}
static inline void *pnp_get_drvdata(struct pnp_dev *pdev)
{
	return pdev->dev.driver_data;
}
static inline void pnp_set_drvdata(struct pnp_dev *pdev, void *data)
{
	pdev->dev.driver_data = data;
}
static inline const char *pnp_dev_name(struct pnp_dev *dev)
{
	return dev->name[0] ? dev->name : "Unknown";
}
