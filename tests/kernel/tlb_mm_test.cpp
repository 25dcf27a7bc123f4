/*
 * Address-space TLB flushing across CPUs: test-made address spaces (copies of the kernel's
 * top-level table with one private page mapped low) are loaded by work on several CPUs; a
 * changed mapping flushed for the space is seen fresh everywhere it is loaded, lazy CPUs and
 * CPUs that left are not interrupted and catch up when they come back, reclaim's batched
 * flush reaches the space's CPUs, and identifier slots are reused round robin.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/smp.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <quarn/list.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/jiffies.h>
#include <quarn/err.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>

/* A low address, outside anything the kernel maps. */
static constexpr unsigned long TEST_VA = 0x10000000000UL;
static constexpr unsigned int NR_DATA = 3;

struct test_mm {
	struct mm_struct *mm;
	unsigned long pud, pmd, pte; /* the private tables of TEST_VA */
	unsigned long data[NR_DATA]; /* pages to point TEST_VA at, each holding val(tm, index) */
};

/* What data page i of a space holds: unique across spaces, so no space reads another's page. */
static u64 val(const struct test_mm *tm, unsigned int i)
{
	return (tm->mm->context.ctx_id << 8) | (0xd0 + i);
}

static constexpr unsigned int KERNEL_HALF = PTRS_PER_PGD / 2;

/* Entry bits of the private page: not global, or a CR3 reload could not drop it. */
static pte_t data_pte(unsigned long page)
{
	return pfn_pte(__pa(page) >> PAGE_SHIFT, __pgprot(pgprot_val(PAGE_KERNEL) & ~_PAGE_GLOBAL));
}

static void test_mm_destroy(struct test_mm *tm)
{
	if (tm->mm) {
		if (tm->mm->pgd) {
			struct page *pg = virt_to_page(tm->mm->pgd);
			{
				spin_guard g(&pgd_lock);
				list_del(&pg->lru);
			}
			free_page((unsigned long)tm->mm->pgd);
		}
		kfree(tm->mm);
	}
	const unsigned long tables[] = { tm->pud, tm->pmd, tm->pte };
	for (unsigned long p : tables)
		if (p)
			free_page(p);
	for (unsigned long p : tm->data)
		if (p)
			free_page(p);
	memset(tm, 0, sizeof(*tm));
}

/* An address space as process creation makes one: the kernel half shared, plus TEST_VA. */
static bool test_mm_create(struct test_mm *tm)
{
	memset(tm, 0, sizeof(*tm));
	tm->mm = (struct mm_struct *)kzalloc(sizeof(*tm->mm), GFP_KERNEL);
	if (!tm->mm)
		return false;
	tm->mm->pgd = (pgd_t *)get_zeroed_page(GFP_KERNEL);
	tm->pud = get_zeroed_page(GFP_KERNEL);
	tm->pmd = get_zeroed_page(GFP_KERNEL);
	tm->pte = get_zeroed_page(GFP_KERNEL);
	bool ok = tm->mm->pgd && tm->pud && tm->pmd && tm->pte;
	for (unsigned int i = 0; i < NR_DATA; i++) {
		tm->data[i] = get_zeroed_page(GFP_KERNEL);
		if (!tm->data[i])
			ok = false;
	}
	if (!ok) {
		if (tm->mm->pgd) {
			free_page((unsigned long)tm->mm->pgd);
			tm->mm->pgd = nullptr;
		}
		test_mm_destroy(tm);
		return false;
	}

	struct mm_struct *mm = tm->mm;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	(void)init_new_context(nullptr, mm);
	for (unsigned int i = 0; i < NR_DATA; i++)
		*(volatile u64 *)tm->data[i] = val(tm, i);
	{
		spin_guard g(&pgd_lock);
		memcpy(mm->pgd + KERNEL_HALF, kernel_pgd() + KERNEL_HALF,
		       (PTRS_PER_PGD - KERNEL_HALF) * sizeof(pgd_t));
		list_add(&virt_to_page(mm->pgd)->lru, &pgd_list);
	}
	set_pgd(mm->pgd + pgd_index(TEST_VA), __pgd(__pa(tm->pud) | _KERNPG_TABLE));
	set_pud((pud_t *)tm->pud + pud_index(TEST_VA), __pud(__pa(tm->pmd) | _KERNPG_TABLE));
	set_pmd((pmd_t *)tm->pmd + pmd_index(TEST_VA), __pmd(__pa(tm->pte) | _KERNPG_TABLE));
	set_pte((pte_t *)tm->pte + pte_index(TEST_VA), data_pte(tm->data[0]));
	return true;
}

