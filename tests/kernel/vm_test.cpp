/*
 * User address spaces driven from a kernel thread: the test thread takes a fresh address space
 * as its own, maps, and touches user addresses through the user-copy primitives, so every
 * access goes through the real page-fault path. Each scenario ends by tearing the space down
 * and checking that every page it used went back to the allocator.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/rmap.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/vmstat.h>
#include <quarn/gfp.h>
#include <quarn/err.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/pagemap.h>
#include <quarn/swap.h>
#include <quarn/uio.h>
#include <quarn/pid.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/mmu_context.h>
#include <asm/irqflags.h>
#include <asm/syscall_entries.h>
#include <asm/tlb.h>
#include <quarn/rcupdate.h>
#include <quarn/workqueue.h>
#include "test_mm.h"

/* --- fixture ------------------------------------------------------------------------------ */

/*
 * The pages one scenario's spaces own, each held by one extra reference taken before the
 * space's last mmput(). Once the spaces are gone, every such page must be down to that
 * reference alone: a page the teardown kept shows a higher count. Other CPUs' allocations do
 * not enter the figure. A page freed twice is caught by the allocator's own page-state checks.
 */
struct owned_pages {
	static constexpr int MAX = 64;
	struct page *pages[MAX];
	int nr;
	bool overflow;
};

static void own_page(struct owned_pages *o, struct page *page)
{
	for (int i = 0; i < o->nr; i++)
		if (o->pages[i] == page)
			return;
	if (o->nr == owned_pages::MAX) {
		o->overflow = true;
		return;
	}
	get_page(page);
	o->pages[o->nr++] = page;
}

/*
 * Holds every page of mm's user half: the top-level table, the lower tables and the data pages
 * (not the shared zero page). A data page that other maps at the same address is left to
 * other's own walk, so the holding does not turn its later write fault into a copy.
 */
static void own_mm_pages(struct owned_pages *o, struct mm_struct *mm,
			 struct mm_struct *other = nullptr);

static void owned_pages_check(struct ktest *t, struct owned_pages *o)
{
	/* Frees that the teardown started but left to RCU or to the system queue. */
	rcu_barrier();
	flush_scheduled_work();
	/* Pages waiting in the per-CPU LRU vectors hold a reference until those drain. */
	lru_add_drain_all();
	KEXPECT_FALSE(t, o->overflow);
	for (int i = 0; i < o->nr; i++) {
		KEXPECT_EQ(t, page_count(o->pages[i]), 1);
		put_page(o->pages[i]);
	}
	o->nr = 0;
}

/* Runs a scenario repeatedly; each run checks that its spaces gave back every page. */
static constexpr int LEAK_RUNS = 16;

static void check_no_page_drift(struct ktest *t,
				void (*scenario)(struct ktest *, struct owned_pages *))
{
	static struct owned_pages owned;
	for (int i = 0; i < LEAK_RUNS; i++) {
		owned.nr = 0;
		owned.overflow = false;
		scenario(t, &owned);
		owned_pages_check(t, &owned);
	}
}

static unsigned long map_anon(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags = 0)
{
	return vm_mmap(nullptr, addr, len, prot, MAP_PRIVATE | MAP_ANONYMOUS | flags, 0);
}

static bool put_byte(unsigned long addr, u8 v)
{
	return copy_to_user(user_ptr<void>(addr), &v, 1) == 0;
}

static bool get_byte(unsigned long addr, u8 *v)
{
	return copy_from_user(v, user_ptr<const void>(addr), 1) == 0;
}

/* The PTE of addr in mm, or null when a level is missing. */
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

static unsigned long pfn_at(struct mm_struct *mm, unsigned long addr)
{
	pte_t *pte = pte_of(mm, addr);
	return (pte && pte_present(*pte)) ? pte_pfn(*pte) : 0;
}

static void own_mm_pages(struct owned_pages *o, struct mm_struct *mm, struct mm_struct *other)
{
	own_page(o, virt_to_page(mm->pgd));
	for (unsigned gi = 0; gi < PTRS_PER_TABLE / 2; gi++) {
		unsigned long ga = (unsigned long)gi << PGDIR_SHIFT;
		pgd_t *pgd = pgd_offset(mm, ga);
		if (!pgd_present(*pgd))
			continue;
		p4d_t *p4d = p4d_offset(pgd, ga);
		own_page(o, virt_to_page(pud_offset(p4d, ga)));
		for (unsigned ui = 0; ui < PTRS_PER_TABLE; ui++) {
			unsigned long ua = ga + ((unsigned long)ui << PUD_SHIFT);
			pud_t *pud = pud_offset(p4d, ua);
			if (!pud_present(*pud) || pud_large(*pud))
				continue;
			own_page(o, virt_to_page(pmd_offset(pud, ua)));
			for (unsigned mi = 0; mi < PTRS_PER_TABLE; mi++) {
				unsigned long ma = ua + ((unsigned long)mi << PMD_SHIFT);
				pmd_t *pmd = pmd_offset(pud, ma);
				if (!pmd_present(*pmd) || pmd_large(*pmd))
					continue;
				own_page(o, virt_to_page(pte_offset_map(pmd, ma)));
				for (unsigned pi = 0; pi < PTRS_PER_TABLE; pi++) {
					unsigned long pa = ma + ((unsigned long)pi << PAGE_SHIFT);
					pte_t *pte = pte_offset_map(pmd, pa);
					if (!pte_present(*pte) || is_zero_pfn(pte_pfn(*pte)))
						continue;
					if (other && pfn_at(other, pa) == pte_pfn(*pte))
						continue;
					own_page(o, pfn_to_page(pte_pfn(*pte)));
				}
			}
		}
	}
}

static int count_vmas(struct mm_struct *mm)
{
	int n = 0;
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
		n++;
	return n;
}

/* The area list is sorted, non-overlapping and agrees with lookups; the faults found. */
static int validate_mm_for_test(struct mm_struct *mm)
{
	int bad = 0, n = 0;
	unsigned long prev_end = 0;
	for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next, n++) {
		if (v->vm_start >= v->vm_end || v->vm_start < prev_end || find_vma(mm, v->vm_start) != v)
			bad++;
		prev_end = v->vm_end;
	}
	return bad + (n != mm->map_count);
}

static const unsigned long BASE = 0x10000000UL;

/* --- first touch, zero page, teardown --------------------------------------------------------- */

