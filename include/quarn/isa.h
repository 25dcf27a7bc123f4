/*
 * The ISA bus: legacy cards cannot be enumerated, so a driver names how many instances it might
 * drive and keeps those whose match finds the hardware.
 */
#pragma once
#include <quarn/device.h>

struct isa_driver {
	int (*match)(struct device *dev, unsigned int id);
	int (*probe)(struct device *dev, unsigned int id);
	int (*remove)(struct device *dev, unsigned int id);
	void (*shutdown)(struct device *dev, unsigned int id);
	int (*suspend)(struct device *dev, unsigned int id, pm_message_t state);
	int (*resume)(struct device *dev, unsigned int id);
	struct device_driver driver;
	struct device *devices;
};

extern struct bus_type isa_bus_type;

[[nodiscard]] int isa_register_driver(struct isa_driver *isa_driver, unsigned int ndev);
void isa_unregister_driver(struct isa_driver *isa_driver);
