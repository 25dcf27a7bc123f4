/*
 * Lazily freed anonymous memory under ordinary reclaim: after MADV_FREE the pages stay mapped
 * until reclaim runs; reclaim then drops the ones nobody wrote again (they read back as zero)
 * and keeps the rewritten one, without any swap. The lock-free pin of get_user_pages.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/swap.h>
#include <quarn/vmstat.h>
#include <asm/uaccess.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <asm/ptrace.h>
#include <asm/syscall_entries.h>
#include "test_mm.h"

static const unsigned long BASE = 0x28000000UL;

static bool fill(unsigned long addr, u8 v)
{
	static u8 buf[PAGE_SIZE];
	memset(buf, v, sizeof(buf));
	return copy_to_user(user_ptr<void>(addr), buf, PAGE_SIZE) == 0;
}

static bool holds(unsigned long addr, u8 v)
{
	static u8 buf[PAGE_SIZE];
	if (copy_from_user(buf, user_ptr<const void>(addr), PAGE_SIZE))
		return false;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		if (buf[i] != v)
			return false;
	return true;
}

static unsigned long lazyfreed(void)
{
	static unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[PGLAZYFREED];
}

static void madv_reclaim_drops_lazy_pages(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	const unsigned long n = 16;
	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, n * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	for (unsigned long i = 0; i < n; i++)
		KEXPECT_TRUE(t, fill(BASE + i * PAGE_SIZE, (u8)(0x80 + i)));
	struct pt_regs regs = {};
	regs.di = BASE;
	regs.si = n * PAGE_SIZE;
	regs.dx = MADV_FREE;
	KEXPECT_EQ(t, __x64_sys_madvise(&regs), 0);
	/* Page 0 is written again: it holds data now. */
	KEXPECT_TRUE(t, fill(BASE, 0x11));
	unsigned long lazy0 = lazyfreed();

	lru_add_drain_all();
	(void)shrink_all_memory(~0UL >> 1);
	/* Only the rewritten page is still charged to the process. */
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1L);

	KEXPECT_TRUE(t, holds(BASE, 0x11));
	for (unsigned long i = 1; i < n; i++)
		KEXPECT_TRUE(t, holds(BASE + i * PAGE_SIZE, 0));
	KEXPECT_TRUE(t, lazyfreed() - lazy0 >= n - 1);

	leave_mm_space(mm);
	mmput(mm);
}

KTEST_SUITE(madv_reclaim, KTEST_CASE(madv_reclaim_drops_lazy_pages));

/*
 * The lock-free pin takes the leading pages already mapped (a read-only one only for reading)
 * and nothing at or past the end of the user half; the slow path faults the rest.
 */
static void gup_fast_prefix_and_limits(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);

	KEXPECT_EQ(t, vm_mmap(nullptr, BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), BASE);
	KEXPECT_TRUE(t, fill(BASE, 1));
	KEXPECT_TRUE(t, fill(BASE + PAGE_SIZE, 2));
	struct page *pages[4] = {};
	KEXPECT_EQ(t, __get_user_pages_fast(BASE, 4, 1, pages), 2);
	KEXPECT_EQ(t, page_count(pages[0]) >= 2, true);
	put_page(pages[0]);
	put_page(pages[1]);
	/* Page 2 was never touched: a read maps the zero page, which is not writable. */
	u8 v;
	KEXPECT_EQ(t, copy_from_user(&v, user_ptr<const void>(BASE + 2 * PAGE_SIZE), 1), 0UL);
	KEXPECT_EQ(t, __get_user_pages_fast(BASE + 2 * PAGE_SIZE, 1, 1, pages), 0);
	/* The slow path breaks the sharing for a write pin and takes all four. */
	KEXPECT_EQ(t, get_user_pages_fast(BASE, 4, FOLL_WRITE, pages), 4);
	for (int i = 0; i < 4; i++)
		put_page(pages[i]);
	KEXPECT_EQ(t, __get_user_pages_fast((1UL << 47) - PAGE_SIZE, 2, 0, pages), 0);
	KEXPECT_EQ(t, __get_user_pages_fast(BASE, 0, 0, pages), 0);

	leave_mm_space(mm);
	mmput(mm);
}

KTEST_SUITE(gup_kernel, KTEST_CASE(gup_fast_prefix_and_limits));
