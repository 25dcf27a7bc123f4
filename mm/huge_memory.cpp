/*
 * Transparent huge pages: anonymous 2 MiB pages mapped by one second-level entry, the policy
 * that decides which areas get them, and the splitting of such an entry into a table of small
 * entries when only part of it is unmapped, protected differently, moved or copied at fork.
 * A split page stays one compound page mapped by small entries until its last one goes.
 */
#include <quarn/huge_mm.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/gfp.h>
#include <quarn/rmap.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/kobject.h>
#include <quarn/sysfs.h>
#include <quarn/kstrtox.h>
#include <quarn/string.h>
#include <quarn/printk.h>
#include <quarn/mmu_notifier.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

unsigned long transparent_hugepage_flags =
	(1UL << TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG) |
	(1UL << TRANSPARENT_HUGEPAGE_DEFRAG_KHUGEPAGED_FLAG) | (1UL << TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);

static inline bool thp_flag(int bit) { return test_bit(bit, &transparent_hugepage_flags); }

/* --- eligibility ------------------------------------------------------------------------- */

bool transparent_hugepage_enabled(struct vm_area_struct *vma)
{
	unsigned long haddr = (vma->vm_end & HPAGE_PMD_MASK) - HPAGE_PMD_SIZE;
	if (haddr < vma->vm_start || (vma->vm_end & HPAGE_PMD_MASK) < HPAGE_PMD_SIZE)
		return false;
	return __transparent_hugepage_enabled(vma);
}

bool __transparent_hugepage_enabled(struct vm_area_struct *vma)
{
	if (!vma_is_anonymous(vma) || vma->vm_file)
		return false;
	if (vma->vm_flags & (VM_NOHUGEPAGE | VM_HUGETLB | VM_PFNMAP | VM_MIXEDMAP | VM_SHARED))
		return false;
	if (vma->vm_mm && test_bit(MMF_DISABLE_THP, &vma->vm_mm->flags))
		return false;
	if (thp_flag(TRANSPARENT_HUGEPAGE_FLAG))
		return true;
	if (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG))
		return vma->vm_flags & VM_HUGEPAGE;
	return false;
}

/* Whether the aligned 2 MiB block around haddr lies wholly inside the area. */
static bool thp_block_fits(struct vm_area_struct *vma, unsigned long haddr)
{
	return haddr >= vma->vm_start && haddr + HPAGE_PMD_SIZE <= vma->vm_end;
}

gfp_t alloc_hugepage_direct_gfpmask(struct vm_area_struct *vma)
{
	bool madvised = vma->vm_flags & VM_HUGEPAGE;
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG))
		return GFP_TRANSHUGE | (madvised ? 0 : __GFP_NORETRY);
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_FLAG))
		return GFP_TRANSHUGE_LIGHT | ((gfp_t)___GFP_RAROZE_RECLAIM);
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_OR_MADV_FLAG))
		return GFP_TRANSHUGE_LIGHT | (madvised ? __GFP_DIRECT_RECLAIM : ((gfp_t)___GFP_RAROZE_RECLAIM));
	if (thp_flag(TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG))
		return GFP_TRANSHUGE_LIGHT | (madvised ? __GFP_DIRECT_RECLAIM : 0);
	return GFP_TRANSHUGE_LIGHT;
}

/* --- pages --------------------------------------------------------------------------------- */

void prep_transhuge_page(struct page *page)
{
	INIT_LIST_HEAD(&page[2].deferred_list);
	set_compound_page_dtor(page, TRANSHUGE_PAGE_DTOR);
}

void free_transhuge_page(struct page *page)
{
	free_compound_page(page);
}

int total_mapcount(struct page *page)
{
	if (!PageCompound(page))
		return atomic_read(&page->_mapcount) + 1;
	page = compound_head(page);
	int ret = atomic_read(&page[1].compound_mapcount) + 1;
	for (int i = 0; i < HPAGE_PMD_NR; i++)
		ret += atomic_read(&page[i]._mapcount) + 1;
	return ret;
}

static inline pmd_t mk_huge_pmd(struct page *page, struct vm_area_struct *vma)
{
	u64 v = ((u64)page_to_pfn(page) << PAGE_SHIFT) | pgprot_val(vma->vm_page_prot) | _PAGE_PSE;
	v &= ~(u64)_PAGE_RW;
	if (vma->vm_flags & VM_WRITE)
		v |= _PAGE_RW | _PAGE_DIRTY;
	return __pmd(v | _PAGE_ACCESSED);
}

