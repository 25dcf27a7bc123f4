/*
 * Changing the protection of a range: the area pieces are split or merged and every present
 * entry gets the new rights, with a TLB flush before the call returns.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/syscalls.h>
#include <quarn/pending_vm.h>
#include <asm/tlbflush.h>
#include <asm/pkeys.h>
#include "vm_internal.h"

/*
 * Rewrites the present entries of [addr, end) with newprot. Entries of private areas stay
 * read-only when they were (copy-on-write pages get write access on the next fault).
 * Returns the number of entries changed.
 */
static unsigned long change_protection(struct vm_area_struct *vma, unsigned long start,
				       unsigned long end, pgprot_t newprot, bool dirty_accountable)
{
	if (is_vm_hugetlb_page(vma))
		return hugetlb_change_protection(vma, start, end, newprot);
	struct mm_struct *mm = vma->vm_mm;
	unsigned long pages = 0;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_PROTECTION_VMA, 0, vma, mm, start, end);
	mmu_notifier_invalidate_range_start(&range);
	for (unsigned long addr = start; addr < end;) {
		pmd_t *hpmd = mm_find_pmd(mm, addr);
		if (hpmd && pmd_trans_huge(*hpmd)) {
			/* A whole huge entry is rewritten in place; part of one is split first. */
			unsigned long haddr = addr & HPAGE_PMD_MASK;
			if (haddr == addr && addr + HPAGE_PMD_SIZE <= end) {
				int nr = change_huge_pmd(vma, hpmd, addr, newprot, 0);
				if (nr) {
					if (nr == HPAGE_PMD_NR)
						pages += HPAGE_PMD_NR;
					addr += HPAGE_PMD_SIZE;
					continue;
				}
			}
			split_huge_pmd(vma, hpmd, addr);
		}
		pte_t *pte = walk_pte(mm, addr);
		if (!pte) {
			/* Skip to the next PTE table. */
			unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
			if (next <= addr)
				break;
			addr = next;
			continue;
		}
		spin_lock(&mm->page_table_lock);
		unsigned long table_end = min((addr + PMD_SIZE) & PMD_MASK, end);
		if (table_end <= addr)
			table_end = end;
		for (; addr < table_end; addr += PAGE_SIZE, pte++) {
			pte_t old = *pte;
			if (!pte_present(old))
				continue;
			pte_t ptent = pte_modify(ptep_get_and_clear(pte), newprot);
			/* Write access is granted by the fault path, which knows about CoW. */
			/*
			 * Write notification: an entry already dirty has had its write seen (unless
			 * soft-dirty tracking wants the next one), so it may stay writable.
			 */
			if (dirty_accountable && pte_dirty(ptent) &&
			    ((pte_val(ptent) & _PAGE_SOFT_DIRTY) || !(vma->vm_flags & VM_SOFTDIRTY)))
				ptent = pte_mkwrite(ptent);
			set_pte_at(mm, addr, pte, ptent);
			pages++;
		}
		spin_unlock(&mm->page_table_lock);
	}
	if (pages)
		flush_tlb_range(vma, start, end);
	mmu_notifier_invalidate_range_end(&range);
	return pages;
}

int mprotect_fixup(struct vm_area_struct *vma, struct vm_area_struct **pprev, unsigned long start,
		   unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long oldflags = vma->vm_flags;
	long nrpages = (long)((end - start) >> PAGE_SHIFT);
	unsigned long charged = 0;
	int error;

	if (newflags == oldflags) {
		*pprev = vma;
		return 0;
	}
	/* Making private memory writable charges it to the commit count. */
	if (newflags & VM_WRITE) {
		if (!may_expand_vm(mm, newflags, (unsigned long)nrpages) &&
		    may_expand_vm(mm, oldflags, (unsigned long)nrpages))
			return -ENOMEM;
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			charged = (unsigned long)nrpages;
			if (security_vm_enough_memory_mm(mm, (long)charged))
				return -ENOMEM;
			newflags |= VM_ACCOUNT;
		}
	}

	/* The changed piece becomes an area of its own; neighbours are not merged back. */
	*pprev = vma;

	if (start != vma->vm_start) {
		error = split_vma(mm, vma, start, 1);
		if (error)
			goto fail;
	}
	if (end != vma->vm_end) {
		error = split_vma(mm, vma, end, 0);
		if (error)
			goto fail;
	}

	/* vm_flags and vm_page_prot change under mmap_sem written; faults hold it read. */
	vma->vm_flags = newflags;
	{
		bool dirty_accountable = vma_wants_writenotify(vma, vma->vm_page_prot);
		vma_set_page_prot(vma);
		change_protection(vma, start, end, vma->vm_page_prot, dirty_accountable);
	}

	vm_stat_account(mm, oldflags, -nrpages);
	vm_stat_account(mm, newflags, nrpages);
	return 0;