static void anon_scenario(struct ktest *t, struct owned_pages *owned)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 16 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_EQ(t, a, BASE);

	u8 v = 0xff;
	/* A read of untouched memory maps the shared zero page read-only. */
	KEXPECT_TRUE(t, get_byte(a + 3 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)0);
	pte_t *pte = pte_of(mm, a + 3 * PAGE_SIZE);
	KEXPECT_TRUE(t, pte && is_zero_pfn(pte_pfn(*pte)) && !pte_write(*pte));
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 0L);

	/* Writes get private zeroed pages; the zero page is replaced on write. */
	KEXPECT_TRUE(t, put_byte(a, 0x11));
	KEXPECT_TRUE(t, put_byte(a + 5 * PAGE_SIZE + 7, 0x55));
	KEXPECT_TRUE(t, put_byte(a + 3 * PAGE_SIZE, 0x33));
	KEXPECT_FALSE(t, is_zero_pfn(pfn_at(mm, a + 3 * PAGE_SIZE)));
	KEXPECT_TRUE(t, get_byte(a + 5 * PAGE_SIZE + 7, &v));
	KEXPECT_EQ(t, v, (u8)0x55);
	KEXPECT_TRUE(t, get_byte(a + 5 * PAGE_SIZE + 8, &v));
	KEXPECT_EQ(t, v, (u8)0);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 3L);

	/* Past the end of the area there is nothing. */
	KEXPECT_FALSE(t, put_byte(a + 16 * PAGE_SIZE, 1));
	leave_mm_space(mm);
	own_mm_pages(owned, mm);
	mmput(mm);
}

/*
 * A space whose pages were touched, torn down by its last user, returns every page: data
 * pages, page tables and the top-level table (a leak here is a page freed never or twice).
 */
static void vm_anon_fault_and_teardown(struct ktest *t)
{
	check_no_page_drift(t, anon_scenario);
}

/* --- fork: copy-on-write ------------------------------------------------------------------------ */

static void fork_scenario(struct ktest *t, struct owned_pages *owned)
{
	struct mm_struct *parent = new_mm();
	KASSERT_TRUE(t, parent);
	enter_mm(parent);
	unsigned long a = map_anon(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_EQ(t, a, BASE);
	KEXPECT_TRUE(t, put_byte(a, 'A'));
	KEXPECT_TRUE(t, put_byte(a + PAGE_SIZE, 'P'));
	leave_mm_space(parent);

	struct mm_struct *child = dup_mm(current, parent);
	KASSERT_TRUE(t, child);
	unsigned long pfn = pfn_at(parent, a);
	KEXPECT_NE(t, pfn, 0UL);
	KEXPECT_EQ(t, pfn_at(child, a), pfn);
	/* Both copies are read-only now: the parent's TLB must not keep a writable entry. */
	KEXPECT_FALSE(t, pte_write(*pte_of(parent, a)));
	KEXPECT_FALSE(t, pte_write(*pte_of(child, a)));
	KEXPECT_EQ(t, page_mapcount(pfn_to_page(pfn)), 2);
	KEXPECT_EQ(t, count_vmas(child), 1);
	KEXPECT_EQ(t, get_mm_counter(child, MM_ANONPAGES), 2L);

	/* The child's write copies; the parent still sees its own data. */
	enter_mm(child);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(a, &v));
	KEXPECT_EQ(t, v, (u8)'A');
	KEXPECT_TRUE(t, put_byte(a, 'B'));
	leave_mm_space(child);
	KEXPECT_NE(t, pfn_at(child, a), pfn);
	KEXPECT_EQ(t, page_mapcount(pfn_to_page(pfn)), 1);

	enter_mm(parent);
	KEXPECT_TRUE(t, get_byte(a, &v));
	KEXPECT_EQ(t, v, (u8)'A');
	/* The parent is the only one left on its page: the write reuses it in place. */
	KEXPECT_TRUE(t, put_byte(a, 'C'));
	leave_mm_space(parent);
	KEXPECT_EQ(t, pfn_at(parent, a), pfn);

	enter_mm(child);
	KEXPECT_TRUE(t, get_byte(a, &v));
	KEXPECT_EQ(t, v, (u8)'B');
	KEXPECT_TRUE(t, get_byte(a + PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)'P');
	leave_mm_space(child);

	/* The parent goes first: the child's shared pages must survive it. */
	own_mm_pages(owned, parent, child);
	mmput(parent);
	enter_mm(child);
	KEXPECT_TRUE(t, get_byte(a + PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)'P');
	KEXPECT_TRUE(t, put_byte(a + PAGE_SIZE, 'Q'));
	leave_mm_space(child);
	own_mm_pages(owned, child);
	mmput(child);
}

static void vm_fork_cow(struct ktest *t)
{
	check_no_page_drift(t, fork_scenario);
}

static long do_mprotect_call(unsigned long start, unsigned long len, unsigned long prot)
{
	struct pt_regs regs = {};
	regs.di = start;
	regs.si = len;
	regs.dx = prot;
	return __x64_sys_mprotect(&regs);
}

static long do_mmap_call(unsigned long addr, unsigned long len, unsigned long prot,
			 unsigned long flags, unsigned long fd = ~0UL, unsigned long off = 0)
{
	struct pt_regs regs = {};
	regs.di = addr;
	regs.si = len;
	regs.dx = prot;
	regs.r10 = flags;
	regs.r8 = fd;
	regs.r9 = off;
	return __x64_sys_mmap(&regs);
}

static long do_brk_call(unsigned long brk)
{
	struct pt_regs regs = {};
	regs.di = brk;
	return __x64_sys_brk(&regs);
}

/* --- munmap and mprotect split areas ------------------------------------------------------------ */

