/*
 * Driver memory in user areas, through a test driver whose mmap maps a kernel page or a
 * device frame: remap_pfn_range with its memory-type reservation across fork and unmap,
 * private copies of raw frames, frames and pages inserted by fault handlers, vm_insert_page
 * and vm_map_pages with their refusals, vm_iomap_memory's bounds, and the normal-page rule's
 * report for a special entry where none may be.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/gfp.h>
#include <quarn/err.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/slab.h>
#include <asm/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <asm/pat.h>
#include <asm/hpet.h>
#include <asm/syscall_entries.h>
#include <asm/ptrace.h>
#include <quarn/huge_page_copy.h>
#include "test_mm.h"

static const unsigned long BASE = 0x20000000UL;

static bool get_byte(unsigned long addr, u8 *v)
{
	return copy_from_user(v, user_ptr<const void>(addr), 1) == 0;
}

static bool put_byte(unsigned long addr, u8 v)
{
	return copy_to_user(user_ptr<void>(addr), &v, 1) == 0;
}

static pte_t *pte_of(struct mm_struct *mm, unsigned long addr)
{
	pgd_t *pgd = pgd_offset(mm, addr);
	if (pgd_none(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, addr), addr);
	if (pud_none(*pud))
		return nullptr;
	pmd_t *pmd = pmd_offset(pud, addr);
	if (pmd_none(*pmd))
		return nullptr;
	return pte_offset_map(pmd, addr);
}

/* --- the test driver ---------------------------------------------------------------------------- */

/* What the driver's mmap does: one of these modes on the frame or pages below. */
enum pfn_mode { REMAP, REMAP_HALF, INSERT_PFN, INSERT_MIXED, MAP_PAGES, IOMAP };
static struct {
	enum pfn_mode mode;
	unsigned long pfn;
	pgprot_t prot;
	struct page *pages[2];
	phys_addr_t iomap_start;
	unsigned long iomap_len;
	int mmap_ret;
} drv;

static vm_fault_t drv_fault(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	unsigned long off = (vmf->address - vma->vm_start) >> PAGE_SHIFT;
	if (drv.mode == INSERT_MIXED)
		return vmf_insert_mixed(vma, vmf->address, pfn_to_pfn_t(drv.pfn + off));
	return vmf_insert_pfn(vma, vmf->address, drv.pfn + off);
}

static const struct vm_operations_struct drv_fault_ops = { .fault = drv_fault };
static const struct vm_operations_struct drv_remap_ops = { .access = generic_access_phys };

static int drv_mmap(struct file *file, struct vm_area_struct *vma)
{
	(void)file;
	unsigned long len = vma->vm_end - vma->vm_start;
	switch (drv.mode) {
	case REMAP:
		vma->vm_ops = &drv_remap_ops;
		drv.mmap_ret = remap_pfn_range(vma, vma->vm_start, drv.pfn, len, drv.prot);
		break;
	case REMAP_HALF:
		drv.mmap_ret = remap_pfn_range(vma, vma->vm_start, drv.pfn, len / 2, vma->vm_page_prot);
		break;
	case INSERT_PFN:
		vma->vm_flags |= VM_PFNMAP;
		vma->vm_ops = &drv_fault_ops;
		drv.mmap_ret = 0;
		break;
	case INSERT_MIXED:
		vma->vm_flags |= VM_MIXEDMAP;
		vma->vm_ops = &drv_fault_ops;
		drv.mmap_ret = 0;
		break;
	case MAP_PAGES:
		drv.mmap_ret = vm_map_pages(vma, drv.pages, 2);
		break;
	case IOMAP:
		drv.mmap_ret = vm_iomap_memory(vma, drv.iomap_start, drv.iomap_len);
		break;
	}
	return drv.mmap_ret;
}

static const struct file_operations drv_fops = { .mmap = drv_mmap };

