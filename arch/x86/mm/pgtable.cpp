/*
 * Architecture page-table services for the generic memory code: fixed mappings, huge leaves
 * for kernel mappings (ioremap, vmap), and the allocation flags of user page tables.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <quarn/mm.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/processor.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <quarn/gfp.h>
#include "mm_internal.h"

/* --- fixed mappings ------------------------------------------------------------------------ */

int fixmaps_set;

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte)
{
	unsigned long address = __fix_to_virt(idx);
	if (idx >= __end_of_fixed_addresses) {
		BUG();
		return;
	}
	set_pte_vaddr(address, pte);
	fixmaps_set++;
}

void native_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t flags)
{
	/* Non-present entries keep their frame inverted; pfn_pte takes care of it. */
	__native_set_fixmap((enum fixed_addresses)idx, pfn_pte(phys >> PAGE_SHIFT, flags));
}

/* Nothing sits above the fixed mappings on this architecture. */
void reserve_top_address(unsigned long reserve)
{
	(void)reserve;
}

/* --- huge leaves for kernel mappings ---------------------------------------------------------- */

static constexpr u8 MTRR_TYPE_WRBACK = 6;
static constexpr u8 MTRR_TYPE_INVALID = 0xff;

int pud_set_huge(pud_t *pud, phys_addr_t addr, pgprot_t prot)
{
	u8 uniform;
	u8 mtrr = mtrr_type_lookup(addr, addr + PUD_SIZE, &uniform);
	/* Mixed memory types under one large page would be undefined behaviour of the cache. */
	if (mtrr != MTRR_TYPE_INVALID && !uniform && mtrr != MTRR_TYPE_WRBACK)
		return 0;
	/* A table is in the way: the caller must free it first. */
	if (pud_present(*pud) && !pud_huge(*pud))
		return 0;
	set_pud(pud, pfn_pud(addr >> PAGE_SHIFT,
			     __pgprot(protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE)));
	return 1;
}

int pmd_set_huge(pmd_t *pmd, phys_addr_t addr, pgprot_t prot)
{
	u8 uniform;
	u8 mtrr = mtrr_type_lookup(addr, addr + PMD_SIZE, &uniform);
	if (mtrr != MTRR_TYPE_INVALID && !uniform && mtrr != MTRR_TYPE_WRBACK) {
		pr_warn_once("%s: Cannot satisfy [mem %#010llx-%#010llx] with a huge-page mapping due to MTRR override.\n",
			     __func__, (unsigned long long)addr, (unsigned long long)(addr + PMD_SIZE));
		return 0;
	}
	if (pmd_present(*pmd) && !pmd_large(*pmd))
		return 0;
	set_pmd(pmd, pfn_pmd(addr >> PAGE_SHIFT,
			     __pgprot(protval_4k_2_large(pgprot_val(prot)) | _PAGE_PSE)));
	return 1;
}

int pud_clear_huge(pud_t *pud)
{
	if (pud_large(*pud)) {
		pud_clear(pud);
		return 1;
	}
	return 0;
}

int pmd_clear_huge(pmd_t *pmd)
{
	if (pmd_large(*pmd)) {
		pmd_clear(pmd);
		return 1;
	}
	return 0;
}

/* The fourth level is folded: there is never an upper table to free under it. */
int p4d_free_pud_page(p4d_t *p4d, unsigned long addr)
{
	(void)p4d;
	(void)addr;
	return 0;
}

/*
 * Make room for a huge leaf where a table of smaller entries was: clear the entry, flush the
 * range, and free the tables below it. 1 when the entry is free for the leaf.
 */
int pmd_free_pte_page(pmd_t *pmd, unsigned long addr)
{
	unsigned long pte_page = pmd_page_vaddr(*pmd);
	pmd_clear(pmd);
	flush_tlb_kernel_range(addr, addr + PMD_SIZE);
	free_page(pte_page);
	return 1;
}

int pud_free_pmd_page(pud_t *pud, unsigned long addr)
{
	pmd_t *pmd = (pmd_t *)pud_page_vaddr(*pud);
	unsigned long tables[PTRS_PER_PMD];
	int nr = 0;

	for (unsigned int i = 0; i < PTRS_PER_PMD; i++)
		if (!pmd_none(pmd[i]) && !pmd_large(pmd[i]))
			tables[nr++] = pmd_page_vaddr(pmd[i]);
	pud_clear(pud);
	flush_tlb_kernel_range(addr, addr + PUD_SIZE);
	for (int i = 0; i < nr; i++)
		free_page(tables[i]);
	free_page((unsigned long)pmd);
	return 1;
}

/* --- user page tables ------------------------------------------------------------------------ */

/* Kernel allocation, zeroed, charged to the memory cgroup, high memory allowed. */
gfp_t __userpte_alloc_gfp = 0x400dc0;
static constexpr gfp_t GFP_HIGHMEM_BIT = 0x2;

static int __init setup_userpte(char *arg)
{
	if (!arg)
		return -EINVAL;
	/* Page tables in high memory are only a question on 32-bit systems; the switch stays. */
	if (strcmp(arg, "nohigh") == 0)
		__userpte_alloc_gfp &= ~GFP_HIGHMEM_BIT;
	else
		return -EINVAL;
	return 0;
}
early_param("userpte", setup_userpte);

/* --- kernel addresses ------------------------------------------------------------------------ */

/* Whether a kernel address (image or direct map) has a page descriptor behind it. */
bool __virt_addr_valid(unsigned long x)
{
	phys_addr_t pa;
	if (x >= __START_KERNEL_map) {
		unsigned long y = x - __START_KERNEL_map;
		if (y >= KERNEL_IMAGE_SIZE)
			return false;
		pa = y + phys_base;
	} else {
		if (x < page_offset_base)
			return false;
		pa = x - page_offset_base;
		if (pa >> boot_cpu_data.x86_phys_bits)
			return false;
	}
	return pfn_valid(pa >> PAGE_SHIFT);
}

/* One page of a CPU entry area; present kernel entries are global where the processor allows. */
void cea_set_pte(void *cea_vaddr, phys_addr_t pa, pgprot_t flags)
{
	unsigned long va = (unsigned long)cea_vaddr;
	pte_t pte = pfn_pte(pa >> PAGE_SHIFT, flags);
	/* Global is PROT_NONE in a non-present entry: only present entries get it. */
	if (boot_cpu_has(X86_FEATURE_PGE) && (pgprot_val(flags) & _PAGE_PRESENT))
		pte = __pte(pte_val(pte) | _PAGE_GLOBAL);
	set_pte_vaddr(va, pte);
}
