/* Stand-ins for the block layer: no disks. */
#include <quarn/kernel.h>
#include <quarn/pending_init.h>

__weak dev_t blk_lookup_devt(const char *name, int partno)
{
	return 0;
}

/* With no disks every device is unknown; this is the block layer's name for those. */
__weak const char *__bdevname(dev_t dev, char *buf)
{
	snprintf(buf, 32, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
	return buf;
}

__weak void printk_all_partitions(void)
{
}