static unsigned long drv_map(struct file *f, unsigned long len, unsigned long prot,
			     unsigned long flags, unsigned long pgoff = 0)
{
	return vm_mmap(f, BASE, len, prot, flags | MAP_FIXED, pgoff << PAGE_SHIFT);
}

static int count_memtype_records(void)
{
	static char buf[4096];
	pat_memtype_list_format(buf, sizeof(buf));
	int n = -1; /* the header line */
	for (char *p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

/* --- cases --------------------------------------------------------------------------------------- */

/* A kernel page remapped into a shared area: data, flags, no page references, fork and unmap. */
static void vm_pfn_remap_ram(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, page);
	memset(page_address(page), 0x3c, PAGE_SIZE);
	((u8 *)page_address(page))[5] = 0x77;
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	drv.mode = REMAP;
	drv.pfn = page_to_pfn(page);
	drv.prot = vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED);
	KEXPECT_EQ(t, drv_map(f, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), BASE);
	KEXPECT_EQ(t, drv.mmap_ret, 0);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KASSERT_TRUE(t, vma);
	const unsigned long want = VM_IO | VM_PFNMAP | VM_DONTEXPAND | VM_DONTDUMP;
	KEXPECT_EQ(t, vma->vm_flags & want, want);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(BASE + 5, &v));
	KEXPECT_EQ(t, v, (u8)0x77);
	KEXPECT_TRUE(t, put_byte(BASE + 6, 0x11));
	KEXPECT_EQ(t, ((u8 *)page_address(page))[6], (u8)0x11);
	pte_t *pte = pte_of(mm, BASE);
	KASSERT_TRUE(t, pte);
	KEXPECT_TRUE(t, pte_special(*pte));
	KEXPECT_EQ(t, pte_pfn(*pte), drv.pfn);
	KEXPECT_TRUE(t, vm_normal_page(vma, BASE, *pte) == nullptr);
	unsigned long pfn = 0;
	KEXPECT_EQ(t, follow_pfn(vma, BASE, &pfn), 0);
	KEXPECT_EQ(t, pfn, drv.pfn);
	KEXPECT_EQ(t, page_count(page), 1);
	KEXPECT_EQ(t, page_mapcount(page), 0);

	/* The debugger path reads the frame through the area's access operation. */
	char buf[4] = {};
	KEXPECT_EQ(t, access_remote_vm(mm, BASE + 4, buf, 3, 0), 3);
	KEXPECT_EQ(t, buf[1], (char)0x77);
	KEXPECT_EQ(t, buf[2], (char)0x11);

	/* The child maps the same frame; nobody took a reference. */
	leave_mm_space(mm);
	struct mm_struct *child = dup_mm(current, mm);
	KASSERT_TRUE(t, child);
	pte_t *cpte = pte_of(child, BASE);
	KASSERT_TRUE(t, cpte);
	KEXPECT_EQ(t, pte_pfn(*cpte), drv.pfn);
	KEXPECT_EQ(t, page_count(page), 1);
	mmput(child);
	enter_mm(mm);
	KEXPECT_EQ(t, vm_munmap(BASE, PAGE_SIZE), 0);
	KEXPECT_EQ(t, page_count(page), 1);
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_page(page);
}