/* Point TEST_VA at data page i (no flush). */
static void test_mm_remap(struct test_mm *tm, unsigned int i)
{
	set_pte((pte_t *)tm->pte + pte_index(TEST_VA), data_pte(tm->data[i]));
}

/* --- work run on a chosen CPU ---------------------------------------------------------------- */

enum class op { load, unload, lazy, read };

struct cpu_op {
	enum op what;
	struct mm_struct *mm;
	u64 value; /* read: what TEST_VA held */
};

static int do_cpu_op(void *arg)
{
	struct cpu_op *o = (struct cpu_op *)arg;
	switch (o->what) {
	case op::load:
		switch_mm(nullptr, o->mm, nullptr);
		break;
	case op::unload:
		switch_mm(nullptr, &init_mm, nullptr);
		break;
	case op::lazy:
		enter_lazy_tlb(o->mm, nullptr);
		break;
	case op::read:
		if (this_cpu_read(cpu_tlbstate.loaded_mm) != o->mm)
			return -EINVAL;
		o->value = READ_ONCE(*(volatile u64 *)TEST_VA);
		break;
	}
	return 0;
}

static int on_cpu(unsigned int cpu, enum op what, struct mm_struct *mm)
{
	struct cpu_op o = { what, mm, 0 };
	return smp_call_on_cpu(cpu, do_cpu_op, &o, false);
}

/* What TEST_VA reads on cpu, which must have mm loaded; ~0 when it has not. */
static u64 read_on(unsigned int cpu, struct mm_struct *mm)
{
	struct cpu_op o = { op::read, mm, ~0ULL };
	if (smp_call_on_cpu(cpu, do_cpu_op, &o, false))
		return ~0ULL;
	return o.value;
}

static u64 caught_up_gen(unsigned int cpu)
{
	const struct tlb_state *ts = &per_cpu(cpu_tlbstate, cpu);
	return READ_ONCE(ts->ctxs[READ_ONCE(ts->loaded_mm_asid)].tlb_gen);
}

static u64 mm_gen(struct mm_struct *mm)
{
	return (u64)atomic64_read(&mm->context.tlb_gen);
}

/*
 * A thread that keeps reading TEST_VA in a tight loop on one CPU, so that its TLB entry stays
 * hot: only a real flush on that CPU makes it see a new page.
 */
struct spinner {
	struct mm_struct *mm;
	struct task_struct *task;
	u64 seen;
	atomic_t iters;
};

static int spinner_fn(void *arg)
{
	struct spinner *sp = (struct spinner *)arg;
	switch_mm(nullptr, sp->mm, nullptr);
	while (!kthread_should_stop()) {
		WRITE_ONCE(sp->seen, READ_ONCE(*(volatile u64 *)TEST_VA));
		atomic_inc(&sp->iters);
		cpu_relax();
	}
	return 0;
}

static bool spinner_start(struct spinner *sp, struct mm_struct *mm, unsigned int cpu)
{
	sp->mm = mm;
	sp->seen = ~0ULL;
	atomic_set(&sp->iters, 0);
	sp->task = kthread_create_on_cpu(spinner_fn, sp, cpu, "tlbspin/%u");
	if (IS_ERR(sp->task))
		return false;
	wake_up_process(sp->task);
	return true;
}

/* What the spinner reads once it has gone round many more times; ~0 if it stalls. */
static u64 spinner_value(struct spinner *sp)
{
	int start = atomic_read(&sp->iters);
	unsigned long deadline = jiffies + 10 * HZ;
	while (atomic_read(&sp->iters) - start < 10000) {
		if (time_after(jiffies, deadline))
			return ~0ULL;
		cond_resched();
		cpu_relax();
	}
	return READ_ONCE(sp->seen);
}