static inline struct page *pmd_head_page(pmd_t pmd)
{
	return pfn_to_page(pmd_pfn(pmd));
}

/* The spare PTE table kept under a huge entry, so that splitting it never allocates. */
void pgtable_trans_huge_deposit(struct mm_struct *mm, pmd_t *pmdp, pgtable_t pgtable)
{
	lockdep_assert_held(&mm->page_table_lock);
	struct page *pmd_page = virt_to_page(pmdp);
	if (!pmd_page->pmd_huge_pte)
		INIT_LIST_HEAD(&pgtable->lru);
	else
		list_add(&pgtable->lru, &pmd_page->pmd_huge_pte->lru);
	pmd_page->pmd_huge_pte = pgtable;
}

pgtable_t pgtable_trans_huge_withdraw(struct mm_struct *mm, pmd_t *pmdp)
{
	lockdep_assert_held(&mm->page_table_lock);
	struct page *pmd_page = virt_to_page(pmdp);
	pgtable_t pgtable = pmd_page->pmd_huge_pte;
	if (list_empty(&pgtable->lru)) {
		pmd_page->pmd_huge_pte = nullptr;
	} else {
		pmd_page->pmd_huge_pte = list_first_entry(&pgtable->lru, struct page, lru);
		list_del(&pgtable->lru);
	}
	return pgtable;
}

pmd_t pmdp_huge_clear_flush(struct vm_area_struct *vma, unsigned long address, pmd_t *pmdp)
{
	pmd_t old = __pmd(__atomic_exchange_n(&pmdp->pmd, 0UL, __ATOMIC_SEQ_CST));
	flush_tlb_range(vma, address, address + HPAGE_PMD_SIZE);
	return old;
}

/* --- faults -------------------------------------------------------------------------------- */

vm_fault_t do_huge_pmd_anonymous_page(struct vm_fault *vmf)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = vmf->address & HPAGE_PMD_MASK;
	if (!thp_block_fits(vma, haddr))
		return VM_FAULT_FALLBACK;
	if (unlikely(anon_vma_prepare(vma)))
		return VM_FAULT_OOM;
	khugepaged_enter(vma, vma->vm_flags);
	struct page *page = alloc_pages(alloc_hugepage_direct_gfpmask(vma), HPAGE_PMD_ORDER);
	if (unlikely(!page)) {
		count_vm_event(THP_FAULT_FALLBACK);
		return VM_FAULT_FALLBACK;
	}
	prep_transhuge_page(page);
	pgtable_t pgtable = pte_alloc_one(mm);
	if (unlikely(!pgtable)) {
		put_page(page);
		return VM_FAULT_OOM;
	}
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		clear_highpage(page + i);
		cond_resched();
	}
	__SetPageUptodate(page);
	spin_lock(&mm->page_table_lock);
	if (unlikely(!pmd_none(*vmf->pmd))) {
		spin_unlock(&mm->page_table_lock);
		pte_free(mm, pgtable);
		put_page(page);
		return 0;
	}
	pmd_t entry = mk_huge_pmd(page, vma);
	page_add_new_anon_rmap(page, vma, haddr, true);
	lru_cache_add_active_or_unevictable(page, vma);
	pgtable_trans_huge_deposit(mm, vmf->pmd, pgtable);
	set_pmd(vmf->pmd, entry);
	add_mm_counter(mm, MM_ANONPAGES, HPAGE_PMD_NR);
	mm_inc_nr_ptes(mm);
	spin_unlock(&mm->page_table_lock);
	count_vm_event(THP_FAULT_ALLOC);
	return 0;
}