/* A private area over raw frames: the remap must cover it all, and a write copies the frame. */
static void vm_pfn_remap_private(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, page);
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		((u8 *)page_address(page))[i] = (u8)(i * 7);
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	drv.pfn = page_to_pfn(page);
	drv.mode = REMAP_HALF;
	KEXPECT_EQ(t, drv_map(f, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE), (unsigned long)-EINVAL);
	KEXPECT_EQ(t, drv.mmap_ret, -EINVAL);
	KEXPECT_TRUE(t, find_vma(mm, BASE) == nullptr);

	drv.mode = REMAP;
	drv.prot = vm_get_page_prot(VM_READ | VM_WRITE);
	KEXPECT_EQ(t, drv_map(f, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE), BASE);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KASSERT_TRUE(t, vma);
	KEXPECT_EQ(t, vma->vm_pgoff, drv.pfn);
	KEXPECT_TRUE(t, put_byte(BASE + 1, 0xee));
	/* The frame is untouched; the copy kept every other byte of it. */
	KEXPECT_EQ(t, ((u8 *)page_address(page))[1], (u8)7);
	pte_t *pte = pte_of(mm, BASE);
	KASSERT_TRUE(t, pte);
	KEXPECT_NE(t, pte_pfn(*pte), drv.pfn);
	KEXPECT_FALSE(t, pte_special(*pte));
	u8 v = 0, bad = 0;
	for (unsigned i = 0; i < PAGE_SIZE; i++) {
		KEXPECT_TRUE(t, get_byte(BASE + i, &v));
		if (i != 1 && v != (u8)(i * 7))
			bad++;
	}
	KEXPECT_EQ(t, bad, (u8)0);
	KEXPECT_TRUE(t, get_byte(BASE + 1, &v));
	KEXPECT_EQ(t, v, (u8)0xee);
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_page(page);
}

/* A device frame gets a memory-type record for the area, another for a fork's copy. */
static void vm_pfn_remap_tracks_memtype(struct ktest *t)
{
	/* The test machine has both: PAT on the processor, the HPET's register frame. */
	KASSERT_TRUE(t, pat_enabled());
	KASSERT_TRUE(t, hpet_address != 0);
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDONLY);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	int before = count_memtype_records();
	drv.mode = REMAP;
	drv.pfn = (unsigned long)(hpet_address >> PAGE_SHIFT);
	drv.prot = __pgprot(pgprot_val(vm_get_page_prot(VM_READ | VM_SHARED)) |
			    cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS));
	KEXPECT_EQ(t, drv_map(f, PAGE_SIZE, PROT_READ, MAP_SHARED), BASE);
	KEXPECT_EQ(t, drv.mmap_ret, 0);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KASSERT_TRUE(t, vma);
	KEXPECT_TRUE(t, vma->vm_flags & VM_PAT);
	KEXPECT_EQ(t, count_memtype_records(), before + 1);
	KEXPECT_EQ(t, lookup_memtype(hpet_address), _PAGE_CACHE_MODE_UC_MINUS);
	pte_t *pte = pte_of(mm, BASE);
	KASSERT_TRUE(t, pte);
	KEXPECT_EQ(t, pgprot2cachemode(__pgprot(pte_val(*pte))), _PAGE_CACHE_MODE_UC_MINUS);
	/* The capability register: a period in femtoseconds in the upper half. */
	u64 cap = 0;
	KEXPECT_EQ(t, copy_from_user(&cap, user_ptr<const void>(BASE), 8), 0UL);
	KEXPECT_NE(t, cap >> 32, 0ULL);

	/* A write-back request for the same frame in another area gets the type already there. */
	drv.prot = vm_get_page_prot(VM_READ | VM_SHARED);
	KEXPECT_EQ(t, vm_mmap(f, BASE + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_SHARED | MAP_FIXED, 0),
		   BASE + 4 * PAGE_SIZE);
	KEXPECT_EQ(t, drv.mmap_ret, 0);
	pte = pte_of(mm, BASE + 4 * PAGE_SIZE);
	KASSERT_TRUE(t, pte);
	KEXPECT_EQ(t, pgprot2cachemode(__pgprot(pte_val(*pte))), _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, vm_munmap(BASE + 4 * PAGE_SIZE, PAGE_SIZE), 0);
	KEXPECT_EQ(t, count_memtype_records(), before + 1);

	leave_mm_space(mm);
	struct mm_struct *child = dup_mm(current, mm);
	KASSERT_TRUE(t, child);
	KEXPECT_EQ(t, count_memtype_records(), before + 2);
	mmput(child);
	KEXPECT_EQ(t, count_memtype_records(), before + 1);
	enter_mm(mm);
	KEXPECT_EQ(t, vm_munmap(BASE, PAGE_SIZE), 0);
	KEXPECT_EQ(t, count_memtype_records(), before);
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
}

