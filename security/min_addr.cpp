/*
 * The minimum address of a user mapping: the setting (vm.mmap_min_addr) and the effective value
 * the mapping code reads, always a copy of the setting.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/security.h>

unsigned long mmap_min_addr;
unsigned long dac_mmap_min_addr = 65536;

static void update_mmap_min_addr(void)
{
	mmap_min_addr = dac_mmap_min_addr;
}

int mmap_min_addr_write(unsigned long value)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	dac_mmap_min_addr = value;
	update_mmap_min_addr();
	return 0;
}

static int __init init_mmap_min_addr(void)
{
	update_mmap_min_addr();
	return 0;
}
pure_initcall(init_mmap_min_addr);
