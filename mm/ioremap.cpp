/*
 * Building kernel page tables for device mappings: 1 GiB and 2 MiB entries where the
 * processor, the option and the alignment allow, 4 KiB entries otherwise.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/gfp.h>
#include <quarn/io.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <asm/cpufeature.h>
#include <asm/pgtable.h>

static int ioremap_huge_disabled;
static int ioremap_p4d_capable;
static int ioremap_pud_capable;
static int ioremap_pmd_capable;

static int __init set_nohugeiomap(char *str)
{
	(void)str;
	ioremap_huge_disabled = 1;
	return 0;
}
early_param("nohugeiomap", set_nohugeiomap);

int arch_ioremap_p4d_supported(void)
{
	return 0;
}

int arch_ioremap_pud_supported(void)
{
	return boot_cpu_has(X86_FEATURE_GBPAGES);
}

int arch_ioremap_pmd_supported(void)
{
	return boot_cpu_has(X86_FEATURE_PSE);
}

void __init ioremap_huge_init(void)
{
	if (ioremap_huge_disabled)
		return;
	if (arch_ioremap_p4d_supported())
		ioremap_p4d_capable = 1;
	if (arch_ioremap_pud_supported())
		ioremap_pud_capable = 1;
	if (arch_ioremap_pmd_supported())
		ioremap_pmd_capable = 1;
}

static void *ioremap_table_page(void)
{
	return (void *)get_zeroed_page(GFP_KERNEL);
}

/* The entry's table, made when empty; NULL when no page could be had. */
static pud_t *ioremap_pud_alloc(p4d_t *p4d, unsigned long addr, bool *new_top)
{
	if (p4d_none(*p4d)) {
		void *t = ioremap_table_page();
		if (!t)
			return nullptr;
		spin_guard g(&init_mm_page_table_lock);
		if (p4d_none(*p4d)) {
			p4d_populate_kernel(p4d, (pud_t *)t);
			t = nullptr;
			*new_top = true;
		}
		g.unlock();
		if (t)
			free_page((unsigned long)t);
	}
	return pud_offset(p4d, addr);
}

static pmd_t *ioremap_pmd_alloc(pud_t *pud, unsigned long addr)
{
	if (pud_none(*pud)) {
		void *t = ioremap_table_page();
		if (!t)
			return nullptr;
		spin_guard g(&init_mm_page_table_lock);
		if (pud_none(*pud)) {
			pud_populate_kernel(pud, (pmd_t *)t);
			t = nullptr;
		}
		g.unlock();
		if (t)
			free_page((unsigned long)t);
	}
	return pmd_offset(pud, addr);
}

static pte_t *ioremap_pte_alloc(pmd_t *pmd, unsigned long addr)
{
	if (pmd_none(*pmd)) {
		void *t = ioremap_table_page();
		if (!t)
			return nullptr;
		spin_guard g(&init_mm_page_table_lock);
		if (pmd_none(*pmd)) {
			pmd_populate_kernel(pmd, (pte_t *)t);
			t = nullptr;
		}
		g.unlock();
		if (t)
			free_page((unsigned long)t);
	}
	return pte_offset_kernel(pmd, addr);
}

static unsigned long piece_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return (boundary - 1 < end - 1) ? boundary : end;
}

static int ioremap_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot)
{
	pte_t *pte = ioremap_pte_alloc(pmd, addr);
	if (!pte)
		return -ENOMEM;
	unsigned long pfn = (unsigned long)(phys_addr >> PAGE_SHIFT);
	for (; addr < end; addr += PAGE_SIZE, pte++, pfn++) {
		BUG_ON(!pte_none(*pte));
		set_pte(pte, pfn_pte(pfn, prot));
	}
	return 0;
}

static bool ioremap_try_huge_pmd(pmd_t *pmd, unsigned long addr, unsigned long end,
				 phys_addr_t phys_addr, pgprot_t prot)
{
	if (!ioremap_pmd_capable || end - addr != PMD_SIZE || !IS_ALIGNED(addr, PMD_SIZE) ||
	    !IS_ALIGNED(phys_addr, PMD_SIZE))
		return false;
	if (pmd_present(*pmd) && !pmd_large(*pmd) && !pmd_free_pte_page(pmd, addr))
		return false;
	return pmd_set_huge(pmd, phys_addr, prot);
}

static int ioremap_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot)
{
	pmd_t *pmd = ioremap_pmd_alloc(pud, addr);
	if (!pmd)
		return -ENOMEM;
	for (unsigned long next; addr < end; addr = next, pmd++) {
		next = piece_end(addr, end, PMD_SIZE);
		if (!ioremap_try_huge_pmd(pmd, addr, next, phys_addr, prot)) {
			int err = ioremap_pte_range(pmd, addr, next, phys_addr, prot);
			if (err)
				return err;
		}
		phys_addr += next - addr;
	}
	return 0;
}

static bool ioremap_try_huge_pud(pud_t *pud, unsigned long addr, unsigned long end,
				 phys_addr_t phys_addr, pgprot_t prot)
{
	if (!ioremap_pud_capable || end - addr != PUD_SIZE || !IS_ALIGNED(addr, PUD_SIZE) ||
	    !IS_ALIGNED(phys_addr, PUD_SIZE))
		return false;
	if (pud_present(*pud) && !pud_large(*pud) && !pud_free_pmd_page(pud, addr))
		return false;
	return pud_set_huge(pud, phys_addr, prot);
}

static int ioremap_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, phys_addr_t phys_addr,
			     pgprot_t prot, bool *new_top)
{
	pud_t *pud = ioremap_pud_alloc(p4d, addr, new_top);
	if (!pud)
		return -ENOMEM;
	for (unsigned long next; addr < end; addr = next, pud++) {
		next = piece_end(addr, end, PUD_SIZE);
		if (!ioremap_try_huge_pud(pud, addr, next, phys_addr, prot)) {
			int err = ioremap_pmd_range(pud, addr, next, phys_addr, prot);
			if (err)
				return err;
		}
		phys_addr += next - addr;
	}
	return 0;
}

int ioremap_page_range(unsigned long addr, unsigned long end, phys_addr_t phys_addr, pgprot_t prot)
{
	unsigned long start = addr;
	bool new_top = false;
	int err = 0;

	BUG_ON(addr >= end);
	for (unsigned long next; addr < end; addr = next) {
		next = piece_end(addr, end, PGDIR_SIZE);
		/* The fourth level is folded into the top one: no leaf is ever made there. */
		err = ioremap_pud_range(p4d_offset(pgd_offset_k(addr), addr), addr, next, phys_addr, prot,
					&new_top);
		if (err)
			break;
		phys_addr += next - addr;
	}
	if (new_top)
		sync_global_pgds(start, end - 1);
	return err;
}
