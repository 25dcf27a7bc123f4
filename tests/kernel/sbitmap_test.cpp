/*
 * Scalable bit maps and the tag queue: geometry, every bit handed out exactly once, deferred
 * frees, shallow depth, hints, resizing, wake batches and the batched wake-up ring.
 */
#include <quarn/ktest.h>
#include <quarn/sbitmap.h>
#include <quarn/percpu.h>
#include <quarn/errno.h>

static void sbitmap_geometry(struct ktest *t)
{
	struct sbitmap sb;
	KASSERT_EQ(t, sbitmap_init_node(&sb, 32, -1, GFP_KERNEL, -1), 0);
	KEXPECT_EQ(t, sb.shift, 3U);
	KEXPECT_EQ(t, sb.map_nr, 4U);
	sbitmap_free(&sb);

	KASSERT_EQ(t, sbitmap_init_node(&sb, 1000, -1, GFP_KERNEL, -1), 0);
	KEXPECT_EQ(t, sb.shift, 6U);
	KEXPECT_EQ(t, sb.map_nr, 16U);
	KEXPECT_EQ(t, sb.map[15].depth, 40UL);
	sbitmap_free(&sb);

	KEXPECT_EQ(t, sbitmap_init_node(&sb, 64, 7, GFP_KERNEL, -1), -EINVAL);

	KASSERT_EQ(t, sbitmap_init_node(&sb, 0, -1, GFP_KERNEL, -1), 0);
	KEXPECT_EQ(t, sb.map_nr, 0U);
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), -1);
	KEXPECT_EQ(t, sbitmap_get_shallow(&sb, 0, 1), -1);
	sbitmap_free(&sb);
}

static void sbitmap_word_search(struct ktest *t)
{
	unsigned long word = ~0UL;
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 64, 0, true), -1);
	word = ~1UL;
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 64, 10, false), -1);
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 64, 10, true), 0);
	KEXPECT_EQ(t, word, ~0UL);
	word = 0;
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 8, 6, false), 6);
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 8, 6, false), 7);
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 8, 6, false), -1);  /* no wrap */
	KEXPECT_EQ(t, __sbitmap_get_word(&word, 8, 6, true), 0);
}

/* Drains the map from the given hint; every bit below depth must come out exactly once. */
static void drain_exactly_once(struct ktest *t, struct sbitmap *sb, unsigned int hint, bool rr)
{
	static unsigned char seen[1024];
	for (auto &s : seen)
		s = 0;
	unsigned int got = 0;
	for (;;) {
		const int nr = sbitmap_get(sb, hint, rr);
		if (nr < 0)
			break;
		KEXPECT_LT(t, (unsigned int)nr, sb->depth);
		if ((unsigned int)nr >= sb->depth)
			return;
		KEXPECT_EQ(t, seen[nr], 0);
		seen[nr] = 1;
		got++;
		hint = (unsigned int)nr * 7 + 3;  /* wander, including out-of-range hints */
		KEXPECT_LE(t, got, sb->depth);
		if (got > sb->depth)
			return;
	}
	KEXPECT_EQ(t, got, sb->depth);
	KEXPECT_EQ(t, __sbitmap_weight(sb, true), sb->depth);
	KEXPECT_FALSE(t, sbitmap_any_bit_clear(sb));
}

static void sbitmap_every_bit_once(struct ktest *t)
{
	static const struct {
		unsigned int depth;
		int shift;
		bool rr;
	} cases[] = {{100, -1, false}, {100, -1, true}, {1000, -1, false}, {3, -1, false}, {130, 6, true}};
	for (const auto &c : cases) {
		struct sbitmap sb;
		KASSERT_EQ(t, sbitmap_init_node(&sb, c.depth, c.shift, GFP_KERNEL, -1), 0);
		KEXPECT_FALSE(t, sbitmap_any_bit_set(&sb));
		drain_exactly_once(t, &sb, c.depth / 2, c.rr);
		KEXPECT_TRUE(t, sbitmap_any_bit_set(&sb));
		sbitmap_free(&sb);
	}
}

