/*
 * The page-table walker: holes, areas and levels of a range, with the caller's callbacks.
 * Also the reports of corrupt upper-level entries.
 */
#include <quarn/pagewalk.h>
#include <quarn/mm.h>
#include <quarn/huge_mm.h>
#include <quarn/hugetlb.h>
#include <quarn/printk.h>

void pgd_clear_bad(pgd_t *pgd)
{
	/* Four-level tables fold the top level into the next: its checks happen there. */
	(void)pgd;
}

void p4d_clear_bad(p4d_t *p4d)
{
	pr_err("%s:%d: bad pgd %p(%016lx)\n", "mm/pgtable-generic", 29, (void *)p4d,
	       (unsigned long)p4d_val(*p4d));
	set_p4d(p4d, __p4d(0));
}

void pud_clear_bad(pud_t *pud)
{
	pr_err("%s:%d: bad pud %p(%016lx)\n", "mm/pgtable-generic", 35, (void *)pud,
	       (unsigned long)pud_val(*pud));
	pud_clear(pud);
}

void pmd_clear_bad(pmd_t *pmd)
{
	pr_err("%s:%d: bad pmd %p(%016lx)\n", "mm/pgtable-generic", 41, (void *)pmd,
	       (unsigned long)pmd_val(*pmd));
	pmd_clear(pmd);
}

static inline unsigned long walk_level_end(unsigned long addr, unsigned long end, unsigned long size)
{
	unsigned long boundary = (addr + size) & ~(size - 1);
	return boundary - 1 < end - 1 ? boundary : end;
}

static int walk_pte_range(pmd_t *pmd, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pte_t *pte = pte_offset_map(pmd, addr);
	int err = 0;
	for (;;) {
		err = ops->pte_entry(pte, addr, addr + PAGE_SIZE, walk);
		if (err)
			break;
		addr += PAGE_SIZE;
		if (addr == end)
			break;
		pte++;
	}
	pte_unmap(pte);
	return err;
}

/* A huge, not present or corrupt entry under which no PTE table can be walked. */
static inline bool pmd_unstable(pmd_t *pmd)
{
	pmd_t v = __pmd(READ_ONCE(pmd->pmd));
	if (pmd_none(v) || pmd_large(v) || !(pmd_val(v) & _PAGE_PRESENT))
		return true;
	if (pmd_bad(v)) {
		pmd_clear_bad(pmd);
		return true;
	}
	return false;
}

static int walk_pmd_range(pud_t *pud, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pmd_t *pmd = pmd_offset(pud, addr);
	int err = 0;
	unsigned long next;
	do {
again:
		next = walk_level_end(addr, end, PMD_SIZE);
		if (pmd_none(*pmd) || !walk->vma) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (ops->pmd_entry)
			err = ops->pmd_entry(pmd, addr, next, walk);
		if (err)
			break;
		if (!ops->pte_entry)
			continue;
		/* Page by page: a huge entry becomes a table of small ones first. */
		if (pmd_large(*pmd) || !(pmd_val(*pmd) & _PAGE_PRESENT))
			split_huge_pmd(walk->vma, pmd, addr);
		if (pmd_unstable(pmd)) {
			if (pmd_none(*pmd) || pmd_large(*pmd))
				goto again;
			continue;
		}
		err = walk_pte_range(pmd, addr, next, walk);
		if (err)
			break;
	} while (pmd++, addr = next, addr != end);
	return err;
}

