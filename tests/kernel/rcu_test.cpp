/*
 * Read-copy update: the segmented callback lists, idle/interrupt tracking, grace periods that
 * wait for readers (normal and expedited), callbacks and barriers, sleepable RCU domains and
 * tasks RCU; plus a throwaway thread that holds up a grace period for the stall report.
 */
#include <quarn/ktest.h>
#include <quarn/kernel.h>
#include <quarn/rcupdate.h>
#include <quarn/srcu.h>
#include <quarn/rcu_segcblist.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/completion.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/bottom_half.h>
#include <asm/irqflags.h>
#include "../../kernel/rcu/tree.h"

namespace {

/* --- segmented callback lists ----------------------------------------------------------------- */

struct callback_head cbs[8];

long seg_len(struct rcu_segcblist *l, int seg)
{
	long n = 0;
	struct callback_head **from = seg == 0 ? &l->head : l->tails[seg - 1];
	for (struct callback_head *p = *from; p && &p->next != l->tails[seg]; p = p->next)
		n++;
	if (!rcu_segcblist_segempty(l, seg))
		n++;
	return n;
}

void segcb_enqueue_and_entrain(struct ktest *t)
{
	struct rcu_segcblist l;
	rcu_segcblist_init(&l);

	KEXPECT_FALSE(t, rcu_segcblist_entrain(&l, &cbs[0], false)); /* empty: nothing queued */
	KEXPECT_EQ(t, rcu_segcblist_n_cbs(&l), 0);

	rcu_segcblist_enqueue(&l, &cbs[0], false);
	KEXPECT_TRUE(t, l.head == &cbs[0]);
	KEXPECT_TRUE(t, l.tails[0] == &l.head && l.tails[1] == &l.head && l.tails[2] == &l.head);
	KEXPECT_TRUE(t, l.tails[3] == &cbs[0].next);
	KEXPECT_TRUE(t, rcu_segcblist_pend_cbs(&l));
	KEXPECT_FALSE(t, rcu_segcblist_ready_cbs(&l));

	/* Promote it to done, then entrain: the barrier joins segment 0 behind it. */
	KEXPECT_TRUE(t, rcu_segcblist_accelerate(&l, 8));
	rcu_segcblist_advance(&l, 8);
	KEXPECT_TRUE(t, rcu_segcblist_ready_cbs(&l));
	KEXPECT_FALSE(t, rcu_segcblist_pend_cbs(&l));
	KEXPECT_TRUE(t, rcu_segcblist_entrain(&l, &cbs[1], false));
	KEXPECT_EQ(t, seg_len(&l, 0), 2);
	KEXPECT_TRUE(t, cbs[0].next == &cbs[1]);
	KEXPECT_TRUE(t, l.tails[3] == &cbs[1].next);
	KEXPECT_EQ(t, rcu_segcblist_n_cbs(&l), 2);
}

void segcb_accelerate_advance(struct ktest *t)
{
	struct rcu_segcblist l;
	rcu_segcblist_init(&l);

	rcu_segcblist_enqueue(&l, &cbs[0], false);
	rcu_segcblist_enqueue(&l, &cbs[1], false);
	/* Segments 1 and 2 empty: segment 3 takes the number, as segment 1. */
	KEXPECT_TRUE(t, rcu_segcblist_accelerate(&l, 8));
	KEXPECT_EQ(t, seg_len(&l, 1), 2);
	KEXPECT_EQ(t, l.gp_seq[1], 8UL);
	rcu_segcblist_enqueue(&l, &cbs[2], false);
	KEXPECT_TRUE(t, rcu_segcblist_accelerate(&l, 12));
	KEXPECT_EQ(t, seg_len(&l, 2), 1);
	KEXPECT_EQ(t, l.gp_seq[2], 12UL);
	/* Segment 2 waits for an earlier number than the new callback needs: nothing to merge. */
	rcu_segcblist_enqueue(&l, &cbs[3], false);
	KEXPECT_FALSE(t, rcu_segcblist_accelerate(&l, 16));
	KEXPECT_EQ(t, seg_len(&l, 3), 1);

	rcu_segcblist_advance(&l, 4); /* before gp_seq[1]: no change */
	KEXPECT_FALSE(t, rcu_segcblist_ready_cbs(&l));
	rcu_segcblist_advance(&l, 12); /* both numbered segments complete, segment 3 stays */
	KEXPECT_EQ(t, seg_len(&l, 0), 3);
	KEXPECT_TRUE(t, l.tails[1] == l.tails[0] && l.tails[2] == l.tails[0]);
	KEXPECT_EQ(t, seg_len(&l, 3), 1);

	struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);
	rcu_segcblist_extract_done_cbs(&l, &done);
	KEXPECT_TRUE(t, rcu_cblist_dequeue(&done) == &cbs[0]);
	KEXPECT_TRUE(t, rcu_cblist_dequeue(&done) == &cbs[1]);
	KEXPECT_TRUE(t, rcu_cblist_dequeue(&done) == &cbs[2]);
	KEXPECT_TRUE(t, rcu_cblist_dequeue(&done) == nullptr);
	KEXPECT_TRUE(t, l.head == &cbs[3]);
	KEXPECT_TRUE(t, l.tails[0] == &l.head);
}