/* Fault handlers insert raw frames one by one; a second insert leaves the entry alone. */
static void vm_pfn_insert_on_fault(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(t, pages);
	((u8 *)page_address(pages))[0] = 0xa1;
	((u8 *)page_address(pages + 1))[0] = 0xa2;
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	static const enum pfn_mode modes[] = { INSERT_PFN, INSERT_MIXED };
	for (enum pfn_mode mode : modes) {
		drv.mode = mode;
		drv.pfn = page_to_pfn(pages);
		KEXPECT_EQ(t, drv_map(f, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), BASE);
		u8 v = 0;
		KEXPECT_TRUE(t, get_byte(BASE + PAGE_SIZE, &v));
		KEXPECT_EQ(t, v, (u8)0xa2);
		KEXPECT_TRUE(t, get_byte(BASE, &v));
		KEXPECT_EQ(t, v, (u8)0xa1);
		struct vm_area_struct *vma = find_vma(mm, BASE);
		KASSERT_TRUE(t, vma);
		pte_t *pte = pte_of(mm, BASE);
		KASSERT_TRUE(t, pte);
		pte_t old = *pte;
		KEXPECT_TRUE(t, pte_special(old));
		KEXPECT_TRUE(t, vm_normal_page(vma, BASE, old) == nullptr);
		down_read(&mm->mmap_sem);
		/* Already mapped: nothing changes, even for another frame. */
		if (mode == INSERT_PFN) {
			KEXPECT_EQ(t, vmf_insert_pfn(vma, BASE, drv.pfn + 1), VM_FAULT_NOPAGE);
			KEXPECT_EQ(t, vmf_insert_pfn(vma, BASE + 2 * PAGE_SIZE, drv.pfn), VM_FAULT_SIGBUS);
			KEXPECT_EQ(t, vmf_insert_pfn(vma, BASE - PAGE_SIZE, drv.pfn), VM_FAULT_SIGBUS);
		} else {
			KEXPECT_EQ(t, vmf_insert_mixed(vma, BASE, pfn_to_pfn_t(drv.pfn + 1)), VM_FAULT_NOPAGE);
			KEXPECT_EQ(t, vmf_insert_mixed(vma, BASE + 2 * PAGE_SIZE, pfn_to_pfn_t(drv.pfn)),
				   VM_FAULT_SIGBUS);
		}
		up_read(&mm->mmap_sem);
		KEXPECT_EQ(t, pte_val(*pte), pte_val(old));
		/* Raw frames take no references. */
		KEXPECT_EQ(t, page_count(pages), 1);
		KEXPECT_EQ(t, vm_munmap(BASE, 2 * PAGE_SIZE), 0);
	}
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_pages(pages, 1);
}