static int walk_pud_range(p4d_t *p4d, unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pud_t *pud = pud_offset(p4d, addr);
	int err = 0;
	unsigned long next;
	do {
		next = walk_level_end(addr, end, PUD_SIZE);
		if (pud_none(*pud) || !walk->vma) {
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (ops->pud_entry && pud_large(*pud)) {
			spin_lock(&walk->mm->page_table_lock);
			err = ops->pud_entry(pud, addr, next, walk);
			spin_unlock(&walk->mm->page_table_lock);
			if (err)
				break;
			continue;
		}
		if (pud_large(*pud))
			continue; /* no user mapping is made of 1 GiB entries outside hugetlb */
		if (pud_bad(*pud)) {
			pud_clear_bad(pud);
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (ops->pmd_entry || ops->pte_entry)
			err = walk_pmd_range(pud, addr, next, walk);
		if (err)
			break;
	} while (pud++, addr = next, addr != end);
	return err;
}

static int walk_pgd_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	const struct mm_walk_ops *ops = walk->ops;
	pgd_t *pgd = pgd_offset(walk->mm, addr);
	int err = 0;
	unsigned long next;
	do {
		next = walk_level_end(addr, end, PGDIR_SIZE);
		p4d_t *p4d = p4d_offset(pgd, addr);
		if (p4d_none(*p4d) || p4d_bad(*p4d)) {
			if (!p4d_none(*p4d))
				p4d_clear_bad(p4d);
			if (ops->pte_hole)
				err = ops->pte_hole(addr, next, walk);
			if (err)
				break;
			continue;
		}
		if (ops->pmd_entry || ops->pte_entry || ops->pud_entry)
			err = walk_pud_range(p4d, addr, next, walk);
		if (err)
			break;
	} while (pgd++, addr = next, addr != end);
	return err;
}

static int walk_hugetlb_range(unsigned long addr, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	struct hstate *h = hstate_vma(vma);
	unsigned long sz = huge_page_size(h), hmask = huge_page_mask(h);
	const struct mm_walk_ops *ops = walk->ops;
	int err = 0;
	for (unsigned long next; addr < end; addr = next) {
		next = min((addr & hmask) + sz, end);
		pte_t *pte = huge_pte_offset(walk->mm, addr & hmask, sz);
		if (pte)
			err = ops->hugetlb_entry(pte, hmask, addr, next, walk);
		else if (ops->pte_hole)
			err = ops->pte_hole(addr, next, walk);
		if (err)
			break;
	}
	return err;
}

int walk_page_test(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	const struct mm_walk_ops *ops = walk->ops;
	if (ops->test_walk)
		return ops->test_walk(start, end, walk);
	/* Raw frames have no page records: such an area is only ever a hole. */
	if (vma->vm_flags & VM_PFNMAP) {
		int err = 1;
		if (ops->pte_hole)
			err = ops->pte_hole(start, end, walk);
		return err ? err : 1;
	}
	return 0;
}

static int __walk_page_range(unsigned long start, unsigned long end, struct mm_walk *walk)
{
	struct vm_area_struct *vma = walk->vma;
	if (vma && (vma->vm_flags & VM_HUGETLB)) {
		if (walk->ops->hugetlb_entry)
			return walk_hugetlb_range(start, end, walk);
		return 0;
	}
	return walk_pgd_range(start, end, walk);
}

int walk_page_range(struct mm_struct *mm, unsigned long start, unsigned long end,
		    const struct mm_walk_ops *ops, void *private_)
{
	if (start >= end || !mm)
		return -EINVAL;
	struct mm_walk walk = { ops, mm, nullptr, private_ };
	struct vm_area_struct *vma = find_vma(mm, start);
	int err = 0;
	unsigned long next;
	do {
		if (!vma) {
			walk.vma = nullptr;
			next = end;
		} else if (start < vma->vm_start) {
			walk.vma = nullptr;
			next = min(end, vma->vm_start);
		} else {
			walk.vma = vma;
			next = min(end, vma->vm_end);
			vma = vma->vm_next;
			err = walk_page_test(start, next, &walk);
			if (err > 0) {
				err = 0;
				continue;
			}
			if (err < 0)
				break;
		}
		if (walk.vma || walk.ops->pte_hole)
			err = __walk_page_range(start, next, &walk);
		if (err)
			break;
	} while (start = next, start < end);
	return err;
}

int walk_page_vma(struct vm_area_struct *vma, const struct mm_walk_ops *ops, void *private_)
{
	if (!vma->vm_mm)
		return -EINVAL;
	struct mm_walk walk = { ops, vma->vm_mm, vma, private_ };
	int err = walk_page_test(vma->vm_start, vma->vm_end, &walk);
	if (err > 0)
		return 0;
	if (err < 0)
		return err;
	return __walk_page_range(vma->vm_start, vma->vm_end, &walk);
}