static void vm_munmap_mprotect_split(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	for (int i = 0; i < 8; i++)
		KEXPECT_TRUE(t, put_byte(a + (unsigned long)i * PAGE_SIZE, (u8)(i + 1)));

	KEXPECT_EQ(t, vm_munmap(a + 3 * PAGE_SIZE, 2 * PAGE_SIZE), 0);
	KEXPECT_EQ(t, count_vmas(mm), 2);
	KEXPECT_EQ(t, mm->map_count, 2);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 6L);
	u8 v = 0;
	KEXPECT_FALSE(t, get_byte(a + 3 * PAGE_SIZE, &v));
	KEXPECT_TRUE(t, get_byte(a + 5 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)6);
	KEXPECT_EQ(t, mm->total_vm, 6UL);

	/* Read-only in the middle of the upper piece: three areas, writes refused there only. */
	KEXPECT_EQ(t, do_mprotect_call(a + 6 * PAGE_SIZE, PAGE_SIZE, PROT_READ), 0L);
	KEXPECT_EQ(t, count_vmas(mm), 4);
	KEXPECT_FALSE(t, put_byte(a + 6 * PAGE_SIZE, 0x66));
	KEXPECT_TRUE(t, get_byte(a + 6 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)7);
	KEXPECT_TRUE(t, put_byte(a + 5 * PAGE_SIZE, 0x65));
	KEXPECT_TRUE(t, put_byte(a + 7 * PAGE_SIZE, 0x67));
	/* No access at all, then writable again (the page kept its contents throughout). */
	KEXPECT_EQ(t, do_mprotect_call(a + 6 * PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0L);
	KEXPECT_FALSE(t, get_byte(a + 6 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, do_mprotect_call(a + 6 * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE), 0L);
	KEXPECT_TRUE(t, get_byte(a + 6 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)7);
	KEXPECT_TRUE(t, put_byte(a + 6 * PAGE_SIZE, 0x66));
	/* A range over the hole changes what is mapped and reports the hole. */
	KEXPECT_EQ(t, do_mprotect_call(a, 8 * PAGE_SIZE, PROT_READ), (long)-ENOMEM);
	KEXPECT_FALSE(t, put_byte(a, 1));
	/* Unmapping across several areas and the hole leaves one area. */
	KEXPECT_EQ(t, vm_munmap(a + PAGE_SIZE, 7 * PAGE_SIZE), 0);
	KEXPECT_EQ(t, count_vmas(mm), 1);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1L);
	KEXPECT_EQ(t, mm->total_vm, 1UL);
	leave_mm_space(mm);
	mmput(mm);
}

/* --- hostile ranges ------------------------------------------------------------------------------- */

struct range_case {
	const char *what;
	unsigned long addr;
	unsigned long len;
	long munmap_err;   /* vm_munmap */
	long mprotect_err; /* mprotect(PROT_READ) */
	long mmap_err;     /* MAP_FIXED anonymous mapping */
};

/*
 * Every mapping call refuses ranges that are unaligned, empty, wrap around, or reach into the
 * kernel half, and leaves the space unchanged (a wrapped end must not pass the checks).
 */
static void vm_hostile_ranges(struct ktest *t)
{
	static const unsigned long top = TASK_SIZE_MAX;
	static const struct range_case cases[] = {
		{ "unaligned start", BASE + 1, PAGE_SIZE, -EINVAL, -EINVAL, -EINVAL },
		{ "zero length", BASE, 0, -EINVAL, 0, -EINVAL },
		{ "wrapping", ~0UL & PAGE_MASK, 2 * PAGE_SIZE, -EINVAL, -ENOMEM, -ENOMEM },
		{ "rounds past the end", BASE, ~0UL - 10, -EINVAL, -ENOMEM, -ENOMEM },
		{ "crosses into the kernel half", top - PAGE_SIZE, 2 * PAGE_SIZE, -EINVAL, -ENOMEM, -ENOMEM },
		{ "kernel address", 0xffff888000000000UL, PAGE_SIZE, -EINVAL, -ENOMEM, -ENOMEM },
		{ "huge length", BASE, 1UL << 62, -EINVAL, -ENOMEM, -ENOMEM },
	};
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_EQ(t, a, BASE);
	KEXPECT_TRUE(t, put_byte(a, 9));
	for (const struct range_case &c : cases) {
		long r = vm_munmap(c.addr, c.len);
		if (r != c.munmap_err)
			ktest_fail(t, __FILE__, __LINE__, "munmap %s: %ld, expected %ld", c.what, r,
				   c.munmap_err);
		r = do_mprotect_call(c.addr, c.len, PROT_READ);
		if (r != c.mprotect_err)
			ktest_fail(t, __FILE__, __LINE__, "mprotect %s: %ld, expected %ld", c.what, r,
				   c.mprotect_err);
		r = do_mmap_call(c.addr, c.len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED);
		if (r != c.mmap_err)
			ktest_fail(t, __FILE__, __LINE__, "mmap %s: %ld, expected %ld", c.what, r,
				   c.mmap_err);
	}
	/*
	 * The mapping at BASE keeps its bounds. (mprotect with a huge length applies to what is
	 * mapped from BASE on before it reports the hole, as it must; make it writable again.)
	 */
	KEXPECT_EQ(t, do_mprotect_call(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE), 0L);
	KEXPECT_EQ(t, count_vmas(mm), 1);
	KEXPECT_EQ(t, mm->mmap->vm_start, BASE);
	KEXPECT_EQ(t, mm->mmap->vm_end, BASE + 4 * PAGE_SIZE);
	KEXPECT_TRUE(t, put_byte(a, 10));

	/* A hint in the kernel half is ignored; a non-fixed mapping lands in user space. */
	long r = do_mmap_call(0xffff888000000000UL, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS);
	KEXPECT_GT(t, r, 0L);
	KEXPECT_LE(t, (unsigned long)r, top - PAGE_SIZE);
	/* Bad flag combinations. */
	KEXPECT_EQ(t, do_mmap_call(0, PAGE_SIZE, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS), (long)-EINVAL);
	KEXPECT_EQ(t, do_mmap_call(0, PAGE_SIZE, PROT_READ, MAP_ANONYMOUS), (long)-EINVAL);
	KEXPECT_EQ(t, do_mmap_call(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, ~0UL, 1), (long)-EINVAL);
	KEXPECT_EQ(t, do_mmap_call(0, PAGE_SIZE, PROT_READ, MAP_PRIVATE, 12345), (long)-EBADF);
	KEXPECT_EQ(t, do_mprotect_call(BASE, PAGE_SIZE, 0x100), (long)-EINVAL);
	KEXPECT_EQ(t, do_mprotect_call(BASE, PAGE_SIZE, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP),
		   (long)-EINVAL);
	/* brk refuses to reach past the top and reports the old break. */
	mm->start_brk = mm->brk = BASE + 64 * PAGE_SIZE;
	KEXPECT_EQ(t, do_brk_call(~0UL - 5), (long)(BASE + 64 * PAGE_SIZE));
	KEXPECT_EQ(t, do_brk_call(top + PAGE_SIZE), (long)(BASE + 64 * PAGE_SIZE));
	leave_mm_space(mm);
	mmput(mm);
}

