/*
 * The ACPI device objects the drivers see: the namespace handle of a device, its status and
 * the flags enumeration keeps, and the calls that walk and match them. Without an ACPI
 * interpreter no device has a handle and every walk finds nothing.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/acpi.h>

struct device;
struct device_driver;
struct kobj_uevent_env;
struct fwnode_handle;

typedef void *acpi_handle;
typedef u32 acpi_object_type;
#define ACPI_TYPE_DEVICE 6
#define AE_CTRL_TERMINATE 0x4005u

typedef acpi_status (*acpi_walk_callback)(acpi_handle object, u32 nesting_level, void *context,
					  void **return_value);

#define ACPI_ID_LEN 16
struct acpi_device_id {
	char id[ACPI_ID_LEN];
	unsigned long driver_data;
	u32 cls;
	u32 cls_msk;
};

struct acpi_device_status {
	u32 present : 1;
	u32 enabled : 1;
	u32 show_in_ui : 1;
	u32 functional : 1;
	u32 battery_present : 1;
};

struct acpi_device_flags {
	u32 initialized : 1;
	u32 visited : 1;
};

struct acpi_device {
	acpi_handle handle;
	const char *name; /* its bus id */
	struct acpi_device_status status;
	struct acpi_device_flags flags;
	struct fwnode_handle *fwnode; /* the node a device enumerated from it takes as its own */
};

/* The namespace handle of a device's ACPI companion, or none. */
acpi_handle acpi_device_handle_of(struct device *dev);
#define ACPI_HANDLE(dev) acpi_device_handle_of(dev)
int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev);
int acpi_bus_get_status(struct acpi_device *adev);
int acpi_match_device_ids(struct acpi_device *adev, const struct acpi_device_id *ids);
acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth,
				acpi_walk_callback descending, acpi_walk_callback ascending, void *context,
				void **return_value);
bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv);
int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env);
int acpi_device_modalias(struct device *dev, char *buf, int size);
