/*
 * Kernel same-page merging: the advice that registers areas for ksmd, the hooks of address-space
 * set-up and teardown, and what reverse mapping and migration need of KSM pages.
 */
#pragma once
#include <quarn/mm_types.h>
#include <quarn/page-flags.h>
#include <quarn/bitops.h>

struct rmap_walk_control;

/* How get_ksm_page treats the page lock. */
enum get_ksm_page_flags {
	GET_KSM_PAGE_NOLOCK = 0,
	GET_KSM_PAGE_LOCK = 1,
	GET_KSM_PAGE_TRYLOCK = 2,
};

/* A KSM page's mapping word points at its stable node with both low bits set. */
static inline bool PageKsm(struct page *page)
{
	page = compound_head(page);
	return ((unsigned long)page->mapping & PAGE_MAPPING_FLAGS) == (PAGE_MAPPING_ANON | PAGE_MAPPING_MOVABLE);
}

int ksm_madvise(struct vm_area_struct *vma, unsigned long start, unsigned long end, int advice,
		unsigned long *vm_flags);
int __ksm_enter(struct mm_struct *mm);
void __ksm_exit(struct mm_struct *mm);
/* Whether a registered address space has no users left. */
bool ksm_test_exit(struct mm_struct *mm);

/* At fork: a child of a registered address space is registered too. */
static inline int ksm_fork(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (test_bit(MMF_VM_MERGEABLE, &oldmm->flags))
		return __ksm_enter(mm);
	return 0;
}

/* At address-space teardown: the space leaves the scan list. */
static inline void ksm_exit(struct mm_struct *mm)
{
	if (test_bit(MMF_VM_MERGEABLE, &mm->flags))
		__ksm_exit(mm);
}

/* Reverse-map walk over every mapping of a KSM page. */
void rmap_walk_ksm(struct page *page, struct rmap_walk_control *rwc);
/* Migration moved a KSM page: its stable node follows it to newpage. */
void ksm_migrate_page(struct page *newpage, struct page *oldpage);
/* References a KSM page holds beyond its mappings (its stable node's). */
int ksm_page_extra_refs(struct page *page);
