/*
 * Stand-ins for the ACPI device layer the serial device bus enumerates through; each is weak
 * and the ACPI glue's definition replaces it at link time. Without an ACPI interpreter no
 * device has a namespace handle, so no port has a serdev child and every port stays an
 * ordinary terminal.
 */
#include <quarn/kernel.h>
#include <quarn/device.h>
#include <quarn/acpi_bus.h>

__weak acpi_handle acpi_device_handle_of(struct device *dev)
{
	return nullptr;
}

__weak int acpi_bus_get_device(acpi_handle handle, struct acpi_device **adev)
{
	return -ENODEV;
}

__weak int acpi_bus_get_status(struct acpi_device *adev)
{
	return -ENODEV;
}

__weak int acpi_match_device_ids(struct acpi_device *adev, const struct acpi_device_id *ids)
{
	return -ENOENT;
}

__weak acpi_status acpi_walk_namespace(acpi_object_type type, acpi_handle start, u32 max_depth,
				       acpi_walk_callback descending, acpi_walk_callback ascending,
				       void *context, void **return_value)
{
	return AE_NOT_FOUND;
}

__weak bool acpi_driver_match_device(struct device *dev, const struct device_driver *drv)
{
	return false;
}

__weak int acpi_device_uevent_modalias(struct device *dev, struct kobj_uevent_env *env)
{
	return -ENODEV;
}

__weak int acpi_device_modalias(struct device *dev, char *buf, int size)
{
	return -ENODEV;
}
