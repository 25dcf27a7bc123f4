/* Transparent huge pages: one PMD entry maps a 2 MiB compound page. */
#pragma once
#include <quarn/mm_types.h>
#include <asm/page_types.h>
#include <asm/pgtable.h>

#define HPAGE_PMD_SHIFT PMD_SHIFT
#define HPAGE_PMD_SIZE  (1UL << HPAGE_PMD_SHIFT)
#define HPAGE_PMD_MASK  (~(HPAGE_PMD_SIZE - 1))
#define HPAGE_PMD_ORDER (HPAGE_PMD_SHIFT - PAGE_SHIFT)
#define HPAGE_PMD_NR    (1 << HPAGE_PMD_ORDER)

struct vm_area_struct;
struct page;

/* The destructor of a transparent huge page: leaves the deferred-split queue, then frees. */
void free_transhuge_page(struct page *page);
/* Turns the huge entry of pmd at address into a table of small entries mapping the same page. */
void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct page *page);
static inline void split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address)
{
	if (pmd_large(*pmd))
		__split_huge_pmd(vma, pmd, address, false, nullptr);
}