static void spinner_stop(struct spinner *sp)
{
	(void)kthread_stop(sp->task);
}

/* Every CPU back on init_mm, then the space can go. */
static void release(struct test_mm *tm, unsigned int ncpus)
{
	for (unsigned int cpu = 0; cpu < ncpus; cpu++)
		(void)on_cpu(cpu, op::unload, nullptr);
	test_mm_destroy(tm);
}

/* --- cases ----------------------------------------------------------------------------------- */

/*
 * A mapping change flushed for the space is seen fresh on every CPU that has it loaded (the
 * requester included); each of them reaches the space's generation.
 */
static void tlb_mm_range_flush_reaches_loaded_cpus(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 4U);
	struct test_mm tm;
	KASSERT_TRUE(t, test_mm_create(&tm));
	struct mm_struct *mm = tm.mm;

	for (unsigned int cpu = 0; cpu < 3; cpu++) {
		KEXPECT_EQ(t, on_cpu(cpu, op::load, mm), 0);
		KEXPECT_EQ(t, read_on(cpu, mm), val(&tm, 0)); /* fills each TLB with the old entry */
		KEXPECT_TRUE(t, cpumask_test_cpu(cpu, mm_cpumask(mm)));
	}
	KEXPECT_FALSE(t, cpumask_test_cpu(3, mm_cpumask(mm)));
	struct spinner sp;
	if (!KEXPECT_TRUE(t, spinner_start(&sp, mm, 3))) {
		release(&tm, 4);
		return;
	}
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 0));
	KEXPECT_TRUE(t, cpumask_test_cpu(3, mm_cpumask(mm)));

	/* One page: the single-address path. */
	test_mm_remap(&tm, 1);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, false);
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 1));
	for (unsigned int cpu = 0; cpu < 3; cpu++) {
		KEXPECT_EQ(t, read_on(cpu, mm), val(&tm, 1));
		KEXPECT_EQ(t, caught_up_gen(cpu), mm_gen(mm));
	}

	/* Beyond the ceiling: a full flush. */
	test_mm_remap(&tm, 2);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + (tlb_single_page_flush_ceiling + 1) * PAGE_SIZE,
			   PAGE_SHIFT, false);
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 2));
	for (unsigned int cpu = 0; cpu < 3; cpu++)
		KEXPECT_EQ(t, read_on(cpu, mm), val(&tm, 2));
	spinner_stop(&sp);

	release(&tm, 4);
}

/*
 * A request that is not the next step for a CPU (another request's change is still
 * outstanding) must flush everything there, not just its own range.
 */
static void tlb_mm_skipped_generation_flushes_all(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	struct test_mm tm;
	KASSERT_TRUE(t, test_mm_create(&tm));
	struct mm_struct *mm = tm.mm;

	struct spinner sp;
	if (!KEXPECT_TRUE(t, spinner_start(&sp, mm, 1))) {
		test_mm_destroy(&tm);
		return;
	}
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 0));

	/* A racing request whose cross-CPU call has not arrived yet: its generation is taken. */
	test_mm_remap(&tm, 1);
	(void)inc_mm_tlb_gen(mm);
	/* Our request names another page; CPU 1 is two generations behind and must flush all. */
	flush_tlb_mm_range(mm, TEST_VA + 8 * PAGE_SIZE, TEST_VA + 9 * PAGE_SIZE, PAGE_SHIFT, false);
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 1));
	KEXPECT_EQ(t, caught_up_gen(1), mm_gen(mm));
	spinner_stop(&sp);

	release(&tm, 2);
}

/*
 * A lazy CPU and a CPU that went back to init_mm get no request; the lazy one still holds the
 * space at its old generation. Both catch up when they switch back, and read the new page.
 */