/* Driver pages are normal pages of a mixedmap area: counted, referenced and released. */
static void vm_pfn_insert_pages(struct ktest *t)
{
	struct page *pages = alloc_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(t, pages);
	split_page(pages, 1);
	drv.pages[0] = pages;
	drv.pages[1] = pages + 1;
	((u8 *)page_address(pages + 1))[9] = 0x5d;
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	drv.mode = MAP_PAGES;
	/* Starting at index vm_pgoff: one page left for a two-page area, none at index 2. */
	KEXPECT_EQ(t, drv_map(f, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED, 1), (unsigned long)-ENXIO);
	KEXPECT_EQ(t, drv_map(f, PAGE_SIZE, PROT_READ, MAP_SHARED, 2), (unsigned long)-ENXIO);
	KEXPECT_EQ(t, drv_map(f, 2 * PAGE_SIZE, PROT_READ, MAP_SHARED), BASE);
	KEXPECT_EQ(t, drv.mmap_ret, 0);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KASSERT_TRUE(t, vma);
	KEXPECT_TRUE(t, vma->vm_flags & VM_MIXEDMAP);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(BASE + PAGE_SIZE + 9, &v));
	KEXPECT_EQ(t, v, (u8)0x5d);
	KEXPECT_EQ(t, page_count(pages + 1), 2);
	KEXPECT_EQ(t, page_mapcount(pages + 1), 1);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 2L);
	pte_t *pte = pte_of(mm, BASE);
	KASSERT_TRUE(t, pte);
	KEXPECT_TRUE(t, vm_normal_page(vma, BASE, *pte) == pages);

	/* The refusals, in the order they are checked. */
	void *slab_obj = kmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, slab_obj);
	down_write(&mm->mmap_sem);
	KEXPECT_EQ(t, vm_insert_page(vma, BASE + 2 * PAGE_SIZE, pages), -EFAULT);
	KEXPECT_EQ(t, vm_insert_page(vma, BASE, virt_to_page(slab_obj)), -EINVAL);
	KEXPECT_EQ(t, vm_insert_page(vma, BASE, pages + 1), -EBUSY);
	unsigned long num = 2;
	KEXPECT_EQ(t, vm_insert_pages(vma, BASE + PAGE_SIZE, drv.pages, &num), -EFAULT);
	up_write(&mm->mmap_sem);
	kfree(slab_obj);
	KEXPECT_EQ(t, page_count(pages + 1), 2);

	KEXPECT_EQ(t, vm_munmap(BASE, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(t, page_count(pages), 1);
	KEXPECT_EQ(t, page_count(pages + 1), 1);
	KEXPECT_EQ(t, page_mapcount(pages + 1), 0);
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_page(pages);
	__free_page(pages + 1);
}

/* vm_iomap_memory: the area must fit in the range after its page offset. */
static void vm_pfn_iomap_bounds(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, page);
	((u8 *)page_address(page))[0x10] = 0x42;
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDONLY);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	drv.mode = IOMAP;
	phys_addr_t phys = (phys_addr_t)page_to_pfn(page) << PAGE_SHIFT;
	struct {
		phys_addr_t start;
		unsigned long len, map_len, pgoff;
		int ret;
	} rows[] = {
		{ phys + 0x10, 0x20, PAGE_SIZE, 0, 0 },        /* unaligned: the containing page */
		{ phys, PAGE_SIZE, 2 * PAGE_SIZE, 0, -EINVAL }, /* area longer than the range */
		{ phys, PAGE_SIZE, PAGE_SIZE, 2, -EINVAL },     /* offset past the range */
		{ ~(phys_addr_t)0 - 8, 0x20, PAGE_SIZE, 0, -EINVAL }, /* start + len wraps */
	};
	for (auto &r : rows) {
		drv.iomap_start = r.start;
		drv.iomap_len = r.len;
		unsigned long got = drv_map(f, r.map_len, PROT_READ, MAP_SHARED, r.pgoff);
		KEXPECT_EQ(t, drv.mmap_ret, r.ret);
		KEXPECT_EQ(t, got, r.ret ? (unsigned long)(long)r.ret : BASE);
		if (!r.ret) {
			u8 v = 0;
			KEXPECT_TRUE(t, get_byte(BASE + 0x10, &v));
			KEXPECT_EQ(t, v, (u8)0x42);
			KEXPECT_EQ(t, vm_munmap(BASE, r.map_len), 0);
		}
	}
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_page(page);
}