void segcb_wrapping_numbers(struct ktest *t)
{
	/* Numbers on both sides of the wrap compare by distance, not by value. */
	struct rcu_segcblist l;
	rcu_segcblist_init(&l);
	unsigned long before = ULONG_MAX - 3; /* state 0 counter just before the wrap */
	rcu_segcblist_enqueue(&l, &cbs[0], false);
	KEXPECT_TRUE(t, rcu_segcblist_accelerate(&l, before));
	rcu_segcblist_enqueue(&l, &cbs[1], false);
	KEXPECT_TRUE(t, rcu_segcblist_accelerate(&l, before + 8)); /* wraps to 4 */
	KEXPECT_EQ(t, l.gp_seq[2], 4UL);
	rcu_segcblist_advance(&l, before + 4); /* wraps to 0: only the first is done */
	KEXPECT_EQ(t, seg_len(&l, 0), 1);
	rcu_segcblist_advance(&l, 4);
	KEXPECT_EQ(t, seg_len(&l, 0), 2);
}

void segcb_extract_only_done_and_merge(struct ktest *t)
{
	struct rcu_segcblist a, b;
	rcu_segcblist_init(&a);
	rcu_segcblist_init(&b);

	/* A list holding only done callbacks: extraction leaves every tail at head. */
	rcu_segcblist_enqueue(&a, &cbs[0], false);
	(void)rcu_segcblist_accelerate(&a, 4);
	rcu_segcblist_advance(&a, 4);
	struct rcu_cblist done = RCU_CBLIST_INITIALIZER(done);
	rcu_segcblist_extract_done_cbs(&a, &done);
	for (int i = 0; i < 4; i++)
		KEXPECT_TRUE(t, a.tails[i] == &a.head);
	rcu_segcblist_insert_done_cbs(&a, &done); /* and back again */
	KEXPECT_TRUE(t, rcu_segcblist_ready_cbs(&a));

	/* The source's done callbacks go in front of the destination's; pending ones at the end. */
	rcu_segcblist_enqueue(&b, &cbs[1], true);
	(void)rcu_segcblist_accelerate(&b, 4);
	rcu_segcblist_advance(&b, 4);
	rcu_segcblist_enqueue(&b, &cbs[2], false);
	rcu_segcblist_enqueue(&a, &cbs[3], false);
	rcu_segcblist_merge(&a, &b);
	KEXPECT_EQ(t, rcu_segcblist_n_cbs(&a), 4);
	KEXPECT_EQ(t, rcu_segcblist_n_lazy_cbs(&a), 1);
	KEXPECT_TRUE(t, a.head == &cbs[1] && cbs[1].next == &cbs[0]);
	KEXPECT_EQ(t, seg_len(&a, 0), 2);
	KEXPECT_TRUE(t, cbs[0].next == &cbs[3] && cbs[3].next == &cbs[2]);
	KEXPECT_TRUE(t, rcu_segcblist_empty(&b) && rcu_segcblist_n_cbs(&b) == 0 && b.enabled);
}

void cblist_flush_enqueue(struct ktest *t)
{
	struct rcu_cblist src = RCU_CBLIST_INITIALIZER(src), dst = RCU_CBLIST_INITIALIZER(dst);
	rcu_cblist_enqueue(&src, &cbs[0]);
	rcu_cblist_enqueue(&src, &cbs[1]);
	src.len_lazy = 1;
	rcu_cblist_flush_enqueue(&dst, &src, &cbs[2]);
	KEXPECT_EQ(t, dst.len, 2);
	KEXPECT_EQ(t, dst.len_lazy, 1);
	KEXPECT_TRUE(t, dst.head == &cbs[0] && dst.tail == &cbs[1].next);
	KEXPECT_EQ(t, src.len, 1);
	KEXPECT_EQ(t, src.len_lazy, 0);
	KEXPECT_TRUE(t, src.head == &cbs[2] && cbs[2].next == nullptr);
}