/* --- exec's road: a stack area filled from outside, then grown by faults ------------------------ */

/*
 * Exec builds the new space before switching to it: a stack area linked with
 * insert_vm_struct, its strings written through get_user_pages_remote. The space must then
 * read them back as user memory, and accesses just below the stack grow it.
 */
static void vm_exec_stack_remote_write(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	const unsigned long top = 0x7ffff0000000UL;
	struct vm_area_struct *vma = vm_area_alloc(mm);
	KASSERT_TRUE(t, vma);
	vma->vm_end = top;
	vma->vm_start = top - PAGE_SIZE;
	vma->vm_flags = VM_STACK_FLAGS;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	down_write(&mm->mmap_sem);
	KEXPECT_EQ(t, insert_vm_struct(mm, vma), 0);
	/* The same range again overlaps. */
	struct vm_area_struct *dup = vm_area_alloc(mm);
	dup->vm_start = top - PAGE_SIZE;
	dup->vm_end = top;
	dup->vm_flags = VM_STACK_FLAGS;
	KEXPECT_EQ(t, insert_vm_struct(mm, dup), -ENOMEM);
	vm_area_free(dup);

	static const char arg[] = "/init";
	struct page *page = nullptr;
	long got = get_user_pages_remote(current, mm, top - 64, 1, FOLL_WRITE | FOLL_FORCE, &page,
					 nullptr, nullptr);
	KEXPECT_EQ(t, got, 1L);
	if (got == 1) {
		memcpy((char *)page_address(page) + PAGE_SIZE - 64, arg, sizeof(arg));
		put_page(page);
	}
	/* Below the stack: get_user_pages grows it as a fault would. */
	got = get_user_pages_remote(current, mm, top - 3 * PAGE_SIZE, 1, FOLL_WRITE | FOLL_FORCE,
				    &page, nullptr, nullptr);
	KEXPECT_EQ(t, got, 1L);
	if (got == 1)
		put_page(page);
	KEXPECT_EQ(t, vma->vm_start, top - 3 * PAGE_SIZE);
	up_write(&mm->mmap_sem);

	enter_mm(mm);
	char buf[sizeof(arg)] = {};
	KEXPECT_EQ(t, copy_from_user(buf, user_ptr<const void>(top - 64), sizeof(arg)), 0UL);
	KEXPECT_STREQ(t, buf, arg);
	/* A touch further down grows the stack again; the stack counts what it covers. */
	KEXPECT_TRUE(t, put_byte(top - 10 * PAGE_SIZE, 1));
	KEXPECT_EQ(t, vma->vm_start, top - 10 * PAGE_SIZE);
	KEXPECT_EQ(t, mm->stack_vm, 9UL); /* the growth; exec counts the first page itself */
	/* Nothing grows into the guard gap above another mapping. */
	unsigned long below = top - 10 * PAGE_SIZE - stack_guard_gap;
	KEXPECT_EQ(t, map_anon(below - PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED),
		   below - PAGE_SIZE);
	KEXPECT_FALSE(t, put_byte(below + PAGE_SIZE, 1));
	leave_mm_space(mm);
	mmput(mm);
}

/*
 * Exec moves the finished stack down to its final place: the area is widened downwards, its
 * entries moved (the ranges overlap), the tables of the vacated top freed, and the area
 * narrowed. The strings must be found at the new addresses and nothing at the old top.
 */
static void vm_exec_stack_shift(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	const unsigned long top = 0x7ffff0000000UL, shift = 3 * PAGE_SIZE;
	struct vm_area_struct *vma = vm_area_alloc(mm);
	KASSERT_TRUE(t, vma);
	vma->vm_end = top;
	vma->vm_start = top - 4 * PAGE_SIZE;
	vma->vm_flags = VM_STACK_FLAGS;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	down_write(&mm->mmap_sem);
	KEXPECT_EQ(t, insert_vm_struct(mm, vma), 0);
	for (unsigned long i = 0; i < 4; i++) {
		struct page *page;
		if (get_user_pages_remote(current, mm, vma->vm_start + i * PAGE_SIZE, 1,
					  FOLL_WRITE | FOLL_FORCE, &page, nullptr, nullptr) == 1) {
			memset(page_address(page), (int)('a' + i), PAGE_SIZE);
			put_page(page);
		}
	}
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;
	KEXPECT_EQ(t, vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr), 0);
	KEXPECT_EQ(t, move_page_tables(vma, old_start, vma, new_start, old_end - old_start, false),
		   old_end - old_start);
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	free_pgd_range(&tlb, new_end, old_end, new_end, 0);
	tlb_finish_mmu(&tlb, old_start, old_end);
	KEXPECT_EQ(t, vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr), 0);
	KEXPECT_EQ(t, validate_mm_for_test(mm), 0);
	up_write(&mm->mmap_sem);

	enter_mm(mm);
	for (unsigned long i = 0; i < 4; i++) {
		u8 v = 0;
		KEXPECT_TRUE(t, get_byte(new_start + i * PAGE_SIZE + 17, &v));
		KEXPECT_EQ(t, v, (u8)('a' + i));
	}
	u8 v;
	KEXPECT_FALSE(t, get_byte(old_end - 1, &v)); /* above the area now: nothing, not a stale page */
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 4L);
	leave_mm_space(mm);
	mmput(mm);
}

/*
 * A forced write (as ptrace or exec does) into read-only private memory lands in a private
 * copy that stays read-only: the process's own writes must still fault afterwards.
 */
static void vm_forced_write_stays_read_only(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_TRUE(t, put_byte(a, 'o'));       /* a private page */
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(a + PAGE_SIZE, &v)); /* the zero page */
	KEXPECT_EQ(t, do_mprotect_call(a, 3 * PAGE_SIZE, PROT_READ), 0L);
	for (unsigned long off = 0; off < 3 * PAGE_SIZE; off += PAGE_SIZE) {
		char c = 'F';
		KEXPECT_EQ(t, access_remote_vm(mm, a + off + 1, &c, 1, FOLL_WRITE | FOLL_FORCE), 1);
		KEXPECT_TRUE(t, get_byte(a + off + 1, &v));
		KEXPECT_EQ(t, v, (u8)'F');
		pte_t *pte = pte_of(mm, a + off);
		KEXPECT_TRUE(t, pte && pte_present(*pte) && !pte_write(*pte));
		KEXPECT_FALSE(t, put_byte(a + off, 'x'));
	}
	KEXPECT_TRUE(t, get_byte(a, &v));
	KEXPECT_EQ(t, v, (u8)'o');
	/* Without FOLL_FORCE the same write is refused. */
	char c = 'N';
	KEXPECT_EQ(t, access_remote_vm(mm, a, &c, 1, FOLL_WRITE), 0);
	leave_mm_space(mm);
	mmput(mm);
}