/* A special entry where the area allows none is reported once and treated as no page. */
static void vm_pfn_bad_special_entry(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
		   BASE);
	struct vm_area_struct *vma = find_vma(mm, BASE);
	KASSERT_TRUE(t, vma);
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page);
	pte_t bad = pte_mkspecial(pfn_pte(page_to_pfn(page), vma->vm_page_prot));
	ktest_expect_reports(t, "BUG", "BUG: Bad page map in process", 1);
	KEXPECT_TRUE(t, vm_normal_page(vma, BASE, bad) == nullptr);
	/* The zero page's entry is special too, and fine. */
	pte_t zero = pte_mkspecial(pfn_pte(zero_pfn, vma->vm_page_prot));
	KEXPECT_TRUE(t, vm_normal_page(vma, BASE, zero) == nullptr);
	__free_page(page);
	leave_mm_space(mm);
	mmput(mm);
}

/* mprotect rewrites the rights of raw-frame entries and keeps their memory type. */
static void vm_pfn_mprotect_keeps_memtype(struct ktest *t)
{
	KASSERT_TRUE(t, pat_enabled());
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	/* A frame of the hole above RAM, never touched: only its entries are looked at. */
	drv.mode = REMAP;
	drv.pfn = 0xe0000000UL >> PAGE_SHIFT;
	static const enum page_cache_mode modes[] = { _PAGE_CACHE_MODE_WT, _PAGE_CACHE_MODE_WP,
						      _PAGE_CACHE_MODE_WC };
	for (enum page_cache_mode pcm : modes) {
		drv.prot = __pgprot(pgprot_val(vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED)) |
				    cachemode2protval(pcm));
		KEXPECT_EQ(t, drv_map(f, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), BASE);
		KEXPECT_EQ(t, drv.mmap_ret, 0);
		pte_t *pte = pte_of(mm, BASE + PAGE_SIZE);
		KASSERT_TRUE(t, pte);
		KEXPECT_EQ(t, pgprot2cachemode(__pgprot(pte_val(*pte))), pcm);
		struct pt_regs regs = {};
		regs.di = BASE;
		regs.si = 2 * PAGE_SIZE;
		regs.dx = PROT_READ;
		KEXPECT_EQ(t, __x64_sys_mprotect(&regs), 0L);
		KEXPECT_FALSE(t, pte_write(*pte));
		KEXPECT_EQ(t, pgprot2cachemode(__pgprot(pte_val(*pte))), pcm);
		KEXPECT_EQ(t, pte_pfn(*pte), drv.pfn + 1);
		KEXPECT_EQ(t, vm_munmap(BASE, 2 * PAGE_SIZE), 0);
	}
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
}

/* --- huge pages: the sub-page order around the faulting address --------------------------------- */

static struct {
	int idx[512];
	int n;
} order_log;

static void record_subpage(unsigned long addr, int idx, void *arg)
{
	(void)addr;
	(void)arg;
	if (order_log.n < 512)
		order_log.idx[order_log.n++] = idx;
}

