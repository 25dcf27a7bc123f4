/*
 * The debug configuration's checks fire: list corruption, lock-held assertions, slab poisoning
 * and red zones on by default, page poisoning, bad page states, and undefined behaviour
 * trapping. Only the debug image carries these suites; every report they provoke is counted
 * here and declared by their test registration.
 *
 * Case order matters in debug_checks: a bad page state taints the kernel in a way that
 * switches lock debugging off, so that case runs last.
 */
#include <quarn/ktest.h>

#ifdef CONFIG_DEBUG_KERNEL
#include <quarn/list.h>
#include <quarn/spinlock.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/lockdep.h>
#include <quarn/panic.h>
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/kthread.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/delay.h>
#include <asm/irqflags.h>
#include "text_log.h"

/* --- lists ------------------------------------------------------------------------------------ */

struct list_fixture {
	struct list_head head, a, b, c;
};

/* head <-> a <-> b, with c unlinked. */
static void list_fixture_init(struct list_fixture *f)
{
	INIT_LIST_HEAD(&f->head);
	list_add_tail(&f->a, &f->head);
	list_add_tail(&f->b, &f->head);
	f->c.next = f->c.prev = nullptr;
}

struct list_case {
	const char *name;
	const char *report;
	void (*damage_and_act)(struct list_fixture *f);
	bool links_kept; /* head, a and b still form the original ring afterwards */
};

static void add_after_broken_back_link(struct list_fixture *f)
{
	f->b.prev = &f->head; /* a's successor no longer points back at a */
	list_add(&f->c, &f->a);
	f->b.prev = &f->a;
}
static void add_twice(struct list_fixture *f)
{
	list_add(&f->c, &f->head);
	list_add(&f->c, &f->head); /* c is head's successor: adding it again is refused */
	list_del(&f->c);
}
static void delete_twice(struct list_fixture *f)
{
	list_del(&f->a);
	list_del(&f->a); /* the poisoned links are recognised, not followed */
	list_add(&f->a, &f->head);
}
static void delete_with_stale_neighbour(struct list_fixture *f)
{
	f->head.next = &f->b; /* a's predecessor no longer points at a */
	list_del(&f->a);
	f->head.next = &f->a;
}

static bool list_ring_intact(const struct list_fixture *f)
{
	return f->head.next == &f->a && f->a.next == &f->b && f->b.next == &f->head &&
	       f->head.prev == &f->b && f->b.prev == &f->a && f->a.prev == &f->head;
}

static void list_corruption_is_reported_and_refused(struct ktest *t)
{
	static const list_case cases[] = {
		{ "add after broken back link", "list_add corruption: next->prev", add_after_broken_back_link, true },
		{ "double add", "list_add double add", add_twice, true },
		{ "double delete", "is LIST_POISON1", delete_twice, true },
		{ "delete with stale neighbour", "list_del corruption: prev->next", delete_with_stale_neighbour, true },
	};
	/* Each damaged operation warns once from the list checks. */
	ktest_expect_warnings(t, "lib/list_debug.cpp", ARRAY_SIZE(cases));
	for (const auto &c : cases) {
		struct list_fixture f;
		list_fixture_init(&f);
		int before = text_log_count(c.report);
		c.damage_and_act(&f);
		if (text_log_count(c.report) != before + 1)
			ktest_fail(t, __FILE__, __LINE__, "%s: no single \"%s\" report", c.name, c.report);
		if (c.links_kept && !list_ring_intact(&f))
			ktest_fail(t, __FILE__, __LINE__, "%s: the list was changed", c.name);
	}
	/* Sound use reports nothing. */
	struct list_fixture f;
	list_fixture_init(&f);
	int adds = text_log_count("list_add "), dels = text_log_count("list_del corruption");
	list_del(&f.a);
	list_add_tail(&f.a, &f.head);
	list_move(&f.b, &f.head);
	list_del_init(&f.b);
	KEXPECT_EQ(t, text_log_count("list_add "), adds);
	KEXPECT_EQ(t, text_log_count("list_del corruption"), dels);
}