/* --- file-backed faults ----------------------------------------------------------------------- */

static struct page *file_pages[2];
static atomic_t file_faults;

/* A file of two pages: the fault hands out its page locked and referenced. */
static vm_fault_t test_file_fault(struct vm_fault *vmf)
{
	if (vmf->pgoff >= 2)
		return VM_FAULT_SIGBUS;
	atomic_inc(&file_faults);
	struct page *page = file_pages[vmf->pgoff];
	get_page(page);
	lock_page(page);
	vmf->page = page;
	return VM_FAULT_LOCKED;
}

static const struct vm_operations_struct test_file_ops = { .fault = test_file_fault };

static struct vm_area_struct *map_test_file(struct mm_struct *mm, unsigned long addr,
					    unsigned long pages, unsigned long flags)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return nullptr;
	vma->vm_start = addr;
	vma->vm_end = addr + pages * PAGE_SIZE;
	vma->vm_flags = flags | VM_MAYREAD | VM_MAYWRITE;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	vma->vm_ops = &test_file_ops;
	down_write(&mm->mmap_sem);
	int err = insert_vm_struct(mm, vma);
	up_write(&mm->mmap_sem);
	if (err) {
		vm_area_free(vma);
		return nullptr;
	}
	return vma;
}

/*
 * Reads map the file's own page; a private write gets a copy and leaves the file page as it
 * was; a shared write lands in the file page; beyond the file is SIGBUS. Teardown gives the
 * file pages back their single reference.
 */
static void vm_file_fault_and_private_copy(struct ktest *t)
{
	for (int i = 0; i < 2; i++) {
		file_pages[i] = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KASSERT_TRUE(t, file_pages[i]);
		memset(page_address(file_pages[i]), 'a' + i, PAGE_SIZE);
	}
	atomic_set(&file_faults, 0);
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	KASSERT_TRUE(t, map_test_file(mm, BASE, 3, VM_READ | VM_WRITE));
	KASSERT_TRUE(t, map_test_file(mm, BASE + 16 * PAGE_SIZE, 2, VM_READ | VM_WRITE | VM_SHARED | VM_MAYSHARE));

	enter_mm(mm);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(BASE + PAGE_SIZE + 5, &v));
	KEXPECT_EQ(t, v, (u8)'b');
	KEXPECT_EQ(t, pfn_at(mm, BASE + PAGE_SIZE), page_to_pfn(file_pages[1]));
	KEXPECT_FALSE(t, pte_write(*pte_of(mm, BASE + PAGE_SIZE)));
	KEXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 1L);

	/* Private write: a copy with the file's data, the file page untouched. */
	KEXPECT_TRUE(t, put_byte(BASE + PAGE_SIZE + 5, 'X'));
	KEXPECT_NE(t, pfn_at(mm, BASE + PAGE_SIZE), page_to_pfn(file_pages[1]));
	KEXPECT_TRUE(t, get_byte(BASE + PAGE_SIZE + 6, &v));
	KEXPECT_EQ(t, v, (u8)'b');
	KEXPECT_EQ(t, ((u8 *)page_address(file_pages[1]))[5], (u8)'b');
	/* A first access that is a write copies straight away. */
	KEXPECT_TRUE(t, put_byte(BASE + 7, 'Y'));
	KEXPECT_EQ(t, ((u8 *)page_address(file_pages[0]))[7], (u8)'a');
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 2L);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_FILEPAGES), 0L);

	/* Shared write: the file page itself. */
	KEXPECT_TRUE(t, put_byte(BASE + 16 * PAGE_SIZE + 3, 'S'));
	KEXPECT_EQ(t, ((u8 *)page_address(file_pages[0]))[3], (u8)'S');
	KEXPECT_TRUE(t, PageDirty(file_pages[0]));

	/* The third page of the first mapping lies beyond the file. */
	KEXPECT_FALSE(t, get_byte(BASE + 2 * PAGE_SIZE, &v));
	leave_mm_space(mm);
	mmput(mm);
	for (int i = 0; i < 2; i++) {
		KEXPECT_EQ(t, page_ref_count(file_pages[i]), 1);
		KEXPECT_FALSE(t, page_mapped(file_pages[i]));
		KEXPECT_FALSE(t, PageLocked(file_pages[i]));
		ClearPageDirty(file_pages[i]);
		__free_page(file_pages[i]);
	}
}

/* --- brk ------------------------------------------------------------------------------------------ */

static void vm_brk_grow_and_shrink(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	const unsigned long start = BASE + 0x100000;
	mm->start_brk = mm->brk = start;
	KEXPECT_EQ(t, do_brk_call(0), (long)start); /* a query */
	KEXPECT_EQ(t, do_brk_call(start + 3 * PAGE_SIZE + 10), (long)(start + 3 * PAGE_SIZE + 10));
	KEXPECT_TRUE(t, put_byte(start + 3 * PAGE_SIZE + 9, 1));
	KEXPECT_TRUE(t, put_byte(start + 4 * PAGE_SIZE - 1, 1)); /* the rest of the last page */
	KEXPECT_FALSE(t, put_byte(start + 4 * PAGE_SIZE, 1));
	/* Growing again extends the same area. */
	KEXPECT_EQ(t, do_brk_call(start + 8 * PAGE_SIZE), (long)(start + 8 * PAGE_SIZE));
	KEXPECT_EQ(t, count_vmas(mm), 1);
	KEXPECT_TRUE(t, put_byte(start + 7 * PAGE_SIZE, 1));
	/* Shrinking unmaps what lies above. */
	KEXPECT_EQ(t, do_brk_call(start + PAGE_SIZE), (long)(start + PAGE_SIZE));
	KEXPECT_FALSE(t, put_byte(start + PAGE_SIZE, 1));
	KEXPECT_TRUE(t, put_byte(start, 1));
	/* Below the start is refused; growing into another mapping is refused. */
	KEXPECT_EQ(t, do_brk_call(start - PAGE_SIZE), (long)(start + PAGE_SIZE));
	KEXPECT_EQ(t, map_anon(start + 16 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED),
		   start + 16 * PAGE_SIZE);
	KEXPECT_EQ(t, do_brk_call(start + 20 * PAGE_SIZE), (long)(start + PAGE_SIZE));
	leave_mm_space(mm);
	mmput(mm);
}

