/*
 * Registry of host-bridge I/O windows in the logical port space, and translation between
 * logical port numbers and the bridges' own addresses. Windows are kept in registration order.
 * There is no RCU yet, so lookups take the registry lock too (with interrupts off, as they may
 * be called from any context); a record may be freed once unregistration has returned.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/spinlock.h>
#include <quarn/logic_pio.h>

static LIST_HEAD(io_range_list);
static DEFINE_SPINLOCK(io_range_lock); /* guards io_range_list */

int logic_pio_register_range(struct logic_pio_hwaddr *new_range)
{
	if (!new_range || !new_range->fwnode || !new_range->size ||
	    (new_range->flags != LOGIC_PIO_INDIRECT && new_range->flags != LOGIC_PIO_CPU_MMIO))
		return -EINVAL;

	resource_size_t start = new_range->hw_start;
	resource_size_t end = start + new_range->size;
	resource_size_t mmio_end = 0, iio_sz = 0;

	spin_irqsave_guard guard(&io_range_lock);
	struct logic_pio_hwaddr *range;
	list_for_each_entry(range, &io_range_list, list) {
		if (range->fwnode == new_range->fwnode)
			return -EEXIST; /* one registration per owner */
		if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
			/* A new range ending exactly at a listed start counts as overlapping. */
			if (start >= range->hw_start + range->size || end < range->hw_start)
				mmio_end = range->io_start + range->size;
			else
				return -EFAULT;
		} else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
			iio_sz += range->size;
		}
	}

	if (new_range->flags == LOGIC_PIO_CPU_MMIO) {
		if (mmio_end + new_range->size - 1 > MMIO_UPPER_LIMIT) {
			if (mmio_end)
				return -E2BIG;
			new_range->size = 0x10000;
			pr_warn("LOGIC PIO: Requested IO range too big, new size set to 64K\n");
		}
		new_range->io_start = mmio_end;
	} else {
		resource_size_t io_start = MMIO_UPPER_LIMIT + iio_sz;
		if (io_start + new_range->size - 1 > LOGIC_PIO_IO_SPACE_LIMIT)
			return -E2BIG;
		new_range->io_start = io_start;
	}
	list_add_tail(&new_range->list, &io_range_list);
	return 0;
}

void logic_pio_unregister_range(struct logic_pio_hwaddr *range)
{
	spin_irqsave_guard guard(&io_range_lock);
	list_del(&range->list);
}

struct logic_pio_hwaddr *find_io_range_by_fwnode(struct fwnode_handle *fwnode)
{
	spin_irqsave_guard guard(&io_range_lock);
	struct logic_pio_hwaddr *range;
	list_for_each_entry(range, &io_range_list, list)
		if (range->fwnode == fwnode)
			return range;
	return nullptr;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
	{
		spin_irqsave_guard guard(&io_range_lock);
		struct logic_pio_hwaddr *range;
		list_for_each_entry(range, &io_range_list, list)
			if (pio >= range->io_start && pio < range->io_start + range->size)
				return range->hw_start + pio - range->io_start;
	}
	pr_err("LOGIC PIO: PIO entry token 0x%lx invalid\n", pio);
	return (resource_size_t)~0;
}

unsigned long logic_pio_trans_hwaddr(struct fwnode_handle *fwnode, resource_size_t addr,
				     resource_size_t size)
{
	resource_size_t io_start, hw_start, rsize;
	{
		spin_irqsave_guard guard(&io_range_lock);
		struct logic_pio_hwaddr *range, *found = nullptr;
		list_for_each_entry(range, &io_range_list, list)
			if (range->fwnode == fwnode) {
				found = range;
				break;
			}
		if (!found || found->flags == LOGIC_PIO_CPU_MMIO) {
			guard.unlock();
			pr_err("LOGIC PIO: IO range not found or invalid\n");
			return ~0UL;
		}
		io_start = found->io_start;
		hw_start = found->hw_start;
		rsize = found->size;
	}
	if (rsize < size) {
		pr_err("LOGIC PIO: resource size %pa cannot fit in IO range size %pa\n", &size, &rsize);
		return ~0UL;
	}
	return addr - hw_start + io_start;
}

unsigned long logic_pio_trans_cpuaddr(resource_size_t addr)
{
	{
		spin_irqsave_guard guard(&io_range_lock);
		struct logic_pio_hwaddr *range;
		list_for_each_entry(range, &io_range_list, list) {
			if (range->flags != LOGIC_PIO_CPU_MMIO)
				continue;
			if (addr >= range->hw_start && addr < range->hw_start + range->size)
				return addr - range->hw_start + range->io_start;
		}
	}
	pr_err("LOGIC PIO: addr %pa not registered in io_range_list\n", &addr);
	return ~0UL;
}
