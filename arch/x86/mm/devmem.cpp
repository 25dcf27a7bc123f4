/*
 * /dev/mem policy and mapping on x86: RAM in the first megabyte (BIOS data, option ROMs) reads
 * as zeros, other RAM and exclusive device regions are refused, everything else is reachable
 * through a temporary mapping.
 */
#include <quarn/kernel.h>
#include <quarn/ioport.h>
#include <quarn/io.h>
#include <asm/e820.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>
#include <asm/devmem.h>
#include <asm/processor.h>

/* Is any busy, exclusive resource overlapping [start, end]? The tree is read as it stands. */
static bool iomem_range_exclusive(struct resource *p, resource_size_t start, resource_size_t end)
{
	for (; p; p = p->sibling) {
		if (p->start > end || p->end < start)
			continue;
		if ((p->flags & RES_BUSY) && (p->flags & RES_EXCLUSIVE))
			return true;
		if (p->child && iomem_range_exclusive(p->child, start, end))
			return true;
	}
	return false;
}

int devmem_is_allowed(unsigned long pagenr)
{
	u64 start = (u64)pagenr << PAGE_SHIFT;
	u64 end = start + PAGE_SIZE;

	if (e820__mapped_any(start, end, E820_TYPE_RAM)) {
		/* The first megabyte: zeros for reads, writes ignored. */
		if (pagenr < 256)
			return 2;
		return 0;
	}
	if (pagenr >= 256 && iomem_range_exclusive(iomem_resource.child, start, end - 1))
		return 0;
	return 1;
}

bool valid_phys_addr_range(phys_addr_t addr, size_t size)
{
	return addr + size <= ((phys_addr_t)max_pfn_mapped << PAGE_SHIFT) && addr + size >= addr;
}

bool valid_mmap_phys_addr_range(unsigned long pfn, size_t size)
{
	/* Only what the processor can address: the last byte below its physical width. */
	u64 last = ((u64)pfn << PAGE_SHIFT) + size - 1;
	return !(last >> boot_cpu_data.x86_phys_bits);
}

void *xlate_dev_mem_ptr(phys_addr_t phys)
{
	unsigned long start = phys & PAGE_MASK;
	unsigned long offset = phys & ~PAGE_MASK;

	/* RAM is in the direct map; anything else gets a temporary uncached mapping. */
	if (e820__mapped_any(start, start + PAGE_SIZE, E820_TYPE_RAM))
		return __va(phys);
	void *vaddr = (void *)ioremap(start, PAGE_SIZE);
	if (vaddr)
		vaddr = (char *)vaddr + offset;
	return vaddr;
}

void unxlate_dev_mem_ptr(phys_addr_t phys, void *addr)
{
	unsigned long start = phys & PAGE_MASK;
	if (e820__mapped_any(start, start + PAGE_SIZE, E820_TYPE_RAM))
		return;
	iounmap((void *)((unsigned long)addr & PAGE_MASK));
}