KTEST_SUITE(rcu_segcblist, KTEST_CASE(segcb_enqueue_and_entrain), KTEST_CASE(segcb_accelerate_advance),
	    KTEST_CASE(segcb_wrapping_numbers), KTEST_CASE(segcb_extract_only_done_and_merge),
	    KTEST_CASE(cblist_flush_enqueue));

/* --- idle, interrupt and NMI tracking --------------------------------------------------------- */

void dynticks_idle_irq_nmi_nesting(struct ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	int c0 = atomic_read(&rdp->dynticks);
	long nmi0 = rdp->dynticks_nmi_nesting;

	/* Not idle: an interrupt moves the nesting by 2 and leaves the counter alone. */
	rcu_irq_enter();
	int c_irq = atomic_read(&rdp->dynticks);
	long nmi_irq = rdp->dynticks_nmi_nesting;
	rcu_irq_exit();

	rcu_idle_enter();
	bool watching_idle = rcu_is_watching();
	int c_idle = atomic_read(&rdp->dynticks);
	long nmi_idle = rdp->dynticks_nmi_nesting;
	rcu_irq_enter(); /* an interrupt taken in idle */
	bool watching_irq = rcu_is_watching();
	long nmi_in_irq = rdp->dynticks_nmi_nesting;
	int c_in_irq = atomic_read(&rdp->dynticks);
	rcu_nmi_enter(); /* an NMI nested inside it */
	long nmi_in_nmi = rdp->dynticks_nmi_nesting;
	int c_in_nmi = atomic_read(&rdp->dynticks);
	rcu_nmi_exit();
	rcu_irq_exit();
	long nmi_back = rdp->dynticks_nmi_nesting;
	int c_back = atomic_read(&rdp->dynticks);
	bool watching_back = rcu_is_watching();
	bool special_idle = rcu_eqs_special_set(smp_processor_id());
	rcu_idle_exit();
	int c_exit = atomic_read(&rdp->dynticks);
	bool special_running = rcu_eqs_special_set(smp_processor_id());
	local_irq_restore(flags);

	KEXPECT_EQ(t, c_irq, c0);
	KEXPECT_EQ(t, nmi_irq, nmi0 + 2);
	KEXPECT_FALSE(t, watching_idle);
	KEXPECT_EQ(t, nmi_idle, 0);
	KEXPECT_EQ(t, c_idle, c0 + 2);
	KEXPECT_TRUE(t, watching_irq);
	KEXPECT_EQ(t, nmi_in_irq, 1);
	KEXPECT_EQ(t, c_in_irq, c0 + 4);
	KEXPECT_EQ(t, nmi_in_nmi, 3);
	KEXPECT_EQ(t, c_in_nmi, c0 + 4);
	KEXPECT_EQ(t, nmi_back, 0);
	KEXPECT_EQ(t, c_back, c0 + 6);
	KEXPECT_FALSE(t, watching_back);
	/* The special request is set on an idle CPU and served (bit 0 cleared) by the exit. */
	KEXPECT_TRUE(t, special_idle);
	KEXPECT_EQ(t, c_exit, c0 + 8);
	KEXPECT_FALSE(t, special_running);
	KEXPECT_EQ(t, rdp->dynticks_nmi_nesting, nmi0);
}

void momentary_idle_satisfies_later_scan(struct ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	int snap = rcu_dynticks_snap(rdp);
	bool before = rcu_dynticks_in_eqs_since(rdp, snap);
	rcu_momentary_dyntick_idle();
	bool after = rcu_dynticks_in_eqs_since(rdp, snap);
	local_irq_restore(flags);
	KEXPECT_FALSE(t, rcu_dynticks_in_eqs(snap));
	KEXPECT_FALSE(t, before);
	KEXPECT_TRUE(t, after);
}

/* --- grace periods and callbacks -------------------------------------------------------------- */

struct cb_counter {
	struct rcu_head head;
	atomic_t *count;
};

void count_cb(struct rcu_head *h)
{
	struct cb_counter *c = container_of(h, struct cb_counter, head);
	atomic_inc(c->count);
}