static void sbitmap_deferred_free(struct ktest *t)
{
	struct sbitmap sb;
	KASSERT_EQ(t, sbitmap_init_node(&sb, 64, 6, GFP_KERNEL, -1), 0);
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), 0);
	sbitmap_deferred_clear_bit(&sb, 0);
	KEXPECT_FALSE(t, sbitmap_test_bit(&sb, 0));
	KEXPECT_EQ(t, __sbitmap_weight(&sb, false), 1U);
	/* The freed bit stays parked in `cleared` while the word has room. */
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), 1);
	for (int i = 2; i < 64; i++)
		KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), i);
	KEXPECT_TRUE(t, sbitmap_any_bit_clear(&sb));
	/* Full word: folding makes bit 0 available again, then the map is exhausted. */
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), 0);
	KEXPECT_EQ(t, __sbitmap_weight(&sb, false), 0U);
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), -1);
	sbitmap_free(&sb);
}

static void sbitmap_shallow_and_resize(struct ktest *t)
{
	struct sbitmap sb;
	KASSERT_EQ(t, sbitmap_init_node(&sb, 64, 4, GFP_KERNEL, -1), 0);
	/* Two bits per 16-bit word: exactly 0,1,16,17,32,33,48,49 from a hint in word 2. */
	unsigned long got = 0;
	int nr;
	while ((nr = sbitmap_get_shallow(&sb, 33, 2)) >= 0) {
		KEXPECT_EQ(t, got & (1UL << nr), 0UL);
		got |= 1UL << nr;
	}
	KEXPECT_EQ(t, got, 0x0003000300030003UL);
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), 2);  /* the full-depth search still has room */
	for (int b = 0; b < 64; b++)
		if (got & (1UL << b))
			sbitmap_deferred_clear_bit(&sb, (unsigned int)b);
	sbitmap_deferred_clear_bit(&sb, 2);

	/* Shrink to 20 bits: cleared bits fold, words past the end go away, the last word is short. */
	sbitmap_resize(&sb, 20);
	KEXPECT_EQ(t, sb.depth, 20U);
	KEXPECT_EQ(t, sb.map_nr, 2U);
	KEXPECT_EQ(t, sb.map[1].depth, 4UL);
	KEXPECT_EQ(t, __sbitmap_weight(&sb, true), 0U);
	drain_exactly_once(t, &sb, 0, false);

	/* Grow back to the creation depth. */
	sbitmap_resize(&sb, 64);
	KEXPECT_EQ(t, sb.map_nr, 4U);
	KEXPECT_EQ(t, sbitmap_get(&sb, 0, false), 20);
	sbitmap_free(&sb);
}

static void sbitmap_queue_wake_batch(struct ktest *t)
{
	static const struct {
		unsigned int depth;
		int shift;
		unsigned int min_shallow;
		unsigned int batch;
	} cases[] = {{128, 6, 0, 8}, {16, 6, 0, 2}, {4, 6, 0, 1}, {128, 6, 4, 1}, {1000, -1, 0, 8}};
	for (const auto &c : cases) {
		struct sbitmap_queue sbq;
		KASSERT_EQ(t, sbitmap_queue_init_node(&sbq, c.depth, c.shift, false, GFP_KERNEL, -1), 0);
		if (c.min_shallow)
			sbitmap_queue_min_shallow_depth(&sbq, c.min_shallow);
		KEXPECT_EQ(t, sbq.wake_batch, c.batch);
		sbitmap_queue_free(&sbq);
	}
}

static void sbitmap_queue_hints(struct ktest *t)
{
	struct sbitmap_queue sbq;
	/* Eight words of eight: a search starts at bit 0 of the hinted word. */
	KASSERT_EQ(t, sbitmap_queue_init_node(&sbq, 64, 3, false, GFP_KERNEL, -1), 0);
	const unsigned int cpu = smp_processor_id();
	unsigned int *hint = per_cpu_ptr(sbq.alloc_hint, cpu);
	KEXPECT_LT(t, *hint, 64U);

	*hint = 16;
	KEXPECT_EQ(t, __sbitmap_queue_get(&sbq), 16);
	KEXPECT_EQ(t, *hint, 17U);
	*hint = 16;
	KEXPECT_EQ(t, __sbitmap_queue_get(&sbq), 17);  /* not the hint: the hint stays */
	KEXPECT_EQ(t, *hint, 16U);
	sbitmap_queue_clear(&sbq, 16, cpu);
	KEXPECT_EQ(t, *hint, 16U);  /* the freed tag becomes the CPU's hint */

	/* A hint beyond a shrunk depth is replaced by one below it. */
	*hint = 40;
	sbitmap_queue_resize(&sbq, 8);
	const int nr = __sbitmap_queue_get(&sbq);
	KEXPECT_GE(t, nr, 0);
	KEXPECT_LT(t, nr, 8);
	KEXPECT_LT(t, *hint, 8U);

	/* Exhaustion resets the hint to 0. */
	while (__sbitmap_queue_get(&sbq) >= 0)
		;
	KEXPECT_EQ(t, *hint, 0U);
	KEXPECT_EQ(t, __sbitmap_weight(&sbq.sb, true), 8U);
	sbitmap_queue_free(&sbq);
}