/* --- special mappings ------------------------------------------------------------------------------ */

static void vm_special_mapping_pages(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	KASSERT_TRUE(t, page);
	((u8 *)page_address(page))[1] = 0x5a;
	struct page *pages[] = { page, nullptr };
	static struct vm_special_mapping sm;
	sm.name = "[test]";
	sm.pages = pages;
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	down_write(&mm->mmap_sem);
	struct vm_area_struct *vma = _install_special_mapping(mm, BASE, 2 * PAGE_SIZE,
							      VM_READ | VM_MAYREAD, &sm);
	up_write(&mm->mmap_sem);
	KASSERT_FALSE(t, IS_ERR(vma));
	KEXPECT_TRUE(t, vma_is_special_mapping(vma, &sm));
	enter_mm(mm);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(BASE + 1, &v));
	KEXPECT_EQ(t, v, (u8)0x5a);
	KEXPECT_FALSE(t, put_byte(BASE + 1, 0)); /* read-only */
	KEXPECT_FALSE(t, get_byte(BASE + PAGE_SIZE, &v)); /* past the page array */
	leave_mm_space(mm);
	mmput(mm);
	KEXPECT_EQ(t, page_ref_count(page), 1);
	__free_page(page);
}

/* --- concurrent faults ------------------------------------------------------------------------------- */

struct fault_racer {
	struct mm_struct *mm;
	struct completion go, done;
	unsigned long addr;
	int id;
	int rounds;
	bool ok;
};

static int fault_racer_fn(void *arg)
{
	struct fault_racer *r = (struct fault_racer *)arg;
	enter_mm(r->mm);
	wait_for_completion(&r->go);
	r->ok = true;
	for (int i = 0; i < r->rounds; i++) {
		/* Each round touches a fresh page, so both threads race on its first fault. */
		unsigned long a = r->addr + (unsigned long)i * PAGE_SIZE + (unsigned long)r->id;
		if (!put_byte(a, (u8)(r->id + 1)))
			r->ok = false;
	}
	leave_mm_space(r->mm);
	complete(&r->done);
	return 0;
}

/*
 * Two CPUs take first-write faults on the same pages at once: each page must end up mapped
 * once, holding both writes (a lost race must not map a second page or leak one).
 */
static void vm_concurrent_first_faults(struct ktest *t)
{
	if (num_online_cpus() < 2) {
		KEXPECT_TRUE(t, true);
		return;
	}
	const int rounds = 64;
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, rounds * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_EQ(t, a, BASE);
	leave_mm_space(mm);

	static struct fault_racer racers[2];
	struct task_struct *tasks[2];
	for (int i = 0; i < 2; i++) {
		racers[i].mm = mm;
		racers[i].addr = a;
		racers[i].id = i;
		racers[i].rounds = rounds;
		init_completion(&racers[i].go);
		init_completion(&racers[i].done);
		tasks[i] = kthread_create_on_cpu(fault_racer_fn, &racers[i], (unsigned int)(i + 1) % num_online_cpus(),
						 "vmrace/%u");
		KASSERT_FALSE(t, IS_ERR(tasks[i]));
		wake_up_process(tasks[i]);
	}
	for (int i = 0; i < 2; i++)
		complete(&racers[i].go);
	for (int i = 0; i < 2; i++) {
		wait_for_completion(&racers[i].done);
		KEXPECT_TRUE(t, racers[i].ok);
	}
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), (long)rounds);
	enter_mm(mm);
	for (int i = 0; i < rounds; i++) {
		u8 v0 = 0, v1 = 0;
		KEXPECT_TRUE(t, get_byte(a + (unsigned long)i * PAGE_SIZE, &v0));
		KEXPECT_TRUE(t, get_byte(a + (unsigned long)i * PAGE_SIZE + 1, &v1));
		if (v0 != 1 || v1 != 2) {
			ktest_fail(t, __FILE__, __LINE__, "page %d holds %u/%u", i, v0, v1);
			break;
		}
	}
	leave_mm_space(mm);
	mmput(mm);
}

/* --- mremap, madvise, mincore, mlock ------------------------------------------------------------ */

static long call6(long (*entry)(const struct pt_regs *), unsigned long a, unsigned long b,
		  unsigned long c, unsigned long d = 0, unsigned long e = 0)
{
	struct pt_regs regs = {};
	regs.di = a;
	regs.si = b;
	regs.dx = c;
	regs.r10 = d;
	regs.r8 = e;
	return entry(&regs);
}

/*
 * Growing in place, moving when a neighbour is in the way (the data and the page count go
 * along, the old range is gone), shrinking, and the argument checks.
 */