void geometry_for_small_machines(struct ktest *t)
{
	/* Up to 16 CPUs: one node that is root and leaf; 1-jiffy scans, 25-jiffy enlistment. */
	KEXPECT_EQ(t, rcu_num_lvls, 1);
	KEXPECT_EQ(t, rcu_num_nodes, 1);
	KEXPECT_EQ(t, jiffies_till_first_fqs, 1UL);
	KEXPECT_EQ(t, jiffies_till_next_fqs, 1UL);
	KEXPECT_EQ(t, jiffies_to_sched_qs, 25UL);
	KEXPECT_TRUE(t, rcu_state.gp_kthread != nullptr);
	KEXPECT_STREQ(t, rcu_state.gp_kthread->comm, "rcu_sched");
	KEXPECT_EQ(t, rcu_get_root()->qsmaskinitnext, (1UL << num_online_cpus()) - 1);
}

/* A callback queued inside a reader never runs before the reader has left. */
void callback_waits_for_reader(struct ktest *t)
{
	atomic_t count = ATOMIC_INIT(0);
	struct cb_counter c = { .head = {}, .count = &count };
	unsigned long g0 = rcu_get_gp_seq();

	rcu_read_lock();
	call_rcu(&c.head, count_cb);
	mdelay(100); /* ticks arrive meanwhile; none of them is a quiescent state */
	int inside = atomic_read(&count);
	rcu_read_unlock();

	unsigned long deadline = jiffies + 5 * HZ;
	while (!atomic_read(&count) && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	KEXPECT_EQ(t, inside, 0);
	KEXPECT_EQ(t, atomic_read(&count), 1);
	KEXPECT_TRUE(t, ULONG_CMP_GE(rcu_get_gp_seq(), g0 + 4)); /* at least one full grace period */
}

void barrier_waits_for_every_callback(struct ktest *t)
{
	constexpr int N = 300;
	atomic_t count = ATOMIC_INIT(0);
	struct cb_counter *c = (struct cb_counter *)kcalloc(N, sizeof(*c), GFP_KERNEL);
	KASSERT_TRUE(t, c != nullptr);
	for (int i = 0; i < N; i++) {
		c[i].count = &count;
		call_rcu(&c[i].head, count_cb);
		if (i % 50 == 0)
			schedule_timeout_uninterruptible(1); /* spread them over several grace periods */
	}
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&count), N);
	kfree(c);
	/* Nothing queued: returns after one completion. */
	rcu_barrier();
}

struct freed_later {
	int payload;
	struct rcu_head rh;
};

