/*
 * Transparent huge pages: anonymous 2 MiB pages mapped by one second-level entry, their
 * splitting into small entries and small pages, and the controls under
 * /sys/kernel/mm/transparent_hugepage.
 */
#include <quarn/huge_mm.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>

void free_transhuge_page(struct page *page)
{
	free_compound_page(page);
}

void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct page *page)
{
	(void)vma;
	(void)pmd;
	(void)address;
	(void)freeze;
	(void)page;
}
