/*
 * Driver memory in user areas: pages a driver owns (inserted as normal pages of a "mixedmap"
 * area) and raw physical frames without page descriptors (special entries of a "pfnmap" or
 * "mixedmap" area), either for the whole area at mmap time or one entry per fault; and the
 * lookups that find the frame behind a raw-frame entry for debuggers and the memory-type
 * tracker.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/sched.h>
#include <quarn/capability.h>
#include <quarn/io.h>
#include <quarn/page-flags.h>
#include <asm/pat.h>
#include <asm/e820.h>
#include <asm/string_64.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include "vm_internal.h"

static bool phys_is_ram(u64 phys)
{
	u64 start = phys & PAGE_MASK;
	return e820__mapped_any(start, start + PAGE_SIZE, E820_TYPE_RAM);
}

/* --- tables ------------------------------------------------------------------------------- */

pte_t *__get_locked_pte(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_alloc(mm, p4d, addr);
	if (!pud)
		return nullptr;
	pmd_t *pmd = pmd_alloc(mm, pud, addr);
	if (!pmd)
		return nullptr;
	/* A huge entry here would have to be split by the caller; drivers never map over one. */
	if (pmd_trans_huge(*pmd))
		return nullptr;
	if (pte_alloc(mm, pmd))
		return nullptr;
	return pte_offset_map_lock(mm, pmd, addr, ptl);
}

bool pfn_modify_allowed(unsigned long pfn, pgprot_t prot)
{
	if (!boot_cpu_has_bug(X86_BUG_L1TF))
		return true;
	/* Only a protection-none entry is stored inverted and could point into cached memory. */
	if (!pgprot_val(prot) || (pgprot_val(prot) & _PAGE_PRESENT))
		return true;
	if (pfn_valid(pfn))
		return true;
	unsigned long limit = 1UL << (boot_cpu_data.x86_cache_bits - 1 - PAGE_SHIFT);
	return pfn < limit || capable(CAP_SYS_ADMIN);
}

/* --- driver pages ------------------------------------------------------------------------------ */

static int insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page, pgprot_t prot)
{
	if (PageAnon(page) || PageSlab(page) || page_has_type(page))
		return -EINVAL;
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return -ENOMEM;
	int ret = -EBUSY;
	if (pte_none(*pte)) {
		get_page(page);
		add_mm_counter(mm, PageSwapBacked(page) ? MM_SHMEMPAGES : MM_FILEPAGES, 1);
		page_add_file_rmap(page, false);
		set_pte_at(mm, addr, pte, mk_pte(page, prot));
		ret = 0;
	}
	pte_unmap_unlock(pte, ptl);
	return ret;
}

int vm_insert_page(struct vm_area_struct *vma, unsigned long addr, struct page *page)
{
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return -EFAULT;
	if (!page_count(page))
		return -EINVAL;
	if (!(vma->vm_flags & VM_MIXEDMAP)) {
		/* Setting the flag changes the area: only under mmap_sem written. */
		if (down_read_trylock(&vma->vm_mm->mmap_sem)) {
			up_read(&vma->vm_mm->mmap_sem);
			BUG();
		}
		BUG_ON(vma->vm_flags & VM_PFNMAP);
		vma->vm_flags |= VM_MIXEDMAP;
	}
	return insert_page(vma, addr, page, vma->vm_page_prot);
}

int vm_insert_pages(struct vm_area_struct *vma, unsigned long addr, struct page **pages,
		    unsigned long *num)
{
	unsigned long end = addr + (*num << PAGE_SHIFT);
	if (end < addr || addr < vma->vm_start || end > vma->vm_end)
		return -EFAULT;
	int err = 0;
	for (; *num; (*num)--, pages++, addr += PAGE_SIZE) {
		err = vm_insert_page(vma, addr, *pages);
		if (err)
			break;
	}
	return err;
}

int __vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num,
		   unsigned long offset)
{
	unsigned long count = vma_pages(vma);
	if (offset >= num || count > num - offset)
		return -ENXIO;
	unsigned long uaddr = vma->vm_start;
	for (unsigned long i = 0; i < count; i++, uaddr += PAGE_SIZE) {
		int ret = vm_insert_page(vma, uaddr, pages[offset + i]);
		if (ret < 0)
			return ret;
	}
	return 0;
}

int vm_map_pages(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, vma->vm_pgoff);
}

int vm_map_pages_zero(struct vm_area_struct *vma, struct page **pages, unsigned long num)
{
	return __vm_map_pages(vma, pages, num, 0);
}

/* --- raw frames, one per fault ----------------------------------------------------------- */