void kfree_rcu_is_lazy_and_frees(struct ktest *t)
{
	struct freed_later *p = (struct freed_later *)kmalloc(sizeof(*p), GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	unsigned long flags;
	local_irq_save(flags);
	long lazy0 = rcu_segcblist_n_lazy_cbs(&this_cpu_ptr(&rcu_data)->cblist);
	kfree_rcu(p, rh);
	long lazy1 = rcu_segcblist_n_lazy_cbs(&this_cpu_ptr(&rcu_data)->cblist);
	local_irq_restore(flags);
	KEXPECT_EQ(t, lazy1, lazy0 + 1);
	rcu_barrier();
	KEXPECT_EQ(t, rcu_segcblist_n_lazy_cbs(&this_cpu_ptr(&rcu_data)->cblist), 0);
}

/* Readers spinning on other CPUs (or on this one, before the waiter runs) hold up a wait. */
struct spin_reader {
	struct completion started;
	struct completion finished;
	volatile bool done;
	unsigned int ms;
};

int spin_reader_fn(void *arg)
{
	struct spin_reader *r = (struct spin_reader *)arg;
	rcu_read_lock();
	complete(&r->started);
	for (unsigned int i = 0; i < r->ms; i++)
		udelay(1000);
	r->done = true;
	rcu_read_unlock();
	complete(&r->finished);
	return 0;
}

void check_wait_covers_reader(struct ktest *t, void (*wait)(void))
{
	struct spin_reader r;
	init_completion(&r.started);
	init_completion(&r.finished);
	r.done = false;
	r.ms = 200;
	struct task_struct *k = kthread_create(spin_reader_fn, &r, "rcu_spin_reader");
	KASSERT_FALSE(t, IS_ERR(k));
	if (num_online_cpus() > 1)
		kthread_bind(k, cpumask_next(smp_processor_id(), cpu_online_mask) < nr_cpu_ids
					? cpumask_next(smp_processor_id(), cpu_online_mask)
					: cpumask_first(cpu_online_mask));
	wake_up_process(k);
	wait_for_completion(&r.started);
	wait();
	KEXPECT_TRUE(t, r.done);
	wait_for_completion(&r.finished);
}

void normal_wait(void)
{
	rcu_unexpedite_gp();
	synchronize_rcu();
	rcu_expedite_gp();
}

void synchronize_waits_for_spinning_reader(struct ktest *t)
{
	check_wait_covers_reader(t, normal_wait);
	check_wait_covers_reader(t, synchronize_rcu_expedited);
}

/* Readers never see an object that a callback has already poisoned and freed. */
constexpr unsigned long OBJ_ALIVE = 0x600dULL;
constexpr unsigned long OBJ_DEAD = 0xdeadULL;

struct shared_obj {
	unsigned long magic;
	struct rcu_head rh;
};

struct shared_obj *shared_ptr;
atomic_t bad_reads;
atomic_t reads;
volatile bool stop_readers;

void poison_and_free(struct rcu_head *h)
{
	struct shared_obj *o = container_of(h, struct shared_obj, rh);
	WRITE_ONCE(o->magic, OBJ_DEAD);
	kfree(o);
}

int poison_reader_fn(void *arg)
{
	struct completion *done = (struct completion *)arg;
	while (!READ_ONCE(stop_readers)) {
		rcu_read_lock();
		struct shared_obj *o = rcu_dereference(shared_ptr);
		for (int i = 0; i < 50; i++) {
			if (READ_ONCE(o->magic) != OBJ_ALIVE)
				atomic_inc(&bad_reads);
			cpu_relax();
		}
		rcu_read_unlock();
		atomic_inc(&reads);
		cond_resched();
	}
	complete(done);
	return 0;
}

void readers_never_see_poison(struct ktest *t)
{
	constexpr int NREADERS = 3;
	struct completion done[NREADERS];
	struct shared_obj *o = (struct shared_obj *)kmalloc(sizeof(*o), GFP_KERNEL);
	KASSERT_TRUE(t, o != nullptr);
	o->magic = OBJ_ALIVE;
	rcu_assign_pointer(shared_ptr, o);
	atomic_set(&bad_reads, 0);
	atomic_set(&reads, 0);
	stop_readers = false;
	rcu_unexpedite_gp(); /* let the callbacks go through normal grace periods */
	for (int i = 0; i < NREADERS; i++) {
		init_completion(&done[i]);
		struct task_struct *k = kthread_run(poison_reader_fn, &done[i], "rcu_poison_rd%d", i);
		KASSERT_FALSE(t, IS_ERR(k));
	}
	for (int i = 0; i < 2000; i++) {
		struct shared_obj *n = (struct shared_obj *)kmalloc(sizeof(*n), GFP_KERNEL);
		if (!n)
			break;
		n->magic = OBJ_ALIVE;
		struct shared_obj *old = rcu_dereference_protected(shared_ptr, 1);
		rcu_assign_pointer(shared_ptr, n);
		call_rcu(&old->rh, poison_and_free);
		if (i % 16 == 0)
			schedule_timeout_uninterruptible(1);
		else
			cond_resched();
	}
	WRITE_ONCE(stop_readers, true);
	for (int i = 0; i < NREADERS; i++)
		wait_for_completion(&done[i]);
	rcu_expedite_gp();
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&bad_reads), 0);
	KEXPECT_GT(t, atomic_read(&reads), 0);
	struct shared_obj *last = shared_ptr;
	shared_ptr = nullptr;
	kfree(last);
}

void polling_state_sees_completed_gp(struct ktest *t)
{
	unsigned long s = get_state_synchronize_rcu();
	KEXPECT_FALSE(t, rcu_seq_done(&rcu_state.gp_seq, s));
	/* Wait for a real grace period through a callback, then the state is done. */
	atomic_t count = ATOMIC_INIT(0);
	struct cb_counter c = { .head = {}, .count = &count };
	call_rcu(&c.head, count_cb);
	rcu_barrier();
	KEXPECT_TRUE(t, rcu_seq_done(&rcu_state.gp_seq, s));
	cond_synchronize_rcu(s); /* returns at once */
}

KTEST_SUITE(rcu_tree, KTEST_CASE(dynticks_idle_irq_nmi_nesting), KTEST_CASE(momentary_idle_satisfies_later_scan),
	    KTEST_CASE(geometry_for_small_machines), KTEST_CASE(callback_waits_for_reader),
	    KTEST_CASE(barrier_waits_for_every_callback), KTEST_CASE(kfree_rcu_is_lazy_and_frees),
	    KTEST_CASE(synchronize_waits_for_spinning_reader), KTEST_CASE(readers_never_see_poison),
	    KTEST_CASE(polling_state_sees_completed_gp));

