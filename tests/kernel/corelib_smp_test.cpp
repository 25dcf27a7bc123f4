/*
 * Lock-less lists, FIFOs and scalable bit maps under contention from every online CPU: nodes,
 * elements and tags are handed between CPUs exactly once and, where promised, in order.
 */
#include "corelib_smp.h"
#include <quarn/errno.h>
#include <quarn/spinlock.h>
#include <quarn/llist.h>
#include <quarn/kfifo.h>
#include <quarn/sbitmap.h>

namespace {

using namespace corelib_smp;

smp_job job;

/* ---- lock-less lists ----------------------------------------------------------------------- */

constexpr unsigned int LL_PER_PRODUCER = 5000;

struct ll_item {
	struct llist_node node;
	u32 producer;
	u32 seq;
};

struct ll_ctx {
	struct llist_head head;
	bool del_first;			/* the consumer pops one node at a time */
	atomic_t producers_done;
	u32 next_seq[MAX_WORKERS];	/* consumer only */
	unsigned int consumed, duplicates, out_of_order, foreign;
	ll_item items[MAX_WORKERS][LL_PER_PRODUCER];
	u8 seen[MAX_WORKERS][LL_PER_PRODUCER];
};
ll_ctx llc;

/* Pushes the next chunk of 1-4 items, newest on top, so reversal yields sequence order. */
void ll_produce_chunk(unsigned int idx, u32 *seq, rng *r)
{
	u32 k = 1 + r->below(4);
	if (k > LL_PER_PRODUCER - *seq)
		k = LL_PER_PRODUCER - *seq;
	ll_item *base = &llc.items[idx][*seq];
	for (u32 i = 0; i < k; i++) {
		base[i].producer = idx;
		base[i].seq = *seq + i;
	}
	if (k == 1) {
		llist_add(&base[0].node, &llc.head);
	} else {
		for (u32 i = k - 1; i > 0; i--)
			base[i].node.next = &base[i - 1].node;
		llist_add_batch(&base[k - 1].node, &base[0].node, &llc.head);
	}
	*seq += k;
}

void ll_consume_one(struct llist_node *n, bool ordered)
{
	ll_item *it = llist_entry(n, ll_item, node);
	if (it->producer >= MAX_WORKERS || it->seq >= LL_PER_PRODUCER) {
		llc.foreign++;
		return;
	}
	if (llc.seen[it->producer][it->seq]++)
		llc.duplicates++;
	if (ordered) {
		if (it->seq != llc.next_seq[it->producer])
			llc.out_of_order++;
		llc.next_seq[it->producer] = it->seq + 1;
	}
	llc.consumed++;
}

/* Consumes whatever is there: all at once (in arrival order) or the newest single node. */
void ll_consume(void)
{
	if (llc.del_first) {
		struct llist_node *n = llist_del_first(&llc.head);
		if (n)
			ll_consume_one(n, false);
		return;
	}
	struct llist_node *chain = llist_reverse_order(llist_del_all(&llc.head));
	while (chain) {
		struct llist_node *next = chain->next;
		ll_consume_one(chain, true);
		chain = next;
	}
}

void ll_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x11);
	u32 seq = 0;
	unsigned int i = 0, spins = 0;

	if (idx != 0) {
		while (seq < LL_PER_PRODUCER) {
			ll_produce_chunk(idx, &seq, &r);
			op_point(i++);
		}
		atomic_inc(&llc.producers_done);
		return;
	}
	/* Worker 0 produces too, and is the only consumer. */
	for (;;) {
		if (seq < LL_PER_PRODUCER) {
			ll_produce_chunk(0, &seq, &r);
			if (seq == LL_PER_PRODUCER)
				atomic_inc(&llc.producers_done);
		}
		bool all_done = atomic_read(&llc.producers_done) == (int)j->nr;
		unsigned int before = llc.consumed;
		ll_consume();
		if (all_done && llist_empty(&llc.head))
			break;
		if (llc.consumed == before)
			pause_spin(&spins);
		else
			op_point(i++);
	}
}