static void vm_mremap_grow_move_shrink(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_TRUE(t, put_byte(a, 'm'));
	KEXPECT_TRUE(t, put_byte(a + PAGE_SIZE, 'n'));
	/* Room above: grows where it is. */
	KEXPECT_EQ(t, call6(__x64_sys_mremap, a, 2 * PAGE_SIZE, 4 * PAGE_SIZE, 0), (long)a);
	KEXPECT_TRUE(t, put_byte(a + 3 * PAGE_SIZE, 'o'));
	KEXPECT_EQ(t, count_vmas(mm), 1);
	/* A neighbour in the way: refused without MREMAP_MAYMOVE, moved with it. */
	KEXPECT_EQ(t, map_anon(a + 4 * PAGE_SIZE, PAGE_SIZE, PROT_READ, MAP_FIXED), a + 4 * PAGE_SIZE);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, a, 4 * PAGE_SIZE, 8 * PAGE_SIZE, 0), (long)-ENOMEM);
	long n = call6(__x64_sys_mremap, a, 4 * PAGE_SIZE, 8 * PAGE_SIZE, MREMAP_MAYMOVE);
	KEXPECT_GT(t, n, 0L);
	KEXPECT_EQ(t, (unsigned long)n & ~PAGE_MASK, 0UL);
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte((unsigned long)n, &v));
	KEXPECT_EQ(t, v, (u8)'m');
	KEXPECT_TRUE(t, get_byte((unsigned long)n + 3 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)'o');
	KEXPECT_FALSE(t, get_byte(a, &v));
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 3L);
	KEXPECT_TRUE(t, put_byte((unsigned long)n + 7 * PAGE_SIZE, 'p'));
	/* To a fixed place, then shrunk. */
	unsigned long fixed = BASE + 64 * PAGE_SIZE;
	KEXPECT_EQ(t, call6(__x64_sys_mremap, (unsigned long)n, 8 * PAGE_SIZE, 8 * PAGE_SIZE,
			    MREMAP_MAYMOVE | MREMAP_FIXED, fixed), (long)fixed);
	KEXPECT_TRUE(t, get_byte(fixed + PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)'n');
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, 8 * PAGE_SIZE, PAGE_SIZE, 0), (long)fixed);
	KEXPECT_FALSE(t, get_byte(fixed + PAGE_SIZE, &v));
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1L);
	/* Argument checks. */
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, PAGE_SIZE, 2 * PAGE_SIZE, MREMAP_FIXED, BASE),
		   (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, PAGE_SIZE, 0, 0), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed + 1, PAGE_SIZE, PAGE_SIZE, 0), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, 0, PAGE_SIZE, MREMAP_MAYMOVE), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, BASE + 200 * PAGE_SIZE, PAGE_SIZE, 2 * PAGE_SIZE, 0),
		   (long)-EFAULT);
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, PAGE_SIZE, 2 * PAGE_SIZE,
			    MREMAP_MAYMOVE | MREMAP_FIXED, fixed), (long)-EINVAL); /* overlap */
	KEXPECT_EQ(t, call6(__x64_sys_mremap, fixed, PAGE_SIZE, 2 * PAGE_SIZE,
			    MREMAP_MAYMOVE | MREMAP_FIXED, TASK_SIZE_MAX - PAGE_SIZE), (long)-EINVAL);
	leave_mm_space(mm);
	mmput(mm);
}

/* DONTNEED drops pages (they read back as zeros), holes give -ENOMEM, flags split areas. */
static void vm_madvise_mincore_mlock(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_TRUE(t, put_byte(a, 1));
	KEXPECT_TRUE(t, put_byte(a + 2 * PAGE_SIZE, 3));

	/* mincore: resident pages; the vector lands in user memory. */
	unsigned long vec = map_anon(BASE + 32 * PAGE_SIZE, PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KEXPECT_EQ(t, call6(__x64_sys_mincore, a, 4 * PAGE_SIZE, vec), 0L);
	u8 res[4] = {};
	KEXPECT_EQ(t, copy_from_user(res, user_ptr<const void>(vec), 4), 0UL);
	KEXPECT_EQ(t, res[0], (u8)1);
	KEXPECT_EQ(t, res[1], (u8)0);
	KEXPECT_EQ(t, res[2], (u8)1);
	KEXPECT_EQ(t, call6(__x64_sys_mincore, a + 1, PAGE_SIZE, vec), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mincore, a, 8 * PAGE_SIZE, vec), (long)-ENOMEM);
	KEXPECT_EQ(t, call6(__x64_sys_mincore, a, PAGE_SIZE, 0xffff888000000000UL), (long)-EFAULT);

	KEXPECT_EQ(t, call6(__x64_sys_madvise, a, 4 * PAGE_SIZE, MADV_DONTNEED), 0L);
	KEXPECT_EQ(t, get_mm_counter(mm, MM_ANONPAGES), 1L); /* the mincore vector's page */
	u8 v = 0xff;
	KEXPECT_TRUE(t, get_byte(a + 2 * PAGE_SIZE, &v));
	KEXPECT_EQ(t, v, (u8)0);
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a, 0, MADV_DONTNEED), 0L);
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a + 1, PAGE_SIZE, MADV_DONTNEED), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a, PAGE_SIZE, 5), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a, 16 * PAGE_SIZE, MADV_DONTNEED), (long)-ENOMEM);
	/* A flag advice on the middle splits the area in three. */
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a + PAGE_SIZE, PAGE_SIZE, MADV_DONTFORK), 0L);
	KEXPECT_EQ(t, count_vmas(mm), 4);
	struct vm_area_struct *mid = find_vma(mm, a + PAGE_SIZE);
	KEXPECT_TRUE(t, mid && (mid->vm_flags & VM_DONTCOPY) && mid->vm_start == a + PAGE_SIZE &&
			     mid->vm_end == a + 2 * PAGE_SIZE);

	/* mlock faults the range in and counts it; DONTNEED refuses locked pages. */
	KEXPECT_EQ(t, call6(__x64_sys_mlock, a + 2 * PAGE_SIZE + 10, PAGE_SIZE, 0), 0L);
	KEXPECT_EQ(t, mm->locked_vm, 2UL);
	KEXPECT_NE(t, pfn_at(mm, a + 3 * PAGE_SIZE), 0UL);
	KEXPECT_EQ(t, call6(__x64_sys_madvise, a + 2 * PAGE_SIZE, PAGE_SIZE, MADV_DONTNEED), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_munlock, a, 4 * PAGE_SIZE, 0), 0L);
	KEXPECT_EQ(t, mm->locked_vm, 0UL);
	KEXPECT_EQ(t, call6(__x64_sys_mlock2, a, PAGE_SIZE, 2), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mlockall, MCL_ONFAULT, 0, 0), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_mlockall, MCL_FUTURE, 0, 0), 0L);
	KEXPECT_EQ(t, mm->locked_vm, 0UL); /* only future mappings */
	KEXPECT_TRUE(t, mm->def_flags & VM_LOCKED);
	KEXPECT_EQ(t, __x64_sys_munlockall(nullptr), 0L);
	KEXPECT_FALSE(t, mm->def_flags & VM_LOCKED);
	/* msync checks its arguments and reports holes. */
	KEXPECT_EQ(t, call6(__x64_sys_msync, a, PAGE_SIZE, MS_ASYNC | MS_SYNC), (long)-EINVAL);
	KEXPECT_EQ(t, call6(__x64_sys_msync, a, PAGE_SIZE, MS_SYNC), 0L);
	KEXPECT_EQ(t, call6(__x64_sys_msync, a, 16 * PAGE_SIZE, MS_ASYNC), (long)-ENOMEM);
	leave_mm_space(mm);
	mmput(mm);
}

/* --- process_vm_readv/writev ------------------------------------------------------------------ */