/* --- sleepable RCU -------------------------------------------------------------------------- */

DEFINE_STATIC_SRCU(srcu_a);
DEFINE_STATIC_SRCU(srcu_b);

struct sleep_reader {
	struct srcu_struct *ssp;
	struct completion started;
	struct completion finished;
	volatile bool done;
	unsigned int ms;
};

int sleep_reader_fn(void *arg)
{
	struct sleep_reader *r = (struct sleep_reader *)arg;
	int idx = srcu_read_lock(r->ssp);
	complete(&r->started);
	schedule_timeout_uninterruptible(msecs_to_jiffies(r->ms)); /* readers may sleep */
	r->done = true;
	srcu_read_unlock(r->ssp, idx);
	complete(&r->finished);
	return 0;
}

struct sleep_reader *start_sleep_reader(struct ktest *t, struct srcu_struct *ssp, unsigned int ms)
{
	struct sleep_reader *r = (struct sleep_reader *)kzalloc(sizeof(*r), GFP_KERNEL);
	if (!r)
		return nullptr;
	r->ssp = ssp;
	r->ms = ms;
	init_completion(&r->started);
	init_completion(&r->finished);
	struct task_struct *k = kthread_run(sleep_reader_fn, r, "srcu_reader");
	if (IS_ERR(k)) {
		kfree(r);
		return nullptr;
	}
	wait_for_completion(&r->started);
	return r;
}

void srcu_sync_waits_for_sleeping_reader(struct ktest *t)
{
	struct sleep_reader *r = start_sleep_reader(t, &srcu_a, 200);
	KASSERT_TRUE(t, r != nullptr);
	unsigned long idx0 = srcu_batches_completed(&srcu_a);
	synchronize_srcu(&srcu_a);
	KEXPECT_TRUE(t, r->done);
	KEXPECT_GE(t, srcu_batches_completed(&srcu_a) - idx0, 1UL); /* the slot flipped */
	wait_for_completion(&r->finished);
	kfree(r);

	/* A reader that already left does not hold up a later grace period. */
	r = start_sleep_reader(t, &srcu_a, 1);
	KASSERT_TRUE(t, r != nullptr);
	wait_for_completion(&r->finished);
	unsigned long j0 = jiffies;
	synchronize_srcu_expedited(&srcu_a);
	KEXPECT_LT(t, jiffies - j0, (unsigned long)HZ);
	kfree(r);
}

void srcu_domains_are_independent(struct ktest *t)
{
	struct sleep_reader *r = start_sleep_reader(t, &srcu_a, 600);
	KASSERT_TRUE(t, r != nullptr);
	synchronize_srcu(&srcu_b); /* the reader of domain a must not delay domain b */
	KEXPECT_FALSE(t, r->done);
	synchronize_srcu(&srcu_a);
	KEXPECT_TRUE(t, r->done);
	wait_for_completion(&r->finished);
	kfree(r);
}

struct srcu_cb {
	struct rcu_head head;
	atomic_t *count;
	volatile bool *reader_done;
	bool early;
};

void srcu_count_cb(struct rcu_head *h)
{
	struct srcu_cb *c = container_of(h, struct srcu_cb, head);
	if (c->reader_done && !*c->reader_done)
		c->early = true;
	atomic_inc(c->count);
}

void call_srcu_and_barrier(struct ktest *t)
{
	constexpr int N = 64;
	atomic_t count = ATOMIC_INIT(0);
	struct srcu_cb *c = (struct srcu_cb *)kcalloc(N, sizeof(*c), GFP_KERNEL);
	KASSERT_TRUE(t, c != nullptr);
	struct sleep_reader *r = start_sleep_reader(t, &srcu_b, 200);
	KASSERT_TRUE(t, r != nullptr);
	for (int i = 0; i < N; i++) {
		c[i].count = &count;
		c[i].reader_done = &r->done;
		call_srcu(&srcu_b, &c[i].head, srcu_count_cb);
	}
	srcu_barrier(&srcu_b);
	KEXPECT_EQ(t, atomic_read(&count), N);
	int early = 0;
	for (int i = 0; i < N; i++)
		early += c[i].early;
	KEXPECT_EQ(t, early, 0);
	wait_for_completion(&r->finished);
	kfree(r);
	kfree(c);
	srcu_barrier(&srcu_b); /* nothing queued */
}