void ll_run(struct ktest *t, bool del_first)
{
	memset(&llc, 0, sizeof(llc));
	init_llist_head(&llc.head);
	llc.del_first = del_first;
	if (!run_on_cpus(t, &job, ll_role, nullptr))
		return;
	KEXPECT_EQ(t, llc.consumed, job.nr * LL_PER_PRODUCER);
	KEXPECT_EQ(t, llc.duplicates, 0U);
	KEXPECT_EQ(t, llc.foreign, 0U);
	KEXPECT_EQ(t, llc.out_of_order, 0U);
	unsigned int missing = 0;
	for (unsigned int p = 0; p < job.nr; p++)
		for (unsigned int s = 0; s < LL_PER_PRODUCER; s++)
			missing += !llc.seen[p][s];
	KEXPECT_EQ(t, missing, 0U);
	KEXPECT_TRUE(t, llist_empty(&llc.head));
}

/*
 * Every CPU adds single nodes and linked batches while one of them takes the whole list again
 * and again: each node arrives exactly once, and each producer's nodes in the order it added
 * them.
 */
void llist_add_vs_del_all(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	ll_run(t, false);
}

/* The same with a single consumer popping one node at a time. */
void llist_add_vs_del_first(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	ll_run(t, true);
}

/* ---- FIFOs --------------------------------------------------------------------------------- */

constexpr u32 KF_TOTAL = 60000;
constexpr u32 KF_RECORDS = 12000;

struct kf_ctx {
	struct __kfifo fifo;
	u32 ring[64];
	u8 bytes[256];
	unsigned int producer, consumer;	/* worker indices of the two roles */
	u32 received, bad, first_bad_want, first_bad_got, peek_mismatch;
};
kf_ctx kfc;

void kf_note_bad(u32 want, u32 got)
{
	if (!kfc.bad++) {
		kfc.first_bad_want = want;
		kfc.first_bad_got = got;
	}
}

/* One producer, one consumer, no lock: a counted sequence in chunks of changing size. */
void kf_spsc_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x22);
	unsigned int spins = 0, ops = 0;
	u32 buf[17];

	if (idx == kfc.producer) {
		u32 seq = 0;
		while (seq < KF_TOTAL) {
			u32 k = 1 + r.below(17);
			if (k > KF_TOTAL - seq)
				k = KF_TOTAL - seq;
			for (u32 i = 0; i < k; i++)
				buf[i] = seq + i;
			u32 n = __kfifo_in(&kfc.fifo, buf, k);
			seq += n;
			if (!n)
				pause_spin(&spins);
			op_point(ops++);
		}
	} else if (idx == kfc.consumer) {
		u32 want = 0;
		while (want < KF_TOTAL) {
			u32 k = 1 + r.below(17);
			u32 n;
			if (r.below(4) == 0) {
				/* A peek shows exactly what the next take returns: nobody else takes. */
				u32 peek[17];
				u32 p = __kfifo_out_peek(&kfc.fifo, peek, k);
				n = __kfifo_out(&kfc.fifo, buf, p);
				if (n != p || memcmp(peek, buf, n * sizeof(u32)))
					kfc.peek_mismatch++;
			} else {
				n = __kfifo_out(&kfc.fifo, buf, k);
			}
			for (u32 i = 0; i < n; i++, want++)
				if (buf[i] != want)
					kf_note_bad(want, buf[i]);
			kfc.received += n;
			if (!n)
				pause_spin(&spins);
			op_point(ops++);
		}
	}
}