static vm_fault_t insert_pfn(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn,
			     pgprot_t prot, bool mkwrite)
{
	struct mm_struct *mm = vma->vm_mm;
	spinlock_t *ptl;
	pte_t *pte = __get_locked_pte(mm, addr, &ptl);
	if (!pte)
		return VM_FAULT_OOM;
	pte_t entry = *pte;
	if (!pte_none(entry)) {
		if (mkwrite) {
			/* A write to a read-only entry of this frame makes it writable in place. */
			if (pte_pfn(entry) != pfn_t_to_pfn(pfn)) {
				WARN_ON_ONCE(!is_zero_pfn(pte_pfn(entry)));
			} else {
				entry = pte_mkyoung(entry);
				entry = pte_mkdirty(entry);
				if (vma->vm_flags & VM_WRITE)
					entry = pte_mkwrite(entry);
				ptep_set_access_flags(vma, addr, pte, entry, 1);
			}
		}
		pte_unmap_unlock(pte, ptl);
		return VM_FAULT_NOPAGE;
	}
	entry = pte_mkspecial(pfn_pte(pfn_t_to_pfn(pfn), prot));
	if (pfn_t_devmap(pfn))
		entry = __pte(pte_val(entry) | _PAGE_DEVMAP);
	if (mkwrite) {
		entry = pte_mkdirty(pte_mkyoung(entry));
		if (vma->vm_flags & VM_WRITE)
			entry = pte_mkwrite(entry);
	}
	set_pte_at(mm, addr, pte, entry);
	pte_unmap_unlock(pte, ptl);
	return VM_FAULT_NOPAGE;
}

vm_fault_t vmf_insert_pfn_prot(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
			       pgprot_t pgprot)
{
	/* Raw frames go only into areas that say so, and never as private copies. */
	BUG_ON(!(vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)));
	BUG_ON((vma->vm_flags & (VM_PFNMAP | VM_MIXEDMAP)) == (VM_PFNMAP | VM_MIXEDMAP));
	BUG_ON((vma->vm_flags & VM_PFNMAP) && is_cow_mapping(vma->vm_flags));
	BUG_ON((vma->vm_flags & VM_MIXEDMAP) && pfn_valid(pfn));

	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	if (!pfn_modify_allowed(pfn, pgprot))
		return VM_FAULT_SIGBUS;
	pfn_t fpfn = __pfn_to_pfn_t(pfn, PFN_DEV);
	track_pfn_insert(vma, &pgprot, fpfn);
	return insert_pfn(vma, addr, fpfn, pgprot, false);
}

vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	return vmf_insert_pfn_prot(vma, addr, pfn, vma->vm_page_prot);
}

static bool vm_mixed_ok(struct vm_area_struct *vma, pfn_t pfn)
{
	if (vma->vm_flags & VM_MIXEDMAP)
		return true;
	if (pfn_t_devmap(pfn) || pfn_t_special(pfn))
		return true;
	return is_zero_pfn(pfn_t_to_pfn(pfn));
}

vm_fault_t __vm_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn, bool mkwrite)
{
	BUG_ON(!vm_mixed_ok(vma, pfn));
	if (addr < vma->vm_start || addr >= vma->vm_end)
		return VM_FAULT_SIGBUS;
	pgprot_t pgprot = vma->vm_page_prot;
	track_pfn_insert(vma, &pgprot, pfn);
	if (!pfn_modify_allowed(pfn_t_to_pfn(pfn), pgprot))
		return VM_FAULT_SIGBUS;
	return insert_pfn(vma, addr, pfn, pgprot, mkwrite);
}

vm_fault_t vmf_insert_mixed(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, false);
}

vm_fault_t vmf_insert_mixed_mkwrite(struct vm_area_struct *vma, unsigned long addr, pfn_t pfn)
{
	return __vm_insert_mixed(vma, addr, pfn, true);
}

/* --- raw frames, whole ranges ------------------------------------------------------------- */

static int remap_pte_range(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, unsigned long end,
			   unsigned long pfn, pgprot_t prot)
{
	if (pte_alloc(mm, pmd))
		return -ENOMEM;
	spinlock_t *ptl;
	pte_t *start = pte_offset_map_lock(mm, pmd, addr, &ptl);
	pte_t *pte = start;
	int err = 0;
	for (; addr != end; addr += PAGE_SIZE, pte++, pfn++) {
		BUG_ON(!pte_none(*pte));
		if (!pfn_modify_allowed(pfn, prot)) {
			err = -EACCES;
			break;
		}
		set_pte_at(mm, addr, pte, pte_mkspecial(pfn_pte(pfn, prot)));
	}
	pte_unmap_unlock(start, ptl);
	return err;
}

