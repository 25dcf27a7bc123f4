/*
 * ioremap on x86: device memory mapped into the vmalloc space with a cache mode reserved in
 * the memory-type registry, never RAM that the kernel uses; iounmap; and the cache-mode
 * change of the direct mapping that keeps aliases of a range in step.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/bug.h>
#include <quarn/io.h>
#include <quarn/ioport.h>
#include <quarn/mm.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <asm/processor.h>
#include <asm/setup.h>
#include <asm/pat.h>
#include <asm/set_memory.h>
#include <asm/x86_init.h>
#include "mm_internal.h"

constexpr unsigned long IORES_MAP_SYSTEM_RAM = 1;
constexpr unsigned long IORES_MAP_ENCRYPTED = 2;

struct ioremap_desc {
	unsigned long flags;
};

int ioremap_change_attr(unsigned long vaddr, unsigned long size, enum page_cache_mode pcm)
{
	int nrpages = (int)(size >> PAGE_SHIFT);
	switch (pcm) {
	case _PAGE_CACHE_MODE_WB:
		return _set_memory_wb(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WC:
		return _set_memory_wc(vaddr, nrpages);
	case _PAGE_CACHE_MODE_WT:
		return _set_memory_wt(vaddr, nrpages);
	default: /* uncached, uncached-minus, write-protected */
		return _set_memory_uc(vaddr, nrpages);
	}
}

/*
 * Usable RAM: a page the piece touches is a valid frame whose page is not reserved. The
 * piece is clipped to the request, so every page it touches counts, not only whole ones: a
 * request for a few bytes of a RAM page would otherwise map that page a second time with
 * another cache type.
 */
static bool __ioremap_check_ram(struct resource *res)
{
	if ((res->flags & RES_SYSTEM_RAM) != RES_SYSTEM_RAM)
		return false;
	unsigned long start_pfn = (unsigned long)(res->start >> PAGE_SHIFT);
	unsigned long stop_pfn = (unsigned long)((res->end >> PAGE_SHIFT) + 1);
	for (unsigned long i = start_pfn; i < stop_pfn; ++i)
		if (pfn_valid(i) && !PageReserved(pfn_to_page(i)))
			return true;
	return false;
}

static int __ioremap_collect_map_flags(struct resource *res, void *arg)
{
	struct ioremap_desc *desc = (struct ioremap_desc *)arg;
	if (!(desc->flags & IORES_MAP_SYSTEM_RAM) && __ioremap_check_ram(res))
		desc->flags |= IORES_MAP_SYSTEM_RAM;
	/* Encrypted virtualisation is never active here, so only RAM decides. */
	return (desc->flags & IORES_MAP_SYSTEM_RAM) != 0;
}

static bool is_untracked(resource_size_t start, resource_size_t end)
{
	return x86_platform.is_untracked_pat_range ? x86_platform.is_untracked_pat_range(start, end)
						   : (start >= 0xa0000 && end <= 0x100000);
}

static void __iomem *__ioremap_caller(resource_size_t phys_addr, unsigned long size,
				      enum page_cache_mode pcm, void *caller, bool encrypted)
{
	resource_size_t last_addr = phys_addr + size - 1;
	enum page_cache_mode new_pcm;
	struct ioremap_desc io_desc = {};

	if (!size || last_addr < phys_addr)
		return nullptr;

	if (phys_addr >> boot_cpu_data.x86_phys_bits || last_addr >> boot_cpu_data.x86_phys_bits) {
		pr_warn("ioremap: invalid physical address %llx\n", (unsigned long long)phys_addr);
		WARN_ON_ONCE(1);
		return nullptr;
	}

	walk_mem_res(phys_addr, last_addr, &io_desc, __ioremap_collect_map_flags);
	if (io_desc.flags & IORES_MAP_SYSTEM_RAM) {
		WARN_ONCE(1, "ioremap on RAM at %pa - %pa\n", &phys_addr, &last_addr);
		return nullptr;
	}

	unsigned long offset = (unsigned long)(phys_addr & ~PAGE_MASK);
	phys_addr &= PAGE_MASK;
	size = (unsigned long)(PAGE_ALIGN(last_addr + 1) - phys_addr);