void dynamic_domain_lifecycle(struct ktest *t)
{
	struct srcu_struct *ssp = (struct srcu_struct *)vzalloc(sizeof(*ssp));
	KASSERT_TRUE(t, ssp != nullptr);
	KASSERT_EQ(t, init_srcu_struct(ssp), 0);
	int idx = srcu_read_lock(ssp);
	srcu_read_unlock(ssp, idx);
	atomic_t count = ATOMIC_INIT(0);
	struct srcu_cb c = { .head = {}, .count = &count, .reader_done = nullptr, .early = false };
	call_srcu(ssp, &c.head, srcu_count_cb);
	srcu_barrier(ssp);
	KEXPECT_EQ(t, atomic_read(&count), 1);
	/* Let the state machine go idle before tearing the domain down. */
	unsigned long deadline = jiffies + 2 * HZ;
	while (rcu_seq_state(READ_ONCE(ssp->srcu_gp_seq)) && time_before(jiffies, deadline))
		schedule_timeout_uninterruptible(1);
	cleanup_srcu_struct(ssp);
	KEXPECT_TRUE(t, ssp->sda == nullptr);
	vfree(ssp);
}

KTEST_SUITE(rcu_srcu, KTEST_CASE(srcu_sync_waits_for_sleeping_reader), KTEST_CASE(srcu_domains_are_independent),
	    KTEST_CASE(call_srcu_and_barrier), KTEST_CASE(dynamic_domain_lifecycle));

/* --- tasks RCU ---------------------------------------------------------------------------------- */

struct busy_task {
	volatile bool stop;
	volatile bool yielded;
	struct completion finished;
};

/* Runnable, never blocking voluntarily until told: a holdout for tasks RCU. */
int busy_task_fn(void *arg)
{
	struct busy_task *b = (struct busy_task *)arg;
	while (!READ_ONCE(b->stop))
		cond_resched();
	b->yielded = true;
	complete(&b->finished);
	return 0;
}

void tasks_rcu_waits_for_voluntary_switch(struct ktest *t)
{
	atomic_t count = ATOMIC_INIT(0);
	struct cb_counter c = { .head = {}, .count = &count };
	struct busy_task b;
	b.stop = false;
	b.yielded = false;
	init_completion(&b.finished);
	struct task_struct *k = kthread_run(busy_task_fn, &b, "rcu_tasks_holdout");
	KASSERT_FALSE(t, IS_ERR(k));
	call_rcu_tasks(&c.head, count_cb);
	/* While the busy task keeps running without blocking, the callback must not run. */
	schedule_timeout_uninterruptible(HZ);
	int during = atomic_read(&count);
	WRITE_ONCE(b.stop, true);
	wait_for_completion(&b.finished);
	rcu_barrier_tasks();
	KEXPECT_EQ(t, during, 0);
	KEXPECT_EQ(t, atomic_read(&count), 1);
}

KTEST_SUITE(rcu_tasks, KTEST_CASE(tasks_rcu_waits_for_voluntary_switch));

/* --- stall report -------------------------------------------------------------------------------- */

struct stall_ctx {
	struct completion done;
	atomic_t count;
	struct cb_counter cb;
};

/* A grace period is in progress and still waits for this CPU. */
static bool gp_waits_for_this_cpu(void)
{
	struct rcu_data *rdp = this_cpu_ptr(&rcu_data);
	return rcu_gp_in_progress() && (READ_ONCE(rdp->mynode->qsmask) & rdp->grpmask);
}

/*
 * Holds up a grace period for 4 seconds on CPU 0. With preemption and soft interrupts off
 * nothing here can report a quiescent state, so once a grace period waits for this CPU it
 * keeps waiting while the tick checks for stalls. The grace-period thread runs on the other
 * CPU: each hold-off window waits up to half a second for it to start one, and between
 * windows soft interrupts run so that the queued callback asks for one.
 */