static void vm_pfn_huge_page_order(struct ktest *t)
{
	const unsigned long huge = 0x40000000UL; /* 2 MiB aligned */
	/* Target 0: 511 down to 0. */
	order_log.n = 0;
	process_huge_page(huge, 512, record_subpage, nullptr);
	KEXPECT_EQ(t, order_log.n, 512);
	int bad = 0;
	for (int i = 0; i < 512; i++)
		bad += order_log.idx[i] != 511 - i;
	KEXPECT_EQ(t, bad, 0);
	/* Target 511: 0 to 509 upwards, then 510 and 511. */
	order_log.n = 0;
	process_huge_page(huge + 511 * PAGE_SIZE + 123, 512, record_subpage, nullptr);
	KEXPECT_EQ(t, order_log.n, 512);
	bad = 0;
	for (int i = 0; i < 510; i++)
		bad += order_log.idx[i] != i;
	KEXPECT_EQ(t, bad, 0);
	KEXPECT_EQ(t, order_log.idx[510], 510);
	KEXPECT_EQ(t, order_log.idx[511], 511);
	/* Target 100: 511 down to 200, then 0, 199, 1, 198, ... 99, 100; each sub-page once. */
	order_log.n = 0;
	process_huge_page(huge + 100 * PAGE_SIZE, 512, record_subpage, nullptr);
	KEXPECT_EQ(t, order_log.idx[0], 511);
	KEXPECT_EQ(t, order_log.idx[311], 200);
	KEXPECT_EQ(t, order_log.idx[312], 0);
	KEXPECT_EQ(t, order_log.idx[313], 199);
	KEXPECT_EQ(t, order_log.idx[510], 99);
	KEXPECT_EQ(t, order_log.idx[511], 100);
	static bool seen[512];
	memset(seen, 0, sizeof(seen));
	for (int i = 0; i < 512; i++)
		seen[order_log.idx[i]] = true;
	bad = 0;
	for (bool b : seen)
		bad += !b;
	KEXPECT_EQ(t, bad, 0);

	/* Clearing and copying reach every sub-page. */
	struct page *a = alloc_pages(GFP_KERNEL, 3), *b = alloc_pages(GFP_KERNEL, 3);
	KASSERT_TRUE(t, a && b);
	memset(page_address(a), 0xab, 8 * PAGE_SIZE);
	clear_huge_page(a, huge + 5 * PAGE_SIZE, 8);
	KEXPECT_EQ(t, memchr_inv(page_address(a), 0, 8 * PAGE_SIZE), nullptr);
	for (int i = 0; i < 8; i++)
		memset((char *)page_address(b) + i * PAGE_SIZE, i + 1, PAGE_SIZE);
	copy_user_huge_page(a, b, huge + 3 * PAGE_SIZE, nullptr, 8);
	KEXPECT_EQ(t, memcmp(page_address(a), page_address(b), 8 * PAGE_SIZE), 0);

	/* From user memory: a source missing from its third page on leaves two pages not copied. */
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_TRUE(t, put_byte(BASE + PAGE_SIZE, 0x66));
	KEXPECT_EQ(t, copy_huge_page_from_user(a, user_ptr<const void>(BASE), 4, true), 2L * (long)PAGE_SIZE);
	KEXPECT_EQ(t, ((u8 *)page_address(a))[PAGE_SIZE], (u8)0x66);
	leave_mm_space(mm);
	mmput(mm);
	__free_pages(a, 3);
	__free_pages(b, 3);
}


/* Invalidations seen by a notifier on the test space. */
static struct {
	int starts, ends;
	unsigned long start, end;
} fip_seen;
static int fip_start(struct mmu_notifier *, const struct mmu_notifier_range *r)
{
	fip_seen.starts++;
	fip_seen.start = r->start;
	fip_seen.end = r->end;
	return 0;
}
static void fip_end(struct mmu_notifier *, const struct mmu_notifier_range *)
{
	fip_seen.ends++;
}
static const struct mmu_notifier_ops fip_ops = { .invalidate_range_start = fip_start,
						 .invalidate_range_end = fip_end };

/*
 * follow_invalidate_pte: a mapped frame comes back locked with the page's invalidation
 * started; a huge PMD only when the caller takes one, with the 2 MiB around the address; an
 * unmapped address starts nothing and ends nothing.
 */
