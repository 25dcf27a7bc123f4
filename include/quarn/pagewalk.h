/*
 * The page-table walker: visits the entries of a range of an address space level by level,
 * with the caller's callbacks. The caller holds mmap_sem; pte_entry runs with the table
 * mapped but not locked.
 */
#pragma once
#include <quarn/mm_types.h>
#include <asm/pgtable.h>

struct mm_walk;

/* Callbacks, any may be absent. 0 goes on; non-zero stops the walk and is its result. */
struct mm_walk_ops {
	int (*pud_entry)(pud_t *pud, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pmd_entry)(pmd_t *pmd, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_entry)(pte_t *pte, unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*pte_hole)(unsigned long addr, unsigned long next, struct mm_walk *walk);
	int (*hugetlb_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct mm_walk *walk);
	/* Positive: skip this area (not a result); negative: stop with it. */
	int (*test_walk)(unsigned long addr, unsigned long next, struct mm_walk *walk);
};

struct mm_walk {
	const struct mm_walk_ops *ops;
	struct mm_struct *mm;
	struct vm_area_struct *vma; /* null in a hole outside any area */
	void *private_;
};

/* Walks [start, end) of mm: 0, the first non-zero callback result, or -EINVAL. */
int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		    const struct mm_walk_ops *ops, void *private_);
/* Walks one whole area. */
int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_);
/* Whether the walk visits the area of walk->vma: 0 walk, positive skip, negative stop. */
int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk);

/* A corrupt upper-level entry: reported and cleared. */
void pgd_clear_bad(pgd_t *pgd);
void p4d_clear_bad(p4d_t *p4d);
void pud_clear_bad(pud_t *pud);
void pmd_clear_bad(pmd_t *pmd);