vm_fault_t do_huge_pmd_fault(struct vm_fault *vmf, pmd_t orig_pmd)
{
	struct vm_area_struct *vma = vmf->vma;
	struct mm_struct *mm = vma->vm_mm;
	bool write = vmf->flags & FAULT_FL_WRITE;
	spin_lock(&mm->page_table_lock);
	if (unlikely(pmd_val(*vmf->pmd) != pmd_val(orig_pmd))) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	if (!write) {
		set_pmd(vmf->pmd, __pmd(pmd_val(orig_pmd) | _PAGE_ACCESSED));
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	struct page *page = pmd_head_page(orig_pmd);
	/* The only mapping of the page: writable in place. */
	if ((vma->vm_flags & VM_WRITE) && PageAnon(page) && atomic_read(&page[1].compound_mapcount) == 0 &&
	    page_count(page) == 1) {
		set_pmd(vmf->pmd, __pmd(pmd_val(orig_pmd) | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED));
		spin_unlock(&mm->page_table_lock);
		flush_tlb_range(vma, vmf->address & HPAGE_PMD_MASK, (vmf->address & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE);
		return 0;
	}
	spin_unlock(&mm->page_table_lock);
	/* Anything else is copied page by page: split, then the small-page path. */
	__split_huge_pmd(vma, vmf->pmd, vmf->address, false, nullptr);
	return VM_FAULT_FALLBACK;
}

/* --- splitting the entry ------------------------------------------------------------------- */

static void __split_huge_pmd_locked(struct vm_area_struct *vma, pmd_t *pmd, unsigned long haddr)
{
	struct mm_struct *mm = vma->vm_mm;
	count_vm_event(THP_SPLIT_PMD);
	pmd_t old = pmdp_huge_clear_flush(vma, haddr, pmd);
	struct page *page = pmd_head_page(old);
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	pte_t *ptes = (pte_t *)page_address(pgtable);
	bool write = pmd_val(old) & _PAGE_RW;
	bool dirty = pmd_val(old) & _PAGE_DIRTY;
	bool young = pmd_val(old) & _PAGE_ACCESSED;
	u64 prot = pgprot_val(vma->vm_page_prot) & ~(u64)(_PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED);
	/* Every small entry holds its own reference on the compound page. */
	page_ref_add(page, HPAGE_PMD_NR - 1);
	for (int i = 0; i < HPAGE_PMD_NR; i++) {
		u64 v = ((u64)(page_to_pfn(page) + i) << PAGE_SHIFT) | prot;
		if (write)
			v |= _PAGE_RW;
		if (dirty)
			v |= _PAGE_DIRTY;
		if (young)
			v |= _PAGE_ACCESSED;
		atomic_inc(&page[i]._mapcount);
		set_pte(&ptes[i], __pte(v));
	}
	/* The entry's own mapping of the compound page goes: the small ones replaced it. */
	if (atomic_add_return(-1, &page[1].compound_mapcount) < 0)
		__mod_node_page_state(page_pgdat(page), NR_ANON_THPS, -1);
	smp_wmb();
	pmd_populate_pfn(pmd, page_to_pfn(pgtable));
}

void __split_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long address, bool freeze,
		      struct page *page)
{
	(void)freeze;
	struct mm_struct *mm = vma->vm_mm;
	unsigned long haddr = address & HPAGE_PMD_MASK;
	struct mmu_notifier_range range;
	mmu_notifier_range_init(&range, MMU_NOTIFY_CLEAR, 0, vma, mm, haddr, haddr + HPAGE_PMD_SIZE);
	mmu_notifier_invalidate_range_start(&range);
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_trans_huge(v) && (pmd_val(v) & _PAGE_PRESENT) && (!page || pmd_head_page(v) == page))
		__split_huge_pmd_locked(vma, pmd, haddr);
	spin_unlock(&mm->page_table_lock);
	mmu_notifier_invalidate_range_end(&range);
}

pmd_t *mm_find_pmd(struct mm_struct *mm, unsigned long address)
{
	pgd_t *pgd = pgd_offset(mm, address);
	if (!pgd_present(*pgd))
		return nullptr;
	pud_t *pud = pud_offset(p4d_offset(pgd, address), address);
	if (!pud_present(*pud) || pud_large(*pud))
		return nullptr;
	return pmd_offset(pud, address);
}

void split_huge_pmd_address(struct vm_area_struct *vma, unsigned long address)
{
	pmd_t *pmd = mm_find_pmd(vma->vm_mm, address);
	if (pmd && pmd_trans_huge(*pmd))
		__split_huge_pmd(vma, pmd, address, false, nullptr);
}

/* An area's ends moved: a huge entry that now straddles an end is split. */
void vma_adjust_trans_huge(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if ((start & ~HPAGE_PMD_MASK) && ((start & HPAGE_PMD_MASK) >= vma->vm_start))
		split_huge_pmd_address(vma, start);
	if ((end & ~HPAGE_PMD_MASK) && ((end & HPAGE_PMD_MASK) + HPAGE_PMD_SIZE <= vma->vm_end))
		split_huge_pmd_address(vma, end);
}

/* --- unmapping, protections -------------------------------------------------------------- */