fail:
	vm_unacct_memory((long)charged);
	return error;
}

static int do_mprotect_pkey(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	struct mm_struct *mm = current->mm;
	const unsigned long grows = prot & (PROT_GROWSDOWN | PROT_GROWSUP);
	struct vm_area_struct *vma, *prev;
	int error = -EINVAL;

	prot &= ~(PROT_GROWSDOWN | PROT_GROWSUP);
	if (grows == (PROT_GROWSDOWN | PROT_GROWSUP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	if (len > ~0UL - (PAGE_SIZE - 1))
		return -ENOMEM;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end <= start)
		return -ENOMEM;
	if (!arch_validate_prot(prot, start))
		return -EINVAL;
	if (!mm)
		return -ENOMEM;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	/* An explicit key must be one the program allocated. */
	error = -EINVAL;
	if (pkey != -1 && !mm_pkey_is_allocated(mm, pkey))
		goto out;

	vma = find_vma(mm, start);
	error = -ENOMEM;
	if (!vma)
		goto out;
	prev = vma->vm_prev;
	if (grows & PROT_GROWSDOWN) {
		if (vma->vm_start >= end)
			goto out;
		start = vma->vm_start;
		error = -EINVAL;
		if (!(vma->vm_flags & VM_GROWSDOWN))
			goto out;
	} else {
		if (vma->vm_start > start)
			goto out;
		if (grows & PROT_GROWSUP) {
			error = -EINVAL;
			goto out;
		}
	}
	if (start > vma->vm_start)
		prev = vma;

	for (unsigned long nstart = start, tmp;;) {
		int new_vma_pkey = arch_override_mprotect_pkey(vma, (int)prot, pkey);
		unsigned long newflags = calc_vm_prot_bits(prot, (unsigned long)new_vma_pkey);
		newflags |= (vma->vm_flags & ~(VM_READ | VM_WRITE | VM_EXEC | VM_PKEY_MASK));
		/* A right needs its "may" flag: VM_MAY* sits four bits above VM_*. */
		if ((newflags & ~(newflags >> 4)) & (VM_READ | VM_WRITE | VM_EXEC)) {
			error = -EACCES;
			goto out;
		}
		tmp = vma->vm_end;
		if (tmp > end)
			tmp = end;
		error = mprotect_fixup(vma, &prev, nstart, tmp, newflags);
		if (error)
			goto out;
		nstart = tmp;
		if (nstart < prev->vm_end)
			nstart = prev->vm_end;
		if (nstart >= end)
			goto out;
		vma = prev->vm_next;
		if (!vma || vma->vm_start != nstart) {
			error = -ENOMEM;
			goto out;
		}
	}
out:
	up_write(&mm->mmap_sem);
	return error;
}

static long sys_mprotect(unsigned long start, size_t len, unsigned long prot)
{
	return do_mprotect_pkey(start, len, prot, -1);
}
SYSCALL_ENTRY64(__x64_sys_mprotect, sys_mprotect)
SYSCALL_ENTRY32(__ia32_sys_mprotect, sys_mprotect)

static long sys_pkey_mprotect(unsigned long start, size_t len, unsigned long prot, int pkey)
{
	return do_mprotect_pkey(start, len, prot, pkey);
}
SYSCALL_ENTRY64(__x64_sys_pkey_mprotect, sys_pkey_mprotect)
SYSCALL_ENTRY32(__ia32_sys_pkey_mprotect, sys_pkey_mprotect)