/* --- lock assertions -------------------------------------------------------------------------- */

static DEFINE_SPINLOCK(dbg_spin);
static DEFINE_RAW_SPINLOCK(dbg_raw);
static DEFINE_MUTEX(dbg_mutex);
static DECLARE_RWSEM(dbg_rwsem);

/* Each helper is one assertion site, so each warns at most once. */
static noinline void needs_spin(void) { lockdep_assert_held(&dbg_spin); }
static noinline void needs_raw(void) { lockdep_assert_held(&dbg_raw); }
static noinline void needs_mutex(void) { lockdep_assert_held(&dbg_mutex); }
static noinline void needs_rwsem(void) { lockdep_assert_held(&dbg_rwsem); }
static noinline void needs_rwsem_write(void) { lockdep_assert_held_write(&dbg_rwsem); }

static int lock_reports(void) { return text_log_count("lock not held"); }

static void lock_assertions_follow_the_lock_state(struct ktest *t)
{
	KASSERT_TRUE(t, debug_locks);
	/* One warning for each lock kind asserted while not held (or not held for writing). */
	ktest_expect_warnings(t, "tests/kernel/debug_checks_test.cpp", 5);
	int before = lock_reports();

	/* Held: silent. */
	spin_lock(&dbg_spin);
	needs_spin();
	spin_unlock(&dbg_spin);
	raw_spin_lock(&dbg_raw);
	needs_raw();
	raw_spin_unlock(&dbg_raw);
	mutex_lock(&dbg_mutex);
	needs_mutex();
	mutex_unlock(&dbg_mutex);
	down_read(&dbg_rwsem);
	needs_rwsem();
	up_read(&dbg_rwsem);
	down_write(&dbg_rwsem);
	needs_rwsem();
	needs_rwsem_write();
	up_write(&dbg_rwsem);
	KEXPECT_EQ(t, lock_reports(), before);

	/* A read lock is not a write lock. */
	down_read(&dbg_rwsem);
	needs_rwsem_write();
	up_read(&dbg_rwsem);
	KEXPECT_EQ(t, text_log_count("lock not held for writing: &dbg_rwsem"), 1);

	/* Not held: one report per site, naming the lock. */
	needs_spin();
	needs_raw();
	needs_mutex();
	needs_rwsem();
	KEXPECT_EQ(t, text_log_count("lock not held: &dbg_spin"), 1);
	KEXPECT_EQ(t, text_log_count("lock not held: &dbg_raw"), 1);
	KEXPECT_EQ(t, text_log_count("lock not held: &dbg_mutex"), 1);
	KEXPECT_EQ(t, text_log_count("lock not held: &dbg_rwsem"), 1);
	/* Once per site. */
	needs_spin();
	KEXPECT_EQ(t, text_log_count("lock not held: &dbg_spin"), 1);
}

/* --- slab debugging --------------------------------------------------------------------------- */

static void slab_debugging_is_on_for_every_cache(struct ktest *t)
{
	const slab_flags_t all = SLAB_SANITY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER;
	/* The poison and red-zone reports each end in a stack dump. */
	ktest_expect_reports(t, "Call Trace", "Call Trace", 2);
	struct kmem_cache *km = kmalloc_slab(64, GFP_KERNEL);
	KASSERT_TRUE(t, km != nullptr);
	KEXPECT_EQ(t, km->flags & all, all);

	struct kmem_cache *s = kmem_cache_create("debug_uaf", 64, 0, 0, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	KEXPECT_EQ(t, s->flags & all, all);

	/* A write after free is found when the object is handed out again. */
	int before = text_log_count("Poison overwritten");
	u8 *obj = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, obj != nullptr);
	kmem_cache_free(s, obj);
	obj[8] = 0x11;
	void *again = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_EQ(t, text_log_count("Poison overwritten"), before + 1);
	if (again)
		kmem_cache_free(s, again);

	/* A write past the end hits the red zone, found on free. */
	before = text_log_count("Right Redzone overwritten");
	obj = (u8 *)kmem_cache_alloc(s, GFP_KERNEL);
	KASSERT_TRUE(t, obj != nullptr);
	obj[64] = 0x22;
	kmem_cache_free(s, obj);
	KEXPECT_EQ(t, text_log_count("Right Redzone overwritten"), before + 1);
	/* The cache stays: the damaged slab keeps objects the checks took out of use. */
}