int zap_huge_pmd(struct mmu_gather *tlb, struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr)
{
	struct mm_struct *mm = tlb->mm;
	spin_lock(&mm->page_table_lock);
	pmd_t orig = *pmd;
	if (!pmd_trans_huge(orig)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	pmd_clear(pmd);
	tlb_adjust_range(tlb, addr, HPAGE_PMD_SIZE);
	tlb->cleared_pmds = true;
	pgtable_t pgtable = pgtable_trans_huge_withdraw(mm, pmd);
	struct page *page = pmd_head_page(orig);
	page_remove_rmap(page, true);
	add_mm_counter(mm, MM_ANONPAGES, -HPAGE_PMD_NR);
	spin_unlock(&mm->page_table_lock);
	mm_dec_nr_ptes(mm);
	pte_free(mm, pgtable);
	/* The page goes only after the flush, like every small one. */
	tlb_remove_page(tlb, page);
	return 1;
}

/* mprotect of a whole huge entry: rewritten in place; 1 when done, 0 when not huge. */
int change_huge_pmd(struct vm_area_struct *vma, pmd_t *pmd, unsigned long addr, pgprot_t newprot)
{
	struct mm_struct *mm = vma->vm_mm;
	spin_lock(&mm->page_table_lock);
	pmd_t old = *pmd;
	if (!pmd_trans_huge(old)) {
		spin_unlock(&mm->page_table_lock);
		return 0;
	}
	u64 keep = pmd_val(old) & (PTE_PFN_MASK | _PAGE_PSE | _PAGE_DIRTY | _PAGE_ACCESSED);
	u64 prot = pgprot_val(newprot) & ~(u64)(_PAGE_PSE | _PAGE_RW);
	/* Write access comes back through the fault path, which checks the page is ours alone. */
	if ((pmd_val(old) & _PAGE_RW) && (vma->vm_flags & VM_WRITE))
		prot |= _PAGE_RW;
	set_pmd(pmd, __pmd(keep | prot));
	spin_unlock(&mm->page_table_lock);
	flush_tlb_range(vma, addr, addr + HPAGE_PMD_SIZE);
	return 1;
}

struct page *follow_trans_huge_pmd(struct vm_area_struct *vma, unsigned long addr, pmd_t *pmd,
				   unsigned int flags)
{
	struct mm_struct *mm = vma->vm_mm;
	struct page *page = nullptr;
	spin_lock(&mm->page_table_lock);
	pmd_t v = *pmd;
	if (pmd_trans_huge(v) && (pmd_val(v) & _PAGE_PRESENT) &&
	    (!(flags & FOLL_WRITE) || (pmd_val(v) & _PAGE_RW))) {
		page = pmd_head_page(v) + ((addr & ~HPAGE_PMD_MASK) >> PAGE_SHIFT);
		if (flags & FOLL_GET)
			get_page(page);
	}
	spin_unlock(&mm->page_table_lock);
	return page;
}

/* --- controls -------------------------------------------------------------------------------- */

static ssize_t enabled_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	const char *output;
	if (thp_flag(TRANSPARENT_HUGEPAGE_FLAG))
		output = "[always] madvise never";
	else if (thp_flag(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG))
		output = "always [madvise] never";
	else
		output = "always madvise [never]";
	return sysfs_emit(buf, "%s\n", output);
}

static ssize_t enabled_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	ssize_t ret = (ssize_t)count;
	if (sysfs_streq(buf, "always")) {
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "madvise")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else if (sysfs_streq(buf, "never")) {
		clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
		clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
	} else {
		return -EINVAL;
	}
	int err = start_stop_khugepaged();
	return err ? err : ret;
}
static struct kobj_attribute enabled_attr = __ATTR(enabled, 0644, enabled_show, enabled_store);

static const int defrag_bits[4] = {
	TRANSPARENT_HUGEPAGE_DEFRAG_DIRECT_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_RAROZE_OR_MADV_FLAG,
	TRANSPARENT_HUGEPAGE_DEFRAG_REQ_MADV_FLAG,
};
static const char *const defrag_words[5] = { "always", "defer", "defer+madvise", "madvise", "never" };

static ssize_t defrag_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	int active = 4;
	for (int i = 0; i < 4; i++)
		if (thp_flag(defrag_bits[i])) {
			active = i;
			break;
		}
	int n = 0;
	for (int i = 0; i < 5; i++)
		n += sysfs_emit_at(buf, n, i == active ? "%s[%s]" : "%s%s", i ? " " : "", defrag_words[i]);
	n += sysfs_emit_at(buf, n, "\n");
	return n;
}