static void tlb_mm_lazy_and_departed_cpus_catch_up(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 4U);
	struct test_mm tm;
	KASSERT_TRUE(t, test_mm_create(&tm));
	struct mm_struct *mm = tm.mm;

	for (unsigned int cpu = 1; cpu <= 3; cpu++) {
		KEXPECT_EQ(t, on_cpu(cpu, op::load, mm), 0);
		KEXPECT_EQ(t, read_on(cpu, mm), val(&tm, 0));
	}
	KEXPECT_EQ(t, on_cpu(2, op::lazy, mm), 0);
	KEXPECT_TRUE(t, per_cpu(cpu_tlbstate, 2).is_lazy);
	KEXPECT_EQ(t, on_cpu(3, op::unload, nullptr), 0);
	KEXPECT_FALSE(t, cpumask_test_cpu(3, mm_cpumask(mm)));
	KEXPECT_TRUE(t, cpumask_test_cpu(2, mm_cpumask(mm))); /* lazy CPUs stay in the mask */
	u64 old_gen = caught_up_gen(2);

	test_mm_remap(&tm, 1);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, false);

	KEXPECT_EQ(t, read_on(1, mm), val(&tm, 1));
	/* Not interrupted: still lazy on the space, generation unchanged. */
	KEXPECT_TRUE(t, per_cpu(cpu_tlbstate, 2).is_lazy);
	KEXPECT_EQ(t, (unsigned long)per_cpu(cpu_tlbstate, 2).loaded_mm, (unsigned long)mm);
	KEXPECT_EQ(t, caught_up_gen(2), old_gen);
	KEXPECT_LT(t, old_gen, mm_gen(mm));
	KEXPECT_EQ(t, (unsigned long)per_cpu(cpu_tlbstate, 3).loaded_mm, (unsigned long)&init_mm);

	/* Back to the space: the stale generation is noticed and the TLB flushed. */
	for (unsigned int cpu = 2; cpu <= 3; cpu++) {
		KEXPECT_EQ(t, on_cpu(cpu, op::load, mm), 0);
		KEXPECT_FALSE(t, per_cpu(cpu_tlbstate, cpu).is_lazy);
		KEXPECT_EQ(t, caught_up_gen(cpu), mm_gen(mm));
		KEXPECT_EQ(t, read_on(cpu, mm), val(&tm, 1));
	}

	release(&tm, 4);
}

/*
 * Reclaim's batch: adding the space moves its generation, so the batch's flush-everything
 * reaches the CPU that has it loaded (an unchanged generation would make that flush a no-op);
 * the batch is empty afterwards.
 */
static void tlb_mm_batch_flush_reaches_loaded_cpu(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	struct test_mm tm;
	KASSERT_TRUE(t, test_mm_create(&tm));
	struct mm_struct *mm = tm.mm;
	struct spinner sp;
	if (!KEXPECT_TRUE(t, spinner_start(&sp, mm, 1))) {
		test_mm_destroy(&tm);
		return;
	}
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 0));

	static struct arch_tlbflush_unmap_batch batch;
	cpumask_clear(&batch.cpumask);
	test_mm_remap(&tm, 1);
	arch_tlbbatch_add_mm(&batch, mm);
	KEXPECT_TRUE(t, cpumask_test_cpu(1, &batch.cpumask));
	arch_tlbbatch_flush(&batch);
	KEXPECT_EQ(t, spinner_value(&sp), val(&tm, 1));
	KEXPECT_EQ(t, caught_up_gen(1), mm_gen(mm));
	KEXPECT_TRUE(t, cpumask_empty(&batch.cpumask));
	spinner_stop(&sp);

	release(&tm, 2);
}

/* A request that freed page tables interrupts lazy CPUs too: they drop the space for init_mm. */
static void tlb_mm_freed_tables_reach_lazy_cpus(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 3U);
	struct test_mm tm;
	KASSERT_TRUE(t, test_mm_create(&tm));
	struct mm_struct *mm = tm.mm;

	KEXPECT_EQ(t, on_cpu(2, op::load, mm), 0);
	KEXPECT_EQ(t, on_cpu(2, op::lazy, mm), 0);
	flush_tlb_mm_range(mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, true);

	const struct tlb_state *ts = &per_cpu(cpu_tlbstate, 2);
	KEXPECT_EQ(t, (unsigned long)READ_ONCE(ts->loaded_mm), (unsigned long)&init_mm);
	KEXPECT_FALSE(t, READ_ONCE(ts->is_lazy));
	KEXPECT_FALSE(t, cpumask_test_cpu(2, mm_cpumask(mm)));

	/* Entering lazy mode on init_mm is no lazy mode at all. */
	KEXPECT_EQ(t, on_cpu(2, op::lazy, &init_mm), 0);
	KEXPECT_FALSE(t, READ_ONCE(ts->is_lazy));

	release(&tm, 3);
}