int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		    unsigned long size, pgprot_t prot)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long end = addr + PAGE_ALIGN(size);
	unsigned long remap_pfn = pfn;

	if (end <= addr || addr < vma->vm_start || end > vma->vm_end)
		return -EINVAL;
	/*
	 * A private writable area may get copies of these frames on write; the remap must then
	 * cover the whole area, whose page offset records the first frame for vm_normal_page.
	 */
	if (is_cow_mapping(vma->vm_flags)) {
		if (addr != vma->vm_start || end != vma->vm_end)
			return -EINVAL;
		vma->vm_pgoff = pfn;
	}
	if (track_pfn_remap(vma, &prot, remap_pfn, addr, PAGE_ALIGN(size)))
		return -EINVAL;
	vma->vm_flags |= VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;

	int err = 0;
	while (addr != end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (next - 1 >= end - 1)
			next = end;
		pgd_t *pgd = pgd_offset(mm, addr);
		pud_t *pud = pud_alloc(mm, p4d_offset(pgd, addr), addr);
		pmd_t *pmd = pud ? pmd_alloc(mm, pud, addr) : nullptr;
		if (!pmd) {
			err = -ENOMEM;
			break;
		}
		err = remap_pte_range(mm, pmd, addr, next, pfn, prot);
		if (err)
			break;
		pfn += (next - addr) >> PAGE_SHIFT;
		addr = next;
	}
	if (err)
		untrack_pfn(vma, remap_pfn, PAGE_ALIGN(size));
	return err;
}

int io_remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn,
		       unsigned long size, pgprot_t prot)
{
	/* Device memory is never encrypted. */
	return remap_pfn_range(vma, addr, pfn, size, __pgprot(pgprot_val(prot) & ~sme_me_mask));
}

int vm_iomap_memory(struct vm_area_struct *vma, phys_addr_t start, unsigned long len)
{
	if (start + len < start)
		return -EINVAL;
	/* The range starts at the page holding start. */
	len += start & ~PAGE_MASK;
	unsigned long pfn = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long pages = (len + ~PAGE_MASK) >> PAGE_SHIFT;
	if (pfn + pages < pfn)
		return -EINVAL;
	if (vma->vm_pgoff > pages)
		return -EINVAL;
	pfn += vma->vm_pgoff;
	pages -= vma->vm_pgoff;
	unsigned long vm_len = vma->vm_end - vma->vm_start;
	if (vm_len >> PAGE_SHIFT > pages)
		return -EINVAL;
	return io_remap_pfn_range(vma, vma->vm_start, pfn, vm_len, vma->vm_page_prot);
}

/* --- looking up raw frames ------------------------------------------------------------------ */

/*
 * The entry mapping address, locked: a PTE, or with pmdpp a huge PMD. With range, the
 * notifier invalidation of the page (or of the 2 MiB of a huge PMD) is started before the
 * lock is taken; the caller ends it after unlocking. -EINVAL when nothing is mapped there.
 */
int follow_invalidate_pte(struct mm_struct *mm, unsigned long address, struct mmu_notifier_range *range,
			  pte_t **ptepp, pmd_t **pmdpp, spinlock_t **ptlp)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (pgd_none(*pgd) || pgd_bad(*pgd))
		return -EINVAL;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (pud_none(*pud) || pud_bad(*pud))
		return -EINVAL;
	pmd_t *pmd = pmd_offset(pud, address);
	if (pmd_large(*pmd)) {
		if (!pmdpp)
			return -EINVAL;
		if (range) {
			mmu_notifier_range_init(range, MMU_NOTIFY_CLEAR, 0, nullptr, mm, address & PMD_MASK,
						(address & PMD_MASK) + PMD_SIZE);
			mmu_notifier_invalidate_range_start(range);
		}
		spinlock_t *ptl = pmd_lockptr(mm, pmd);
		spin_lock(ptl);
		if (pmd_large(*pmd)) {
			*pmdpp = pmd;
			*ptlp = ptl;
			return 0;
		}
		/* Split or unmapped meanwhile: look again below. */
		spin_unlock(ptl);
		if (range)
			mmu_notifier_invalidate_range_end(range);
	}
	if (pmd_none(*pmd) || pmd_bad(*pmd) || pmd_large(*pmd))
		return -EINVAL;
	if (range) {
		mmu_notifier_range_init(range, MMU_NOTIFY_CLEAR, 0, nullptr, mm, address & PAGE_MASK,
					(address & PAGE_MASK) + PAGE_SIZE);
		mmu_notifier_invalidate_range_start(range);
	}
	spinlock_t *ptl;
	pte_t *pte = pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!pte_present(*pte)) {
		pte_unmap_unlock(pte, ptl);
		if (range)
			mmu_notifier_invalidate_range_end(range);
		return -EINVAL;
	}
	*ptepp = pte;
	*ptlp = ptl;
	return 0;
}

