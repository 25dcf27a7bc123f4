/*
 * Identity mappings with large pages in page tables of their own, for code that runs with the
 * kernel's tables switched away (kexec, hibernation resume, boot-time encryption).
 */
#include <quarn/kernel.h>
#include <asm/init.h>
#include <asm/pgtable.h>

static void ident_pmd_init(struct x86_mapping_info *info, pmd_t *pmd_page, unsigned long addr,
			   unsigned long end)
{
	for (addr &= PMD_MASK; addr < end; addr += PMD_SIZE) {
		pmd_t *pmd = pmd_page + pmd_index(addr);
		if (pmd_present(*pmd))
			continue;
		set_pmd(pmd, __pmd((addr - info->offset) | info->page_flag));
	}
}

static int ident_pud_init(struct x86_mapping_info *info, pud_t *pud_page, unsigned long addr,
			  unsigned long end)
{
	for (unsigned long next; addr < end; addr = next) {
		pud_t *pud = pud_page + pud_index(addr);
		next = (addr & PUD_MASK) + PUD_SIZE;
		if (next > end)
			next = end;

		if (info->direct_gbpages) {
			if (pud_present(*pud))
				continue;
			set_pud(pud, __pud(((addr & PUD_MASK) - info->offset) | info->page_flag));
			continue;
		}

		if (pud_present(*pud)) {
			ident_pmd_init(info, (pmd_t *)pud_page_vaddr(*pud), addr, next);
			continue;
		}
		pmd_t *pmd = (pmd_t *)info->alloc_pgt_page(info->context);
		if (!pmd)
			return -ENOMEM;
		ident_pmd_init(info, pmd, addr, next);
		set_pud(pud, __pud(__pa(pmd) | info->kernpg_flag));
	}
	return 0;
}

int kernel_ident_mapping_init(struct x86_mapping_info *info, pgd_t *pgd_page, unsigned long pstart,
			      unsigned long pend)
{
	unsigned long addr = pstart + info->offset;
	unsigned long end = pend + info->offset;

	if (!info->kernpg_flag)
		info->kernpg_flag = _KERNPG_TABLE;
	info->kernpg_flag &= __default_kernel_pte_mask;

	for (unsigned long next; addr < end; addr = next) {
		pgd_t *pgd = pgd_page + pgd_index(addr);
		next = (addr & PGDIR_MASK) + PGDIR_SIZE;
		if (next > end)
			next = end;

		if (pgd_present(*pgd)) {
			int result = ident_pud_init(info, (pud_t *)pgd_page_vaddr(*pgd), addr, next);
			if (result)
				return result;
			continue;
		}
		pud_t *pud = (pud_t *)info->alloc_pgt_page(info->context);
		if (!pud)
			return -ENOMEM;
		int result = ident_pud_init(info, pud, addr, next);
		if (result)
			return result;
		set_pgd(pgd, __pgd(__pa(pud) | info->kernpg_flag));
	}
	return 0;
}