/* --- pages ------------------------------------------------------------------------------------ */

static void freed_pages_are_poisoned(struct ktest *t)
{
	KASSERT_TRUE(t, page_poisoning_enabled());
	unsigned long flags;

	/* Interrupts off: the page stays on this CPU's free list while it is looked at. */
	local_irq_save(flags);
	struct page *page = alloc_pages(GFP_ATOMIC, 0);
	size_t bad = 0;
	if (page) {
		u8 *p = (u8 *)page_address(page);
		memset(p, 0xa5, PAGE_SIZE);
		__free_pages(page, 0);
		for (size_t i = 0; i < PAGE_SIZE; i++)
			bad += p[i] != 0;
	}
	local_irq_restore(flags);
	KASSERT_TRUE(t, page != nullptr);
	KEXPECT_EQ(t, bad, (size_t)0);
}

/* Last: the report taints the kernel and switches lock debugging off. */
static void bad_page_state_is_reported_and_page_kept(struct ktest *t)
{
	struct page *page = alloc_pages(GFP_KERNEL, 0);
	KASSERT_TRUE(t, page != nullptr);
	ktest_expect_reports(t, "Bad page state", "BUG: Bad page state in process", 1);
	int before = text_log_count("BUG: Bad page state");
	int reasons = text_log_count("nonzero mapcount");

	atomic_set(&page->_mapcount, 0); /* still mapped somewhere, as far as the page says */
	__free_pages(page, 0);
	KEXPECT_EQ(t, text_log_count("BUG: Bad page state"), before + 1);
	KEXPECT_EQ(t, text_log_count("nonzero mapcount"), reasons + 1);
	/* The page never went back to the allocator. */
	KEXPECT_FALSE(t, PageBuddy(page));
	KEXPECT_TRUE(t, test_taint(TAINT_BAD_PAGE));
}

KTEST_SUITE(debug_checks,
	    KTEST_CASE(list_corruption_is_reported_and_refused),
	    KTEST_CASE(lock_assertions_follow_the_lock_state),
	    KTEST_CASE(slab_debugging_is_on_for_every_cache),
	    KTEST_CASE(freed_pages_are_poisoned),
	    KTEST_CASE(bad_page_state_is_reported_and_page_kept));

/* --- undefined behaviour ---------------------------------------------------------------------- */

static volatile int ub_shift = 40;
static volatile int ub_reached, ub_survived;

static int ub_thread(void *)
{
	WRITE_ONCE(ub_reached, 1);
	volatile int v = 1 << ub_shift; /* a shift past the width traps */
	(void)v;
	WRITE_ONCE(ub_survived, 1);
	return 0;
}

static void shift_overflow_traps_with_an_oops(struct ktest *t)
{
	KASSERT_FALSE(t, panic_on_oops);
	ktest_expect_reports(t, "Oops", "invalid opcode: 0000", 1);
	int oopses = text_log_count("invalid opcode: 0000");
	struct task_struct *p = kthread_create(ub_thread, nullptr, "ubsan_trap");
	KASSERT_FALSE(t, IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	while (!READ_ONCE(p->exit_state))
		msleep(10);
	KEXPECT_TRUE(t, READ_ONCE(ub_reached));
	KEXPECT_FALSE(t, READ_ONCE(ub_survived));
	KEXPECT_EQ(t, p->exit_code, 11);
	KEXPECT_EQ(t, text_log_count("invalid opcode: 0000"), oopses + 1);
	put_task_struct(p);
}

KTEST_SUITE(ubsan_trap, KTEST_CASE(shift_overflow_traps_with_an_oops));

#endif /* CONFIG_DEBUG_KERNEL */