/* Records of 1-40 bytes with a one-byte header, contents derived from their number. */
void kf_record_role(smp_job *j, unsigned int idx)
{
	unsigned int spins = 0, ops = 0;
	u8 buf[64];

	if (idx == kfc.producer) {
		u32 seq = 0;
		while (seq < KF_RECORDS) {
			u32 len = 1 + seq % 40;
			for (u32 i = 0; i < len; i++)
				buf[i] = (u8)(seq * 7 + i);
			if (__kfifo_in_r(&kfc.fifo, buf, len, 1) == len)
				seq++;
			else
				pause_spin(&spins);
			op_point(ops++);
		}
	} else if (idx == kfc.consumer) {
		u32 want = 0;
		while (want < KF_RECORDS) {
			u32 n = __kfifo_out_r(&kfc.fifo, buf, sizeof(buf), 1);
			if (!n) {
				pause_spin(&spins);
				continue;
			}
			u32 len = 1 + want % 40;
			bool ok = n == len;
			for (u32 i = 0; ok && i < len; i++)
				ok = buf[i] == (u8)(want * 7 + i);
			if (!ok)
				kf_note_bad(want, n);
			kfc.received++;
			want++;
			op_point(ops++);
		}
	}
}

void kf_pick_roles(void)
{
	/* Two CPUs other than the one the test runs on when there are enough. */
	kfc.producer = num_online_cpus() >= 3 ? 1 : 0;
	kfc.consumer = kfc.producer + 1;
}

/*
 * One producer and one consumer on different CPUs without a lock move a counted sequence in
 * order, nothing lost or duplicated, across the 32-bit index wrap; records likewise.
 */
void kfifo_spsc_in_order(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&kfc, 0, sizeof(kfc));
	kf_pick_roles();
	KASSERT_EQ(t, __kfifo_init(&kfc.fifo, kfc.ring, sizeof(kfc.ring), sizeof(u32)), 0);
	/* Start just below the wrap of the free-running indices. */
	kfc.fifo.in = kfc.fifo.out = 0xffffffffU - 5000;
	if (!run_on_cpus(t, &job, kf_spsc_role, nullptr))
		return;
	KEXPECT_EQ(t, kfc.received, KF_TOTAL);
	if (!KEXPECT_EQ(t, kfc.bad, 0U))
		ktest_fail(t, __FILE__, __LINE__, "first wrong element: wanted %u, got %u",
			   kfc.first_bad_want, kfc.first_bad_got);
	KEXPECT_EQ(t, kfc.peek_mismatch, 0U);
	KEXPECT_TRUE(t, kfifo_is_empty(&kfc.fifo));

	memset(&kfc, 0, sizeof(kfc));
	kf_pick_roles();
	KASSERT_EQ(t, __kfifo_init(&kfc.fifo, kfc.bytes, sizeof(kfc.bytes), 1), 0);
	kfc.fifo.in = kfc.fifo.out = 0xffffffffU - 3000;
	if (!run_on_cpus(t, &job, kf_record_role, nullptr))
		return;
	KEXPECT_EQ(t, kfc.received, KF_RECORDS);
	if (!KEXPECT_EQ(t, kfc.bad, 0U))
		ktest_fail(t, __FILE__, __LINE__, "first wrong record %u (length %u)",
			   kfc.first_bad_want, kfc.first_bad_got);
	KEXPECT_TRUE(t, kfifo_is_empty(&kfc.fifo));
}

constexpr u32 KF_PER_PRODUCER = 8000;

struct kf_mp_ctx {
	struct __kfifo fifo;
	u32 ring[32];
	spinlock_t in_lock, out_lock;
	atomic_t consumed;
	atomic_t foreign, duplicates, out_of_order;
	u8 seen[MAX_WORKERS][KF_PER_PRODUCER];
};
kf_mp_ctx kfm;