/*
 * Identifier slots on one CPU: with PCIDs, seven spaces in turn take slots 1..5, 0, and the
 * seventh evicts slot 0's owner; a revisit whose generation did not move keeps its slot.
 * Without PCIDs every space runs in slot 0.
 */
static void tlb_mm_asid_round_robin(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	constexpr unsigned int N = TLB_NR_DYN_ASIDS + 1;
	struct test_mm tms[N];
	unsigned int made = 0;
	for (; made < N; made++)
		if (!test_mm_create(&tms[made]))
			break;
	KASSERT_EQ(t, made, N);

	const struct tlb_state *ts = &per_cpu(cpu_tlbstate, 1);
	bool pcid = boot_cpu_has(X86_FEATURE_PCID);
	u16 slot[N];
	for (unsigned int i = 0; i < N; i++) {
		KEXPECT_EQ(t, on_cpu(1, op::load, tms[i].mm), 0);
		slot[i] = READ_ONCE(ts->loaded_mm_asid);
		KEXPECT_EQ(t, ts->ctxs[slot[i]].ctx_id, tms[i].mm->context.ctx_id);
		KEXPECT_EQ(t, read_on(1, tms[i].mm), val(&tms[i], 0));
	}
	if (pcid) {
		/* All six slots in use: the seventh space reuses one of them. */
		bool seen[TLB_NR_DYN_ASIDS] = {};
		for (unsigned int i = 0; i + 1 < N; i++) {
			KEXPECT_FALSE(t, seen[slot[i]]);
			seen[slot[i]] = true;
		}
		u16 evicted = slot[N - 1];
		unsigned int victim = 0;
		for (unsigned int i = 0; i + 1 < N; i++)
			if (slot[i] == evicted)
				victim = i;
		/* A survivor comes back to its own slot. */
		unsigned int keeper = (victim + 1) % (N - 1);
		KEXPECT_EQ(t, on_cpu(1, op::load, tms[keeper].mm), 0);
		KEXPECT_EQ(t, READ_ONCE(ts->loaded_mm_asid), slot[keeper]);
		/* The keeper's mapping changes while it is not loaded: the revisit must flush. */
		KEXPECT_EQ(t, on_cpu(1, op::load, tms[N - 1].mm), 0);
		test_mm_remap(&tms[keeper], 1);
		flush_tlb_mm_range(tms[keeper].mm, TEST_VA, TEST_VA + PAGE_SIZE, PAGE_SHIFT, false);
		KEXPECT_EQ(t, on_cpu(1, op::load, tms[keeper].mm), 0);
		KEXPECT_EQ(t, READ_ONCE(ts->loaded_mm_asid), slot[keeper]);
		KEXPECT_EQ(t, read_on(1, tms[keeper].mm), val(&tms[keeper], 1));
		/* The evicted space gets a slot again and sees its own page. */
		KEXPECT_EQ(t, on_cpu(1, op::load, tms[victim].mm), 0);
		KEXPECT_EQ(t, read_on(1, tms[victim].mm), val(&tms[victim], 0));
	} else {
		for (unsigned int i = 0; i < N; i++)
			KEXPECT_EQ(t, slot[i], (u16)0);
	}

	(void)on_cpu(1, op::unload, nullptr);
	for (unsigned int i = 0; i < N; i++)
		test_mm_destroy(&tms[i]);
}

KTEST_SUITE(tlb_mm,
	    KTEST_CASE(tlb_mm_range_flush_reaches_loaded_cpus),
	    KTEST_CASE(tlb_mm_skipped_generation_flushes_all),
	    KTEST_CASE(tlb_mm_lazy_and_departed_cpus_catch_up),
	    KTEST_CASE(tlb_mm_freed_tables_reach_lazy_cpus),
	    KTEST_CASE(tlb_mm_batch_flush_reaches_loaded_cpu),
	    KTEST_CASE(tlb_mm_asid_round_robin));