	int retval = reserve_memtype(phys_addr, (u64)phys_addr + size, pcm, &new_pcm);
	if (retval) {
		pr_err("ioremap reserve_memtype failed %d\n", retval);
		return nullptr;
	}
	if (pcm != new_pcm) {
		if (!is_untracked(phys_addr, phys_addr + size) &&
		    !is_new_memtype_allowed(phys_addr, size, pcm, new_pcm)) {
			pr_err("ioremap error for 0x%llx-0x%llx, requested 0x%x, got 0x%x\n",
			       (unsigned long long)phys_addr, (unsigned long long)(phys_addr + size), pcm,
			       new_pcm);
			free_memtype(phys_addr, phys_addr + size);
			return nullptr;
		}
		pcm = new_pcm;
	}

	pgprotval_t prot_val = pgprot_val(PAGE_KERNEL_IO);
	if ((io_desc.flags & IORES_MAP_ENCRYPTED) || encrypted)
		prot_val |= _PAGE_ENC;
	switch (pcm) {
	case _PAGE_CACHE_MODE_UC_MINUS:
	case _PAGE_CACHE_MODE_WC:
	case _PAGE_CACHE_MODE_WT:
		prot_val |= cachemode2protval(pcm);
		break;
	case _PAGE_CACHE_MODE_WB:
		break;
	default:
		prot_val |= cachemode2protval(_PAGE_CACHE_MODE_UC);
		break;
	}

	struct vm_struct *area = get_vm_area_caller(size, VMAREA_IOREMAP, caller);
	if (!area) {
		free_memtype(phys_addr, phys_addr + size);
		return nullptr;
	}
	area->phys_addr = phys_addr;
	unsigned long vaddr = (unsigned long)area->addr;

	if (kernel_map_sync_memtype(phys_addr, size, pcm) ||
	    ioremap_page_range(vaddr, vaddr + size, phys_addr, __pgprot(prot_val))) {
		/* free_vm_area clears whatever part of the range was mapped. */
		free_memtype(phys_addr, phys_addr + size);
		free_vm_area(area);
		return nullptr;
	}

	void __iomem *ret_addr = (void __iomem *)(vaddr + offset);
	if (iomem_map_sanity_check(phys_addr + offset, size - offset))
		pr_warn("caller %pS mapping multiple BARs\n", caller);
	return ret_addr;
}

void __iomem *ioremap_nocache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC_MINUS, __builtin_return_address(0), false);
}

void __iomem *ioremap_uc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_UC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wc(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WC, __builtin_return_address(0), false);
}

void __iomem *ioremap_wt(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WT, __builtin_return_address(0), false);
}

void __iomem *ioremap_cache(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), false);
}

void __iomem *ioremap_encrypted(resource_size_t phys_addr, unsigned long size)
{
	return __ioremap_caller(phys_addr, size, _PAGE_CACHE_MODE_WB, __builtin_return_address(0), true);
}

void __iomem *ioremap_prot(resource_size_t phys_addr, unsigned long size, unsigned long prot_val)
{
	return __ioremap_caller(phys_addr, size, pgprot2cachemode(__pgprot(prot_val)),
				__builtin_return_address(0), false);
}

void iounmap(volatile void __iomem *addr)
{
	if ((void *)addr <= high_memory)
		return;

	/* The direct map of the legacy ISA hole was never handed out by ioremap. */
	if ((void *)addr >= __va(0xa0000) && (void *)addr < __va(0x100000)) {
		WARN(1, "iounmap() called for ISA range not obtained using ioremap()\n");
		return;
	}

	addr = (volatile void __iomem *)(PAGE_MASK & (unsigned long)addr);
	struct vm_struct *p = find_vm_area((void *)addr);
	if (!p) {
		pr_err("iounmap: bad address %p\n", (void *)addr);
		dump_stack();
		return;
	}

	free_memtype(p->phys_addr, p->phys_addr + get_vm_area_size(p));
	struct vm_struct *o = remove_vm_area((void *)addr);
	BUG_ON(p != o || o == nullptr);
	kfree(p);
}