/* Every worker both produces (under in_lock) and consumes (under out_lock). */
void kf_locked_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0x33);
	u32 seq = 0, buf[8];
	s64 last[MAX_WORKERS];
	unsigned int spins = 0, ops = 0;
	const int total = (int)(j->nr * KF_PER_PRODUCER);

	for (auto &l : last)
		l = -1;
	while (seq < KF_PER_PRODUCER || atomic_read(&kfm.consumed) < total) {
		bool moved = false;
		if (seq < KF_PER_PRODUCER) {
			u32 k = 1 + r.below(8);
			if (k > KF_PER_PRODUCER - seq)
				k = KF_PER_PRODUCER - seq;
			for (u32 i = 0; i < k; i++)
				buf[i] = idx << 24 | (seq + i);
			u32 n;
			{
				spin_guard g(&kfm.in_lock);
				n = __kfifo_in(&kfm.fifo, buf, k);
			}
			seq += n;
			moved |= n != 0;
		}
		u32 n;
		{
			spin_guard g(&kfm.out_lock);
			n = __kfifo_out(&kfm.fifo, buf, 1 + r.below(8));
		}
		for (u32 i = 0; i < n; i++) {
			u32 p = buf[i] >> 24, s = buf[i] & 0xffffff;
			if (p >= j->nr || s >= KF_PER_PRODUCER) {
				atomic_inc(&kfm.foreign);
				continue;
			}
			if (__atomic_fetch_add(&kfm.seen[p][s], 1, __ATOMIC_RELAXED))
				atomic_inc(&kfm.duplicates);
			/* Takes are serialised, so each consumer sees every producer's order. */
			if ((s64)s <= last[p])
				atomic_inc(&kfm.out_of_order);
			last[p] = s;
		}
		atomic_add((int)n, &kfm.consumed);
		moved |= n != 0;
		if (!moved)
			pause_spin(&spins);
		op_point(ops++);
	}
}

/* Several producers and consumers on all CPUs, each side serialised by its own lock. */
void kfifo_locked_mpmc(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	memset(&kfm, 0, sizeof(kfm));
	spin_lock_init(&kfm.in_lock);
	spin_lock_init(&kfm.out_lock);
	KASSERT_EQ(t, __kfifo_init(&kfm.fifo, kfm.ring, sizeof(kfm.ring), sizeof(u32)), 0);
	if (!run_on_cpus(t, &job, kf_locked_role, nullptr))
		return;
	KEXPECT_EQ(t, atomic_read(&kfm.consumed), (int)(job.nr * KF_PER_PRODUCER));
	KEXPECT_EQ(t, atomic_read(&kfm.foreign), 0);
	KEXPECT_EQ(t, atomic_read(&kfm.duplicates), 0);
	KEXPECT_EQ(t, atomic_read(&kfm.out_of_order), 0);
	unsigned int missing = 0;
	for (unsigned int p = 0; p < job.nr; p++)
		for (unsigned int s = 0; s < KF_PER_PRODUCER; s++)
			missing += kfm.seen[p][s] != 1;
	KEXPECT_EQ(t, missing, 0U);
	KEXPECT_TRUE(t, kfifo_is_empty(&kfm.fifo));
}

/* ---- scalable bit maps --------------------------------------------------------------------- */

constexpr unsigned int SBQ_MAX_DEPTH = 128;

struct sbq_ctx {
	struct sbitmap_queue sbq;
	unsigned int hold;		/* tags each worker keeps at most */
	atomic_t owner[SBQ_MAX_DEPTH];	/* worker index + 1 of the tag's holder, 0 when free */
	atomic_t double_owner, wrong_owner, out_of_range, gets, fails;
};
sbq_ctx sbc;

void sbq_release(unsigned int idx, int tag)
{
	if (atomic_xchg(&sbc.owner[tag], 0) != (int)idx + 1)
		atomic_inc(&sbc.wrong_owner);
	sbitmap_queue_clear(&sbc.sbq, (unsigned int)tag, smp_processor_id());
}