static ssize_t defrag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int chosen = -1;
	for (int i = 0; i < 5; i++)
		if (sysfs_streq(buf, defrag_words[i]))
			chosen = i;
	if (chosen < 0)
		return -EINVAL;
	for (int i = 0; i < 4; i++)
		if (i != chosen)
			clear_bit(defrag_bits[i], &transparent_hugepage_flags);
	if (chosen < 4)
		set_bit(defrag_bits[chosen], &transparent_hugepage_flags);
	return (ssize_t)count;
}
static struct kobj_attribute defrag_attr = __ATTR(defrag, 0644, defrag_show, defrag_store);

ssize_t single_hugepage_flag_show(struct kobject *, struct kobj_attribute *, char *buf, int flag)
{
	return sysfs_emit(buf, "%d\n", thp_flag(flag) ? 1 : 0);
}

ssize_t single_hugepage_flag_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count,
				   int flag)
{
	unsigned long long value;
	int ret = kstrtoull(buf, 10, &value);
	if (ret < 0)
		return ret;
	if (value > 1)
		return -EINVAL;
	if (value)
		set_bit(flag, &transparent_hugepage_flags);
	else
		clear_bit(flag, &transparent_hugepage_flags);
	return (ssize_t)count;
}

static ssize_t use_zero_page_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return single_hugepage_flag_show(kobj, attr, buf, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}
static ssize_t use_zero_page_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	return single_hugepage_flag_store(kobj, attr, buf, count, TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG);
}
static struct kobj_attribute use_zero_page_attr = __ATTR(use_zero_page, 0644, use_zero_page_show, use_zero_page_store);

static ssize_t hpage_pmd_size_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sysfs_emit(buf, "%lu\n", HPAGE_PMD_SIZE);
}
static struct kobj_attribute hpage_pmd_size_attr = __ATTR_RO(hpage_pmd_size);

static ssize_t shmem_enabled_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return shmem_enabled_sysfs_show(kobj, attr, buf);
}
static ssize_t shmem_enabled_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf,
				   size_t count)
{
	return shmem_enabled_sysfs_store(kobj, attr, buf, count);
}
static struct kobj_attribute shmem_enabled_attr = __ATTR(shmem_enabled, 0644, shmem_enabled_show, shmem_enabled_store);

static struct attribute *hugepage_attr[] = {
	&enabled_attr.attr,
	&defrag_attr.attr,
	&use_zero_page_attr.attr,
	&hpage_pmd_size_attr.attr,
	&shmem_enabled_attr.attr,
	nullptr,
};

static const struct attribute_group hugepage_attr_group = {
	.attrs = hugepage_attr,
};

static int __init setup_transparent_hugepage(char *str)
{
	if (str) {
		if (!strcmp(str, "always")) {
			set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
		if (!strcmp(str, "madvise")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			set_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
		if (!strcmp(str, "never")) {
			clear_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
			clear_bit(TRANSPARENT_HUGEPAGE_REQ_MADV_FLAG, &transparent_hugepage_flags);
			return 1;
		}
	}
	pr_warn("huge_memory: transparent_hugepage= cannot parse, ignored\n");
	return 0;
}
__setup("transparent_hugepage=", setup_transparent_hugepage);

static int __init hugepage_init(void)
{
	if (!boot_cpu_has(X86_FEATURE_PSE)) {
		transparent_hugepage_flags = 0;
		return -EINVAL;
	}
	struct kobject *hugepage_kobj = kobject_create_and_add("transparent_hugepage", mm_kobj);
	if (unlikely(!hugepage_kobj)) {
		pr_err("huge_memory: failed to create transparent hugepage kobject\n");
		return -ENOMEM;
	}
	int err = sysfs_create_group(hugepage_kobj, &hugepage_attr_group);
	if (!err) {
		err = sysfs_create_group(hugepage_kobj, &khugepaged_attr_group);
		if (err)
			sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
	}
	if (err) {
		pr_err("huge_memory: failed to register transparent hugepage group\n");
		kobject_put(hugepage_kobj);
		return err;
	}
	err = khugepaged_init();
	if (err) {
		sysfs_remove_group(hugepage_kobj, &khugepaged_attr_group);
		sysfs_remove_group(hugepage_kobj, &hugepage_attr_group);
		kobject_put(hugepage_kobj);
		return err;
	}
	/* Small machines start without huge pages; the administrator may turn them on. */
	if (totalram_pages() < (512UL << (20 - PAGE_SHIFT))) {
		transparent_hugepage_flags = 0;
		return 0;
	}
	return start_stop_khugepaged();
}
subsys_initcall(hugepage_init);
