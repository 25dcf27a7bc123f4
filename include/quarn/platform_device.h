/* The platform bus: named devices that no hardware enumeration finds, and their drivers. */
#pragma once
#include <quarn/device.h>
#include <quarn/ioport.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)
#define PLATFORM_NAME_SIZE 20

struct mfd_cell;
struct property_entry;

struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	unsigned long driver_data;
};

struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	u64 platform_dma_mask;
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	char *driver_override; /* guarded by the device lock */
	struct mfd_cell *mfd_cell;
	struct pdev_archdata {
		int dummy;
	} archdata;
};

struct platform_device_info {
	struct device *parent;
	struct fwnode_handle *fwnode;
	bool of_node_reused;
	const char *name;
	int id;
	const struct resource *res;
	unsigned int num_res;
	const void *data;
	size_t size_data;
	u64 dma_mask;
	const struct property_entry *properties;
};

struct platform_driver {
	int (*probe)(struct platform_device *pdev);
	int (*remove)(struct platform_device *pdev);
	void (*shutdown)(struct platform_device *pdev);
	int (*suspend)(struct platform_device *pdev, pm_message_t state);
	int (*resume)(struct platform_device *pdev);
	struct device_driver driver;
	const struct platform_device_id *id_table;
	bool prevent_deferred_probe;
};

static inline struct platform_device *to_platform_device(struct device *dev)
{
	return container_of(dev, struct platform_device, dev);
}

static inline struct platform_driver *to_platform_driver(struct device_driver *drv)
{
	return container_of(drv, struct platform_driver, driver);
}

static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	return dev_get_drvdata(&pdev->dev);
}

static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

#define platform_get_device_id(pdev) ((pdev)->id_entry)
#define dev_is_platform(dev) ((dev)->bus == &platform_bus_type)

struct platform_device *platform_device_alloc(const char *name, int id);
[[nodiscard]] int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
						unsigned int num);
[[nodiscard]] int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
[[nodiscard]] int platform_device_add_properties(struct platform_device *pdev,
						 const struct property_entry *properties);
[[nodiscard]] int platform_device_add(struct platform_device *pdev);
[[nodiscard]] int platform_device_register(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
[[nodiscard]] int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_register_full(const struct platform_device_info *pdevinfo);
struct device *platform_find_device_by_driver(struct device *start, const struct device_driver *drv);

static inline struct platform_device *
platform_device_register_resndata(struct device *parent, const char *name, int id, const struct resource *res,
				  unsigned int num, const void *data, size_t size)
{
	struct platform_device_info pdevinfo = {};
	pdevinfo.parent = parent;
	pdevinfo.name = name;
	pdevinfo.id = id;
	pdevinfo.res = res;
	pdevinfo.num_res = num;
	pdevinfo.data = data;
	pdevinfo.size_data = size;
	return platform_device_register_full(&pdevinfo);
}

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								       const struct resource *res,
								       unsigned int num)
{
	return platform_device_register_resndata(nullptr, name, id, res, num, nullptr, 0);
}

static inline struct platform_device *platform_device_register_data(struct device *parent, const char *name,
								     int id, const void *data, size_t size)
{
	return platform_device_register_resndata(parent, name, id, nullptr, 0, data, size);
}

[[nodiscard]] int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
[[nodiscard]] int __platform_driver_probe(struct platform_driver *driver, int (*probe)(struct platform_device *),
					  struct module *module);
#define platform_driver_register(drv) __platform_driver_register(drv, nullptr)
#define platform_driver_probe(drv, probe) __platform_driver_probe(drv, probe, nullptr)
[[nodiscard]] int __platform_register_drivers(struct platform_driver *const *drivers, unsigned int count,
					      struct module *owner);
void platform_unregister_drivers(struct platform_driver *const *drivers, unsigned int count);
#define platform_register_drivers(drivers, count) __platform_register_drivers(drivers, count, nullptr)

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type, const char *name);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_optional(struct platform_device *dev, unsigned int num);
int platform_irq_count(struct platform_device *dev);
int platform_get_irq_byname(struct platform_device *dev, const char *name);

/* Early platform devices: probed from a boot option before the platform bus exists. */
struct early_platform_driver {
	const char *class_str;
	struct platform_driver *pdrv;
	struct list_head list;
	int requested_id;
	char *buffer;
	int bufsize;
};

#define EARLY_PLATFORM_ID_UNSET -2
#define EARLY_PLATFORM_ID_ERROR -3

int early_platform_driver_register(struct early_platform_driver *epdrv, char *buf);
void early_platform_add_devices(struct platform_device **devs, int num);
void early_platform_driver_register_all(char *class_str);
int early_platform_driver_probe(char *class_str, int nr_probe, int user_only);
int early_platform_cleanup(void);
