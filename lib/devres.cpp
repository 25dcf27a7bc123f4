/*
 * Device-managed I/O mappings. The record-keeping half needs the driver core's device
 * resources and the remapping calls, which this kernel does not have yet; what needs neither
 * lives here.
 */
#include <quarn/err.h>
#include <quarn/errno.h>
#include <quarn/io.h>

void __iomem *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size)
{
	return (void __iomem *)ERR_PTR(-EINVAL); /* no device-tree address translation */
}
