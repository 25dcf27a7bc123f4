/*
 * The page allocator's static switches: the NUMA-statistics switch stops and resumes the
 * counting on the allocation path (its sites are patched, not re-read), and "page_poison=1"
 * given on the command line reaches the free path before the first page is freed.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <quarn/cpumask.h>
#include <asm/irqflags.h>

/* A NUMA count of the populated zones: their totals and every online CPU's differential. */
static unsigned long numa_count(enum numa_stat_item item)
{
	struct zone *zone;
	unsigned long n = 0;
	unsigned int cpu;
	for_each_populated_zone(zone) {
		n += (unsigned long)atomic_long_read(&zone->vm_numa_stat[item]);
		for_each_online_cpu(cpu)
			n += per_cpu_ptr(zone->pageset, cpu)->vm_numa_stat_diff[item];
	}
	return n;
}

/* One order-0 allocation with interrupts off: the NUMA counts it adds. */
struct numa_delta {
	unsigned long hit, local, other;
};
static struct numa_delta count_one_allocation(struct page **pagep)
{
	unsigned long flags;
	local_irq_save(flags);
	unsigned long hit = numa_count(NUMA_HIT);
	unsigned long local = numa_count(NUMA_LOCAL);
	unsigned long other = numa_count(NUMA_OTHER);
	*pagep = alloc_pages(GFP_ATOMIC, 0);
	struct numa_delta d = { numa_count(NUMA_HIT) - hit, numa_count(NUMA_LOCAL) - local,
				numa_count(NUMA_OTHER) - other };
	local_irq_restore(flags);
	return d;
}

static void numa_switch_counts_stops_and_resumes(struct ktest *t)
{
	struct page *page;
	KASSERT_EQ(t, sysctl_vm_numa_stat, 1);

	struct numa_delta on = count_one_allocation(&page);
	KASSERT_TRUE(t, page != nullptr);
	__free_pages(page, 0);
	KEXPECT_EQ(t, on.hit, 1UL);
	KEXPECT_EQ(t, on.local, 1UL);
	KEXPECT_EQ(t, on.other, 0UL);

	/* Off: the counters are cleared and stay 0 while pages are allocated. */
	KASSERT_EQ(t, sysctl_vm_numa_stat_set(0), 0);
	KEXPECT_EQ(t, numa_count(NUMA_HIT), 0UL);
	struct numa_delta off = count_one_allocation(&page);
	if (page)
		__free_pages(page, 0);
	KEXPECT_EQ(t, numa_count(NUMA_HIT), 0UL);
	KEXPECT_EQ(t, off.hit + off.local + off.other, 0UL);

	KASSERT_EQ(t, sysctl_vm_numa_stat_set(1), 0);
	struct numa_delta again = count_one_allocation(&page);
	if (page)
		__free_pages(page, 0);
	KEXPECT_EQ(t, again.hit, 1UL);
	KEXPECT_EQ(t, again.local, 1UL);
	KEXPECT_EQ(t, sysctl_vm_numa_stat_set(2), -EINVAL);
}

KTEST_SUITE(page_numa_stat, KTEST_CASE(numa_switch_counts_stops_and_resumes));

/*
 * Booted with "page_poison=1 init_on_alloc=0": a freed page is overwritten with the poison
 * (zero) on its way back, and nothing clears it on allocation. The page freed last comes back
 * first from this CPU's list, so without poisoning it would still hold the old bytes.
 */
static void freed_pages_come_back_poisoned(struct ktest *t)
{
	KASSERT_TRUE(t, page_poisoning_enabled());
	KASSERT_FALSE(t, want_init_on_alloc(GFP_KERNEL));
	unsigned long flags;
	local_irq_save(flags);
	struct page *page = alloc_pages(GFP_ATOMIC, 0);
	if (page) {
		memset(page_address(page), 0xa5, PAGE_SIZE);
		__free_pages(page, 0);
		page = alloc_pages(GFP_ATOMIC, 0);
	}
	local_irq_restore(flags);
	KASSERT_TRUE(t, page != nullptr);
	KEXPECT_TRUE(t, !memchr_inv(page_address(page), 0, PAGE_SIZE));
	__free_pages(page, 0);
}

KTEST_SUITE(page_poison, KTEST_CASE(freed_pages_come_back_poisoned));
