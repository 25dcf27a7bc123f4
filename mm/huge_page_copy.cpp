/*
 * Clearing and copying the sub-pages of a huge page for a fault: the sub-pages far from the
 * faulting address first, then converging on it from both sides, so that what the program
 * touches next is still in the cache. Gigantic pages are done in plain ascending order.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <asm/string_64.h>
#include <quarn/huge_page_copy.h>

/* The largest buddy block: larger huge pages are gigantic. */
static constexpr unsigned int MAX_ORDER_NR_PAGES_HUGE = 1024;

void process_huge_page(unsigned long addr_hint, unsigned int pages_per_huge_page,
		       void (*process_subpage)(unsigned long addr, int idx, void *arg), void *arg)
{
	unsigned long addr = addr_hint & ~(((unsigned long)pages_per_huge_page << PAGE_SHIFT) - 1);
	int n = (int)((addr_hint - addr) / PAGE_SIZE);
	int nr = (int)pages_per_huge_page;
	int base, l;

	if (2 * n <= nr) {
		/* The target is in the first half: the tail goes first, from the end down. */
		base = 0;
		l = n;
		for (int i = nr - 1; i >= 2 * n; i--) {
			cond_resched();
			process_subpage(addr + (unsigned long)i * PAGE_SIZE, i, arg);
		}
	} else {
		/* In the second half: the head goes first, upwards. */
		base = nr - 2 * (nr - n);
		l = nr - n;
		for (int i = 0; i < base; i++) {
			cond_resched();
			process_subpage(addr + (unsigned long)i * PAGE_SIZE, i, arg);
		}
	}
	/* Then both sides of the target in turn, the target last. */
	for (int i = 0; i < l; i++) {
		int left_idx = base + i;
		int right_idx = base + 2 * l - 1 - i;
		cond_resched();
		process_subpage(addr + (unsigned long)left_idx * PAGE_SIZE, left_idx, arg);
		cond_resched();
		process_subpage(addr + (unsigned long)right_idx * PAGE_SIZE, right_idx, arg);
	}
}

static void clear_subpage(unsigned long addr, int idx, void *arg)
{
	(void)addr;
	clear_page(page_address((struct page *)arg + idx));
}

void clear_huge_page(struct page *page, unsigned long addr_hint, unsigned int pages_per_huge_page)
{
	if (unlikely(pages_per_huge_page > MAX_ORDER_NR_PAGES_HUGE)) {
		/* The descriptors of a gigantic page are reached one frame at a time. */
		unsigned long pfn = page_to_pfn(page);
		for (unsigned int i = 0; i < pages_per_huge_page; i++) {
			cond_resched();
			clear_page(page_address(pfn_to_page(pfn + i)));
		}
		return;
	}
	process_huge_page(addr_hint, pages_per_huge_page, clear_subpage, page);
}

struct copy_subpage_arg {
	struct page *dst;
	struct page *src;
};

static void copy_subpage(unsigned long addr, int idx, void *arg)
{
	(void)addr;
	struct copy_subpage_arg *c = (struct copy_subpage_arg *)arg;
	copy_page(page_address(c->dst + idx), page_address(c->src + idx));
}

void copy_user_huge_page(struct page *dst, struct page *src, unsigned long addr_hint,
			 struct vm_area_struct *vma, unsigned int pages_per_huge_page)
{
	(void)vma;
	if (unlikely(pages_per_huge_page > MAX_ORDER_NR_PAGES_HUGE)) {
		unsigned long dpfn = page_to_pfn(dst), spfn = page_to_pfn(src);
		for (unsigned int i = 0; i < pages_per_huge_page; i++) {
			cond_resched();
			copy_page(page_address(pfn_to_page(dpfn + i)), page_address(pfn_to_page(spfn + i)));
		}
		return;
	}
	struct copy_subpage_arg arg = { dst, src };
	process_huge_page(addr_hint, pages_per_huge_page, copy_subpage, &arg);
}

long copy_huge_page_from_user(struct page *dst_page, user_ptr<const void> usr_src,
			      unsigned int pages_per_huge_page, bool allow_pagefault)
{
	unsigned long src = usr_src.addr();
	long ret_val = (long)pages_per_huge_page * (long)PAGE_SIZE;
	unsigned long dpfn = page_to_pfn(dst_page);
	for (unsigned int i = 0; i < pages_per_huge_page; i++) {
		void *page_kaddr = page_address(pfn_to_page(dpfn + i));
		/* Without faults allowed a missing source page ends the copy instead of sleeping. */
		if (!allow_pagefault)
			pagefault_disable();
		unsigned long rc = copy_from_user(page_kaddr, user_ptr<const void>(src + (unsigned long)i * PAGE_SIZE),
						  PAGE_SIZE);
		if (!allow_pagefault)
			pagefault_enable();
		ret_val -= (long)(PAGE_SIZE - rc);
		if (rc)
			break;
		cond_resched();
	}
	return ret_val;
}