static void sbitmap_queue_batched_wakeup(struct ktest *t)
{
	struct sbitmap_queue sbq;
	KASSERT_EQ(t, sbitmap_queue_init_node(&sbq, 16, 6, false, GFP_KERNEL, -1), 0);
	KASSERT_EQ(t, sbq.wake_batch, 2U);
	const unsigned int cpu = smp_processor_id();
	for (int i = 0; i < 16; i++)
		KEXPECT_GE(t, __sbitmap_queue_get(&sbq), 0);

	/* Without sleepers a free touches no counter. */
	sbitmap_queue_clear(&sbq, 0, cpu);
	KEXPECT_EQ(t, atomic_read(&sbq.ws[0].wait_cnt), 2);

	static struct sbq_wait waiters[8];
	for (auto &w : waiters) {
		w.sbq = nullptr;
		w.wait = nullptr;
		INIT_LIST_HEAD(&w.entry);
		sbitmap_add_wait_queue(&sbq, &sbq.ws[3], &w);
	}
	KEXPECT_EQ(t, atomic_read(&sbq.ws_active), 8);

	sbitmap_queue_clear(&sbq, 1, cpu);
	KEXPECT_EQ(t, sbq.ws[3].wait.woken, 0UL);
	KEXPECT_EQ(t, atomic_read(&sbq.wake_index), 3);
	sbitmap_queue_clear(&sbq, 2, cpu);
	KEXPECT_EQ(t, sbq.ws[3].wait.woken, 2UL);  /* one batch */
	KEXPECT_EQ(t, atomic_read(&sbq.wake_index), 4);
	KEXPECT_EQ(t, atomic_read(&sbq.ws[3].wait_cnt), 2);

	/* The ring comes back round to the only non-empty queue. */
	sbitmap_queue_clear(&sbq, 3, cpu);
	sbitmap_queue_clear(&sbq, 4, cpu);
	KEXPECT_EQ(t, sbq.ws[3].wait.woken, 4UL);

	sbitmap_queue_wake_all(&sbq);
	KEXPECT_EQ(t, sbq.ws[3].wait.woken, 5UL);

	for (auto &w : waiters)
		sbitmap_del_wait_queue(&w);
	KEXPECT_EQ(t, atomic_read(&sbq.ws_active), 0);
	KEXPECT_TRUE(t, list_empty(&sbq.ws[3].wait.head));

	/* A lost race on the count asks the caller to try again. */
	sbitmap_add_wait_queue(&sbq, &sbq.ws[0], &waiters[0]);
	atomic_set(&sbq.ws[0].wait_cnt, 1);
	KEXPECT_FALSE(t, __sbq_wake_up(&sbq));
	KEXPECT_EQ(t, sbq.ws[0].wait.woken, 1UL);
	sbitmap_del_wait_queue(&waiters[0]);
	sbitmap_queue_free(&sbq);
}

KTEST_SUITE(sbitmap, KTEST_CASE(sbitmap_geometry), KTEST_CASE(sbitmap_word_search),
	    KTEST_CASE(sbitmap_every_bit_once), KTEST_CASE(sbitmap_deferred_free),
	    KTEST_CASE(sbitmap_shallow_and_resize), KTEST_CASE(sbitmap_queue_wake_batch),
	    KTEST_CASE(sbitmap_queue_hints), KTEST_CASE(sbitmap_queue_batched_wakeup));
