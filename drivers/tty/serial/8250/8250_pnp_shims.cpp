/*
 * Stand-ins for the PNP core, which the 8250 PNP driver registers with; each is weak and the
 * PNP core's definition replaces it at link time. Without a PNP core no device is enumerated:
 * registration succeeds and no probe ever runs.
 */
#include <quarn/kernel.h>
#include <quarn/pnp.h>

__weak int pnp_register_driver(struct pnp_driver *drv)
{
	return 0;
}

__weak void pnp_unregister_driver(struct pnp_driver *drv)
{
}

__weak struct resource *pnp_get_resource(struct pnp_dev *dev, unsigned long type, unsigned int num)
{
	return nullptr;
}

__weak int pnp_possible_config(struct pnp_dev *dev, int type, resource_size_t start, resource_size_t size)
{
	return 0;
}
