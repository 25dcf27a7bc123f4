/*
 * NUMA hinting of huge entries: the scanner turns a whole huge entry into one PROT_NONE entry
 * (frame and write access kept), leaves the zero page and entries that already fault alone,
 * splits a block it covers only in part; the hinting fault on one machine node gives the entry
 * back as it was, counted as a local hinting fault.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/huge_mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmstat.h>
#include "test_mm.h"

static const unsigned long BASE = 0x40000000UL; /* 2 MiB aligned */

static unsigned long event(enum vm_event_item item)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

static unsigned long prot_numa(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	down_read(&mm->mmap_sem);
	unsigned long n = change_prot_numa(find_vma(mm, start), start, end);
	up_read(&mm->mmap_sem);
	return n;
}

static void huge_entries_hinted_and_restored(struct ktest *t)
{
	unsigned long saved = transparent_hugepage_flags;
	set_bit(TRANSPARENT_HUGEPAGE_FLAG, &transparent_hugepage_flags);
	set_bit(TRANSPARENT_HUGEPAGE_USE_ZERO_PAGE_FLAG, &transparent_hugepage_flags);
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 3 * HPAGE_PMD_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);

	/* Block 0: written, mapped huge and writable. */
	u8 v = 0x5a;
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(BASE + 4096), &v, 1), 0UL);
	pmd_t *pmd = mm_find_pmd(mm, BASE);
	KASSERT_TRUE(t, pmd && pmd_trans_huge(*pmd));
	pmd_t orig = *pmd;
	KEXPECT_TRUE(t, pmd_write(orig));
	unsigned long huge_updates = event(NUMA_HUGE_PTE_UPDATES);
	KEXPECT_EQ(t, prot_numa(mm, BASE, BASE + HPAGE_PMD_SIZE), (unsigned long)HPAGE_PMD_NR);
	KEXPECT_EQ(t, event(NUMA_HUGE_PTE_UPDATES) - huge_updates, 1UL);
	pmd_t hinted = *pmd;
	KEXPECT_TRUE(t, pmd_trans_huge(hinted) && pmd_protnone(hinted));
	KEXPECT_EQ(t, pmd_pfn(hinted), pmd_pfn(orig));
	KEXPECT_TRUE(t, pmd_write(hinted));
	/* An entry that already faults is left as it is. */
	KEXPECT_EQ(t, prot_numa(mm, BASE, BASE + HPAGE_PMD_SIZE), 0UL);
	KEXPECT_EQ(t, pmd_val(*pmd), pmd_val(hinted));

	/* One node: the fault finds the page where it belongs and gives the entry back. */
	unsigned long hints = event(NUMA_HINT_FAULTS), local = event(NUMA_HINT_FAULTS_LOCAL);
	u8 r = 0;
	KEXPECT_EQ(t, copy_from_user(&r, user_ptr<const void>(BASE + 4096), 1), 0UL);
	KEXPECT_EQ(t, r, 0x5a);
	KEXPECT_EQ(t, event(NUMA_HINT_FAULTS) - hints, 1UL);
	KEXPECT_EQ(t, event(NUMA_HINT_FAULTS_LOCAL) - local, 1UL);
	KEXPECT_TRUE(t, pmd_trans_huge(*pmd) && !pmd_protnone(*pmd));
	KEXPECT_EQ(t, pmd_pfn(*pmd), pmd_pfn(orig));
	KEXPECT_TRUE(t, pmd_write(*pmd) && pmd_young(*pmd));
	v = 0x6b;
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(BASE + 8192), &v, 1), 0UL);
	KEXPECT_EQ(t, event(NUMA_HINT_FAULTS) - hints, 1UL);

	/* Block 1: read only, so the huge zero page maps it; the scanner leaves it. */
	KEXPECT_EQ(t, copy_from_user(&r, user_ptr<const void>(BASE + HPAGE_PMD_SIZE), 1), 0UL);
	pmd_t *zpmd = mm_find_pmd(mm, BASE + HPAGE_PMD_SIZE);
	KASSERT_TRUE(t, zpmd);
	KEXPECT_TRUE(t, is_huge_zero_pmd(*zpmd));
	pmd_t z = *zpmd;
	KEXPECT_EQ(t, prot_numa(mm, BASE + HPAGE_PMD_SIZE, BASE + 2 * HPAGE_PMD_SIZE), 0UL);
	KEXPECT_EQ(t, pmd_val(*zpmd), pmd_val(z));

	/*
	 * Block 2: a range covering part of it splits the entry; the small entries of a huge page
	 * are not hinted (their fault could not move a part of the page).
	 */
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(BASE + 2 * HPAGE_PMD_SIZE), &v, 1), 0UL);
	pmd_t *ppmd = mm_find_pmd(mm, BASE + 2 * HPAGE_PMD_SIZE);
	KASSERT_TRUE(t, ppmd && pmd_trans_huge(*ppmd));
	unsigned long part = BASE + 2 * HPAGE_PMD_SIZE + 3 * PAGE_SIZE;
	KEXPECT_EQ(t, prot_numa(mm, part, part + 2 * PAGE_SIZE), 0UL);
	KEXPECT_FALSE(t, pmd_trans_huge(*ppmd));
	KEXPECT_EQ(t, copy_from_user(&r, user_ptr<const void>(BASE + 2 * HPAGE_PMD_SIZE), 1), 0UL);
	KEXPECT_EQ(t, r, 0x6b);

	leave_mm_space(mm);
	mmput(mm);
	transparent_hugepage_flags = saved;
}

KTEST_SUITE(thp_numa, KTEST_CASE(huge_entries_hinted_and_restored));