static void vm_pfn_follow_invalidate(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, page);
	struct file *f = anon_inode_getfile("vm_pfn", &drv_fops, nullptr, O_RDWR);
	KASSERT_TRUE(t, !IS_ERR(f));
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	struct mmu_notifier mn = {};
	mn.ops = &fip_ops;
	KASSERT_EQ(t, mmu_notifier_register(&mn, mm), 0);
	memset(&fip_seen, 0, sizeof(fip_seen));

	drv.mode = REMAP;
	drv.pfn = page_to_pfn(page);
	drv.prot = vm_get_page_prot(VM_READ | VM_WRITE | VM_SHARED);
	KEXPECT_EQ(t, drv_map(f, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED), BASE);
	pte_t *ptep = nullptr;
	pmd_t *pmdp = nullptr;
	spinlock_t *ptl = nullptr;
	struct mmu_notifier_range range;
	KASSERT_EQ(t, follow_invalidate_pte(mm, BASE + 0x123, &range, &ptep, &pmdp, &ptl), 0);
	KEXPECT_TRUE(t, spin_is_locked(ptl));
	KEXPECT_TRUE(t, pmdp == nullptr);
	KEXPECT_EQ(t, pte_pfn(*ptep), drv.pfn);
	pte_unmap_unlock(ptep, ptl);
	KEXPECT_EQ(t, fip_seen.starts, 1);
	KEXPECT_EQ(t, fip_seen.start, BASE);
	KEXPECT_EQ(t, fip_seen.end, BASE + PAGE_SIZE);
	mmu_notifier_invalidate_range_end(&range);
	KEXPECT_EQ(t, fip_seen.ends, 1);

	/* Nothing mapped: -EINVAL with no invalidation left open. */
	KEXPECT_EQ(t, follow_invalidate_pte(mm, BASE + 64 * PAGE_SIZE, &range, &ptep, &pmdp, &ptl), -EINVAL);
	KEXPECT_EQ(t, follow_invalidate_pte(mm, BASE + 0x40000000UL, &range, &ptep, &pmdp, &ptl), -EINVAL);
	KEXPECT_EQ(t, fip_seen.starts, fip_seen.ends);

	/* A huge PMD (a bare entry over the same frame's 2 MiB, never touched). */
	const unsigned long huge = BASE + 0x1000000UL;
	pgd_t *pgd = pgd_offset(mm, huge);
	pud_t *pud = pud_alloc(mm, p4d_offset(pgd, huge), huge);
	KASSERT_TRUE(t, pud);
	pmd_t *pmd = pmd_alloc(mm, pud, huge);
	KASSERT_TRUE(t, pmd && pmd_none(*pmd));
	set_pmd(pmd, pfn_pmd(drv.pfn & ~511UL, __pgprot(_PAGE_PRESENT | _PAGE_PSE)));
	KEXPECT_EQ(t, follow_invalidate_pte(mm, huge + 0x5000, nullptr, &ptep, nullptr, &ptl), -EINVAL);
	KEXPECT_EQ(t, follow_pte(mm, huge, &ptep, &ptl), -EINVAL);
	int before = fip_seen.starts;
	pmdp = nullptr;
	KASSERT_EQ(t, follow_invalidate_pte(mm, huge + 0x5000, &range, &ptep, &pmdp, &ptl), 0);
	KEXPECT_TRUE(t, pmdp == pmd);
	KEXPECT_TRUE(t, spin_is_locked(ptl));
	spin_unlock(ptl);
	KEXPECT_EQ(t, fip_seen.starts, before + 1);
	KEXPECT_EQ(t, fip_seen.start, huge);
	KEXPECT_EQ(t, fip_seen.end, huge + PMD_SIZE);
	mmu_notifier_invalidate_range_end(&range);
	pmd_clear(pmd);

	KEXPECT_EQ(t, vm_munmap(BASE, PAGE_SIZE), 0);
	mmu_notifier_unregister(&mn, mm);
	leave_mm_space(mm);
	mmput(mm);
	fput(f);
	__free_page(page);
}

KTEST_SUITE(vm_pfn, KTEST_CASE(vm_pfn_remap_ram), KTEST_CASE(vm_pfn_remap_private),
	    KTEST_CASE(vm_pfn_remap_tracks_memtype), KTEST_CASE(vm_pfn_insert_on_fault),
	    KTEST_CASE(vm_pfn_insert_pages), KTEST_CASE(vm_pfn_iomap_bounds),
	    KTEST_CASE(vm_pfn_bad_special_entry), KTEST_CASE(vm_pfn_huge_page_order),
	    KTEST_CASE(vm_pfn_mprotect_keeps_memtype), KTEST_CASE(vm_pfn_follow_invalidate));