int follow_pte(struct mm_struct *mm, unsigned long address, pte_t **ptepp, spinlock_t **ptlp)
{
	return follow_invalidate_pte(mm, address, nullptr, ptepp, nullptr, ptlp);
}

int follow_pfn(struct vm_area_struct *vma, unsigned long address, unsigned long *pfn)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *pte;
	spinlock_t *ptl;
	int ret = follow_pte(vma->vm_mm, address, &pte, &ptl);
	if (ret)
		return ret;
	*pfn = pte_pfn(*pte);
	pte_unmap_unlock(pte, ptl);
	return 0;
}

int follow_phys(struct vm_area_struct *vma, unsigned long address, unsigned int flags,
		unsigned long *prot, resource_size_t *phys)
{
	if (!(vma->vm_flags & (VM_IO | VM_PFNMAP)))
		return -EINVAL;
	pte_t *ptep;
	spinlock_t *ptl;
	if (follow_pte(vma->vm_mm, address, &ptep, &ptl))
		return -EINVAL;
	pte_t pte = *ptep;
	int ret = -EINVAL;
	/* FOLL_WRITE: a write needs a writable entry. */
	if (!((flags & 0x1) && !pte_write(pte))) {
		*prot = pte_val(pte) & PTE_FLAGS_MASK;
		*phys = (resource_size_t)pte_pfn(pte) << PAGE_SHIFT;
		ret = 0;
	}
	pte_unmap_unlock(ptep, ptl);
	return ret;
}

int generic_access_phys(struct vm_area_struct *vma, unsigned long addr, void *buf, int len, int write)
{
	resource_size_t phys_addr;
	unsigned long prot = 0;
	int offset = (int)(addr & (PAGE_SIZE - 1));

	if (len <= 0)
		return len < 0 ? -EINVAL : 0;
	if (follow_phys(vma, addr, write ? 0x1 : 0, &prot, &phys_addr))
		return -EINVAL;
	if (phys_is_ram(phys_addr)) {
		/* RAM is reached through the direct map, never through a second mapping. */
		char *kaddr = (char *)__va(phys_addr) + offset;
		if (write)
			memcpy(kaddr, buf, (size_t)len);
		else
			memcpy(buf, kaddr, (size_t)len);
		return len;
	}
	void __iomem *maddr = ioremap_prot(phys_addr, PAGE_ALIGN((unsigned long)len + (unsigned long)offset), prot);
	if (!maddr)
		return -ENOMEM;
	if (write)
		memcpy_toio((char __iomem *)maddr + offset, buf, (size_t)len);
	else
		memcpy_fromio(buf, (char __iomem *)maddr + offset, (size_t)len);
	iounmap(maddr);
	return len;
}

/* --- the page behind a huge entry ------------------------------------------------------------ */

struct page *vm_normal_page_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t pmd)
{
	unsigned long pfn = pmd_pfn(pmd);
	if (vma->vm_flags & VM_MIXEDMAP) {
		if (!pfn_valid(pfn))
			return nullptr;
		return pfn_to_page(pfn);
	}
	if (vma->vm_flags & VM_PFNMAP) {
		unsigned long off = (addr - vma->vm_start) >> PAGE_SHIFT;
		if (pfn == vma->vm_pgoff + off)
			return nullptr;
		if (!is_cow_mapping(vma->vm_flags))
			return nullptr;
	}
	if (pmd_val(pmd) & _PAGE_DEVMAP)
		return nullptr;
	if (is_zero_pfn(pfn) || pfn > highest_memmap_pfn)
		return nullptr;
	return pfn_to_page(pfn);
}

void copy_raw_frame(void *dst, pte_t pte)
{
	unsigned long pfn = pte_pfn(pte);
	if (phys_is_ram((u64)pfn << PAGE_SHIFT)) {
		copy_page(dst, page_address(pfn_to_page(pfn)));
		return;
	}
	/* Device memory is read through a temporary mapping of the entry's own memory type. */
	void __iomem *src = ioremap_prot((resource_size_t)pfn << PAGE_SHIFT, PAGE_SIZE,
					 pte_val(pte) & _PAGE_CACHE_MASK);
	if (!src) {
		clear_page(dst);
		return;
	}
	memcpy_fromio(dst, src, PAGE_SIZE);
	iounmap(src);
}