/*
 * Copies between two ranges of the caller's own space through the remote path: a read
 * gathers the remote bytes into the local buffers, a write scatters them back, and a remote
 * vector whose second segment is unmapped returns what the first one gave.
 */
static void vm_process_vm_copy(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long a = map_anon(BASE, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_FIXED);
	KASSERT_EQ(t, a, BASE);
	const unsigned long remote = a + PAGE_SIZE - 3; /* crosses a page boundary */
	const unsigned long local = a + 3 * PAGE_SIZE;
	const unsigned long iovs = a + 2 * PAGE_SIZE + 512;
	static const char msg[] = "remote-bytes";
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(remote), msg, sizeof(msg)), 0UL);
	struct iovec lv[2], rv[2];
	lv[0].iov_base = user_ptr<void>(local);
	lv[0].iov_len = 6;
	lv[1].iov_base = user_ptr<void>(local + 100);
	lv[1].iov_len = sizeof(msg) - 6;
	rv[0].iov_base = user_ptr<void>(remote);
	rv[0].iov_len = sizeof(msg);
	rv[1].iov_base = user_ptr<void>(BASE + 64 * PAGE_SIZE); /* unmapped */
	rv[1].iov_len = 16;
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(iovs), lv, sizeof(lv)), 0UL);
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(iovs + sizeof(lv)), rv, sizeof(rv)), 0UL);
	long pid = task_pid_vnr(current);
	/* As after exec, the thread counts as a process with a space of its own. */
	unsigned int saved_flags = current->flags;
	current->flags &= ~PF_KTHREAD;

	struct pt_regs regs = {};
	regs.di = (unsigned long)pid;
	regs.si = iovs;
	regs.dx = 2;
	regs.r10 = iovs + sizeof(lv);
	regs.r8 = 1;
	regs.r9 = 0;
	KEXPECT_EQ(t, __x64_sys_process_vm_readv(&regs), (long)sizeof(msg));
	char buf[sizeof(msg)] = {};
	KEXPECT_EQ(t, copy_from_user(buf, user_ptr<const void>(local), 6), 0UL);
	KEXPECT_EQ(t, copy_from_user(buf + 6, user_ptr<const void>(local + 100), sizeof(msg) - 6), 0UL);
	KEXPECT_STREQ(t, buf, msg);

	/* Two remote segments, the second unmapped: the first one's bytes count. */
	regs.r8 = 2;
	lv[1].iov_len = 64;
	KEXPECT_EQ(t, copy_to_user(user_ptr<void>(iovs), lv, sizeof(lv)), 0UL);
	KEXPECT_EQ(t, __x64_sys_process_vm_readv(&regs), (long)sizeof(msg));

	/* A write puts the local bytes into the remote range. */
	KEXPECT_TRUE(t, put_byte(local, 'W'));
	regs.r8 = 1;
	KEXPECT_EQ(t, __x64_sys_process_vm_writev(&regs), (long)sizeof(msg));
	u8 v = 0;
	KEXPECT_TRUE(t, get_byte(remote, &v));
	KEXPECT_EQ(t, v, (u8)'W');

	/* Flags, a missing process. */
	regs.r9 = 1;
	KEXPECT_EQ(t, __x64_sys_process_vm_readv(&regs), (long)-EINVAL);
	regs.r9 = 0;
	regs.di = 0x3fffffff;
	KEXPECT_EQ(t, __x64_sys_process_vm_readv(&regs), (long)-ESRCH);
	current->flags = saved_flags;
	leave_mm_space(mm);
	mmput(mm);
}

/*
 * The per-task area cache: lookups are served from it for the task's own space only (not
 * another space, not a kernel thread), and an area going away empties it.
 */
static void vm_area_cache(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm);
	enter_mm(mm);
	unsigned long saved_flags = current->flags;
	current->flags &= ~PF_KTHREAD;
	const unsigned long a = 0x20000000UL, b = a + (2UL << 20);
	KEXPECT_EQ(t, vm_mmap(nullptr, a, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), a);
	KEXPECT_EQ(t, vm_mmap(nullptr, b, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0), b);
	down_read(&mm->mmap_sem);
	struct vm_area_struct *va = find_vma(mm, a), *vb = find_vma(mm, b);
	KEXPECT_TRUE(t, va && va->vm_start == a && vb && vb->vm_start == b);
	KEXPECT_TRUE(t, vmacache_find(mm, a) == va);
	KEXPECT_TRUE(t, vmacache_find(mm, b) == vb);
	KEXPECT_TRUE(t, vmacache_find(mm, b + PAGE_SIZE) == nullptr);
	/* Another space, or a kernel thread, never reads this task's cache. */
	KEXPECT_TRUE(t, vmacache_find(&init_mm, a) == nullptr);
	current->flags |= PF_KTHREAD;
	KEXPECT_TRUE(t, vmacache_find(mm, a) == nullptr);
	current->flags &= ~PF_KTHREAD;
	up_read(&mm->mmap_sem);
	/* An area goes: nothing cached before survives, and the tree answers. */
	KEXPECT_EQ(t, vm_munmap(b, PAGE_SIZE), 0);
	down_read(&mm->mmap_sem);
	KEXPECT_TRUE(t, vmacache_find(mm, a) == nullptr);
	KEXPECT_TRUE(t, find_vma(mm, b) == nullptr);
	KEXPECT_TRUE(t, find_vma(mm, a) == va);
	KEXPECT_TRUE(t, vmacache_find(mm, a) == va);
	up_read(&mm->mmap_sem);
	current->flags = saved_flags;
	leave_mm_space(mm);
	mmput(mm);
}

KTEST_SUITE(vm, KTEST_CASE(vm_anon_fault_and_teardown), KTEST_CASE(vm_fork_cow),
	    KTEST_CASE(vm_munmap_mprotect_split), KTEST_CASE(vm_hostile_ranges),
	    KTEST_CASE(vm_exec_stack_remote_write), KTEST_CASE(vm_file_fault_and_private_copy),
	    KTEST_CASE(vm_brk_grow_and_shrink), KTEST_CASE(vm_special_mapping_pages),
	    KTEST_CASE(vm_concurrent_first_faults), KTEST_CASE(vm_mremap_grow_move_shrink),
	    KTEST_CASE(vm_madvise_mincore_mlock), KTEST_CASE(vm_process_vm_copy),
	    KTEST_CASE(vm_exec_stack_shift), KTEST_CASE(vm_forced_write_stays_read_only),
	    KTEST_CASE(vm_area_cache));