void sbq_role(smp_job *j, unsigned int idx)
{
	rng r = worker_rng(idx, 0xbb);
	int held[8];
	unsigned int nheld = 0;

	for (unsigned int i = 0; i < 4000; i++) {
		if (nheld < sbc.hold && (nheld == 0 || r.below(2))) {
			int tag = __sbitmap_queue_get(&sbc.sbq);
			if (tag < 0) {
				atomic_inc(&sbc.fails);
			} else if ((unsigned int)tag >= sbc.sbq.sb.depth) {
				atomic_inc(&sbc.out_of_range);
			} else {
				if (atomic_xchg(&sbc.owner[tag], (int)idx + 1))
					atomic_inc(&sbc.double_owner);
				atomic_inc(&sbc.gets);
				held[nheld++] = tag;
			}
		} else if (nheld) {
			/* Free a random one, so tags come back in no particular order. */
			unsigned int k = r.below(nheld);
			sbq_release(idx, held[k]);
			held[k] = held[--nheld];
		}
		op_point(i);
	}
	while (nheld)
		sbq_release(idx, held[--nheld]);
}

/*
 * Tags taken and freed from every CPU in maps of several shapes, some so small that all CPUs
 * fight over the last bits: no tag ever has two owners, and afterwards every bit is free again.
 */
void sbitmap_no_double_owner(struct ktest *t)
{
	KASSERT_GE(t, num_online_cpus(), 2U);
	static const struct {
		unsigned int depth;
		int shift;
		bool round_robin;
		unsigned int hold;
	} shapes[] = {
		{ 8, 3, false, 2 },	/* one word, as many tags as the CPUs may hold */
		{ 16, -1, false, 3 },	/* four words of four bits */
		{ 100, 6, false, 8 },	/* a full word and a partial one */
		{ 32, -1, true, 4 },	/* strict rotation */
	};
	for (const auto &s : shapes) {
		memset(&sbc, 0, sizeof(sbc));
		sbc.hold = s.hold;
		KASSERT_EQ(t, sbitmap_queue_init_node(&sbc.sbq, s.depth, s.shift, s.round_robin,
						      GFP_KERNEL, NUMA_NO_NODE), 0);
		if (run_on_cpus(t, &job, sbq_role, nullptr)) {
			bool ok = KEXPECT_EQ(t, atomic_read(&sbc.double_owner), 0);
			ok &= KEXPECT_EQ(t, atomic_read(&sbc.wrong_owner), 0);
			ok &= KEXPECT_EQ(t, atomic_read(&sbc.out_of_range), 0);
			ok &= KEXPECT_GT(t, atomic_read(&sbc.gets), 0);
			ok &= KEXPECT_FALSE(t, sbitmap_any_bit_set(&sbc.sbq.sb));
			/* Every bit can be had again, each once, then the map is full. */
			u64 got[2] = { 0, 0 };
			unsigned int distinct = 0;
			for (unsigned int k = 0; k < s.depth; k++) {
				int tag = __sbitmap_queue_get(&sbc.sbq);
				if (tag >= 0 && (unsigned int)tag < s.depth &&
				    !(got[tag / 64] & (1ULL << (tag % 64)))) {
					got[tag / 64] |= 1ULL << (tag % 64);
					distinct++;
				}
			}
			ok &= KEXPECT_EQ(t, distinct, s.depth);
			ok &= KEXPECT_EQ(t, __sbitmap_queue_get(&sbc.sbq), -1);
			if (!ok)
				ktest_fail(t, __FILE__, __LINE__, "depth %u shift %d%s", s.depth, s.shift,
					   s.round_robin ? " round robin" : "");
		}
		sbitmap_queue_free(&sbc.sbq);
	}
}

} // namespace

KTEST_SUITE(corelib_smp_lists, KTEST_CASE(llist_add_vs_del_all), KTEST_CASE(llist_add_vs_del_first),
	    KTEST_CASE(kfifo_spsc_in_order), KTEST_CASE(kfifo_locked_mpmc),
	    KTEST_CASE(sbitmap_no_double_owner));
