/*
 * Memory locking and the unevictable list: a page mapped by a locked area carries PG_mlocked
 * and sits on the unevictable list; when its last mapping goes, it goes back to an evictable
 * list.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/huge_mm.h>
#include <quarn/pagemap.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <quarn/pagevec.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/sched/user.h>
#include <quarn/capability.h>
#include <quarn/resource.h>
#include <uapi/quarn/resource.h>

void clear_page_mlock(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -hpage_nr_pages_lru(page));
	count_vm_event(UNEVICTABLE_PGCLEARED);
	/* Off the unevictable list, on to the one its kind belongs to. */
	if (!isolate_lru_page(page))
		putback_lru_page(page);
	else if (PageUnevictable(page))
		count_vm_event(UNEVICTABLE_PGSTRANDED);
}

/* A page of a range that became locked: on to the unevictable list, counted as mlocked. */
void mlock_vma_page(struct page *page)
{
	if (TestSetPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, hpage_nr_pages_lru(page));
	count_vm_event(UNEVICTABLE_PGMLOCKED);
	if (!isolate_lru_page(page))
		putback_lru_page(page);
}

/* A page of a range that was unlocked: evictable again. */
static void munlock_vma_page(struct page *page)
{
	if (!TestClearPageMlocked(page))
		return;
	mod_zone_page_state(page_zone(page), NR_MLOCK, -hpage_nr_pages_lru(page));
	count_vm_event(UNEVICTABLE_PGMUNLOCKED);
	if (!isolate_lru_page(page))
		putback_lru_page(page);
}

/*
 * Applies the lock state of [start, end) of vma to the pages already mapped there; pages
 * faulted in later are placed by the fault path. Caller holds mmap_sem for writing.
 */
void mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   bool lock)
{
	struct mm_struct *mm = vma->vm_mm;
	if (vma->vm_flags & (VM_IO | VM_PFNMAP | VM_HUGETLB))
		return;
	lru_add_drain();
	for (unsigned long addr = start; addr < end;) {
		struct page *batch[16];
		int nr = 0;
		pgd_t *pgd = pgd_offset(mm, addr);
		p4d_t *p4d = pgd_none(*pgd) ? nullptr : p4d_offset(pgd, addr);
		pud_t *pud = (!p4d || p4d_none(*p4d)) ? nullptr : pud_offset(p4d, addr);
		pmd_t *pmd = (!pud || pud_none(*pud) || pud_large(*pud)) ? nullptr : pmd_offset(pud, addr);
		unsigned long pmd_end = min((addr + PMD_SIZE) & PMD_MASK, end);
		if (pmd && pmd_trans_huge(*pmd)) {
			/* A huge page mapped whole is locked whole; part of one is split first. */
			struct page *head = mlock_huge_pmd_page(vma, pmd, addr, pmd_end);
			if (head) {
				if (lock)
					mlock_vma_page(head);
				else
					munlock_vma_page(head);
				put_page(head);
				addr = pmd_end;
				continue;
			}
		}
		if (!pmd || pmd_none(*pmd) || pmd_large(*pmd) || !pmd_present(*pmd)) {
			addr = pmd_end;
			continue;
		}
		spinlock_t *ptl;
		unsigned long batch_start = addr;
		struct page *split = nullptr;
		pte_t *pte = pte_offset_map_lock(mm, pmd, addr, &ptl);
		for (; addr < pmd_end && nr < 16; addr += PAGE_SIZE, pte++) {
			if (!pte_present(*pte))
				continue;
			struct page *page = vm_normal_page(vma, addr, *pte);
			if (!page)
				continue;
			if (PageCompound(page)) {
				/* Part of a huge page mapped by small entries: the page itself is split. */
				if (lock && !split && PageTransCompound(page)) {
					split = compound_head(page);
					get_page(split);
				}
				continue;
			}
			get_page(page);
			batch[nr++] = page;
		}
		pte_unmap_unlock(pte - 1, ptl);
		if (split) {
			bool done = false;
			if (trylock_page(split)) {
				done = !split_huge_page(split);
				unlock_page(split);
			}
			put_page(split);
			/* The pieces are small pages now: the same entries again. */
			if (done) {
				for (int i = 0; i < nr; i++)
					put_page(batch[i]);
				addr = batch_start;
				continue;
			}
		}
		for (int i = 0; i < nr; i++) {
			if (lock)
				mlock_vma_page(batch[i]);
			else
				munlock_vma_page(batch[i]);
			put_page(batch[i]);
		}
		cond_resched();
	}
}

/* --- locked shared memory charged to a user ---------------------------------------------------- */

static DEFINE_SPINLOCK(shmlock_user_lock);

bool user_shm_lock(size_t size, struct user_struct *user)
{
	unsigned long lock_limit = rlimit(RLIMIT_MEMLOCK);
	bool allowed = lock_limit == RLIM_INFINITY;
	lock_limit >>= PAGE_SHIFT;
	unsigned long locked = (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_lock(&shmlock_user_lock);
	if (!allowed && locked + user->locked_shm > lock_limit && !capable(CAP_IPC_LOCK))
		goto out;
	get_uid(user);
	user->locked_shm += locked;
	allowed = true;
out:
	spin_unlock(&shmlock_user_lock);
	return allowed;
}

void user_shm_unlock(size_t size, struct user_struct *user)
{
	spin_lock(&shmlock_user_lock);
	user->locked_shm -= (size + PAGE_SIZE - 1) >> PAGE_SHIFT;
	spin_unlock(&shmlock_user_lock);
	free_uid(user);
}