int stall_fn(void *arg)
{
	struct stall_ctx *s = (struct stall_ctx *)arg;
	int queued = 0;
	for (;;) {
		/* Keep one callback waiting so that grace periods keep being started. */
		if (atomic_read(&s->count) == queued) {
			s->cb.count = &s->count;
			call_rcu(&s->cb.head, count_cb);
			queued++;
		}
		local_bh_disable();
		preempt_disable();
		unsigned long window = jiffies + HZ / 2;
		while (!gp_waits_for_this_cpu() && time_before(jiffies, window))
			cpu_relax();
		if (gp_waits_for_this_cpu())
			break;
		preempt_enable();
		local_bh_enable();
		schedule_timeout_uninterruptible(1);
	}
	unsigned long until = jiffies + 4 * HZ; /* past the 3-second time-out, once */
	while (time_before(jiffies, until))
		cpu_relax();
	preempt_enable();
	local_bh_enable();
	complete(&s->done);
	return 0;
}

void stall_is_reported(struct ktest *t)
{
	struct stall_ctx *s = (struct stall_ctx *)kzalloc(sizeof(*s), GFP_KERNEL);
	KASSERT_TRUE(t, s != nullptr);
	init_completion(&s->done);
	rcu_unexpedite_gp();
	/* Held for 4 s against a 3-second time-out: reported once. */
	ktest_expect_reports(t, "rcu: INFO:", "stall", 1);
	struct task_struct *k = kthread_create_on_cpu(stall_fn, s, 0, "rcu_staller/%u");
	KASSERT_FALSE(t, IS_ERR(k));
	wake_up_process(k);
	wait_for_completion(&s->done);
	rcu_barrier();
	rcu_expedite_gp();
	KEXPECT_EQ(t, rcu_cpu_stall_timeout, 3);
	kfree(s);
}

KTEST_SUITE(rcu_stall, KTEST_CASE(stall_is_reported));

} // namespace

/* --- CPU hot-plug ------------------------------------------------------------------------------ */

#include <quarn/cpu.h>

namespace {

struct queue_on_cpu {
	struct cb_counter *cbs;
	int n;
	struct completion done;
};

int queue_on_cpu_fn(void *arg)
{
	struct queue_on_cpu *q = (struct queue_on_cpu *)arg;
	for (int i = 0; i < q->n; i++)
		call_rcu(&q->cbs[i].head, count_cb);
	complete(&q->done);
	return 0;
}

/* Callbacks left on a CPU that goes offline move to a survivor and still run, in order. */
void offline_cpu_callbacks_migrate(struct ktest *t)
{
	if (num_online_cpus() < 2)
		return; /* nothing to take offline */
	unsigned int cpu = 0;
	for (unsigned int c = 0; c < nr_cpu_ids; c++)
		if (cpu_online(c) && c != (unsigned int)smp_processor_id())
			cpu = c;
	struct rcu_data *rdp = &per_cpu(rcu_data, cpu);
	constexpr int N = 200;
	atomic_t count = ATOMIC_INIT(0);
	struct queue_on_cpu q;
	q.n = N;
	q.cbs = (struct cb_counter *)kcalloc(N, sizeof(struct cb_counter), GFP_KERNEL);
	KASSERT_TRUE(t, q.cbs != nullptr);
	for (int i = 0; i < N; i++)
		q.cbs[i].count = &count;
	init_completion(&q.done);
	struct task_struct *k = kthread_create(queue_on_cpu_fn, &q, "rcu_hp_queue");
	KASSERT_FALSE(t, IS_ERR(k));
	kthread_bind(k, cpu);
	wake_up_process(k);
	wait_for_completion(&q.done);
	schedule_timeout_uninterruptible(2); /* let the thread exit */

	KASSERT_EQ(t, remove_cpu(cpu), 0);
	KEXPECT_FALSE(t, !!(rcu_rnp_online_cpus(rdp->mynode) & rdp->grpmask));
	KEXPECT_EQ(t, rcu_segcblist_n_cbs(&rdp->cblist), 0);
	rcu_unexpedite_gp();
	synchronize_rcu(); /* grace periods no longer wait for the offline CPU */
	rcu_expedite_gp();
	rcu_barrier();
	KEXPECT_EQ(t, atomic_read(&count), N);

	KASSERT_EQ(t, add_cpu(cpu), 0);
	KEXPECT_TRUE(t, !!(rcu_rnp_online_cpus(rdp->mynode) & rdp->grpmask));
	KEXPECT_TRUE(t, rcu_segcblist_is_enabled(&rdp->cblist));
	synchronize_rcu_expedited();
	rcu_unexpedite_gp();
	synchronize_rcu();
	rcu_expedite_gp();
	kfree(q.cbs);
}

KTEST_SUITE(rcu_hotplug, KTEST_CASE(offline_cpu_callbacks_migrate));

} // namespace
