/*
 * Scalable bit maps: words on separate cache lines searched from per-CPU hints, frees collected
 * in a per-word cleared mask and folded back in batches, and the tag queue whose sleepers are
 * woken a batch at a time over a ring of wait queues.
 */
#include <quarn/sbitmap.h>
#include <quarn/bitops.h>
#include <quarn/bug.h>
#include <quarn/cpumask.h>
#include <quarn/kernel.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <asm/irqflags.h>
#include <asm/processor.h>

/* --- stand-in wait queue: counts exclusive sleepers and wake-ups ------------------------------ */

static void sbq_init_waitqueue_head(struct sbq_wait_queue_head *wq)
{
	spin_lock_init(&wq->lock);
	INIT_LIST_HEAD(&wq->head);
	wq->woken = 0;
}

static bool waitqueue_active(struct sbq_wait_queue_head *wq)
{
	spin_irqsave_guard g(&wq->lock);
	return !list_empty(&wq->head);
}

/* Wakes up to nr exclusive sleepers. */
static void wake_up_nr(struct sbq_wait_queue_head *wq, int nr)
{
	spin_irqsave_guard g(&wq->lock);
	while (nr-- > 0 && !list_empty(&wq->head)) {
		list_del_init(wq->head.next);
		wq->woken++;
	}
}

static void wake_up(struct sbq_wait_queue_head *wq)
{
	wake_up_nr(wq, 1);
}

/* --- the bit map -------------------------------------------------------------------------------- */

static bool sbitmap_deferred_clear(struct sbitmap_word *map)
{
	spin_irqsave_guard g(&map->swap_lock);
	if (!READ_ONCE(map->cleared))
		return false;
	const unsigned long mask = __atomic_exchange_n(&map->cleared, 0UL, __ATOMIC_SEQ_CST);
	__atomic_fetch_and(&map->word, ~mask, __ATOMIC_SEQ_CST);
	return true;
}

static void sbitmap_set_word_depths(struct sbitmap *sb, unsigned int depth)
{
	const unsigned int bits_per_word = 1U << sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		sb->map[i].depth = depth < bits_per_word ? depth : bits_per_word;
		depth -= (unsigned int)sb->map[i].depth;
	}
}

int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node)
{
	if (shift < 0) {
		shift = 6;
		if (depth >= 4) {
			while ((4U << shift) > depth)
				shift--;
		}
	}
	if (shift > 6)
		return -EINVAL;

	const unsigned int bits_per_word = 1U << shift;
	sb->shift = (unsigned int)shift;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	sb->alloc_map_nr = sb->map_nr;
	if (depth == 0) {
		sb->map = nullptr;
		return 0;
	}
	sb->map = static_cast<struct sbitmap_word *>(
		kzalloc_node(sb->map_nr * sizeof(*sb->map), flags, node));
	if (!sb->map)
		return -ENOMEM;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		spin_lock_init(&sb->map[i].swap_lock);
	sbitmap_set_word_depths(sb, depth);
	return 0;
}

void sbitmap_free(struct sbitmap *sb)
{
	kfree(sb->map);
	sb->map = nullptr;
}

void sbitmap_resize(struct sbitmap *sb, unsigned int depth)
{
	const unsigned int bits_per_word = 1U << sb->shift;
	for (unsigned int i = 0; i < sb->map_nr; i++)
		sbitmap_deferred_clear(&sb->map[i]);
	/* The word array was sized for the creation depth: a deeper map cannot be expressed. */
	const unsigned int capacity = sb->alloc_map_nr * bits_per_word;
	if (WARN_ON(depth > capacity))
		depth = capacity;
	sb->depth = depth;
	sb->map_nr = DIV_ROUND_UP(depth, bits_per_word);
	sbitmap_set_word_depths(sb, depth);
}

int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap)
{
	const unsigned int orig_hint = hint;
	if (depth == 0)
		return -1;
	for (;;) {
		const unsigned long nr = find_next_zero_bit(word, depth, hint);
		if (unlikely(nr >= depth)) {
			/* Ran off the end: one more pass from 0 unless that pass already started there. */
			if (hint && orig_hint && wrap) {
				hint = 0;
				continue;
			}
			return -1;
		}
		if (!(__atomic_fetch_or(word, 1UL << nr, __ATOMIC_ACQUIRE) & (1UL << nr)))
			return (int)nr;
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
	}
}

static int sbitmap_find_bit_in_index(struct sbitmap *sb, unsigned int index, unsigned long depth,
				     unsigned int alloc_hint, bool wrap)
{
	struct sbitmap_word *map = &sb->map[index];
	int nr;
	do {
		nr = __sbitmap_get_word(&map->word, depth, alloc_hint, wrap);
		if (nr != -1)
			break;
	} while (sbitmap_deferred_clear(map));
	return nr;
}

int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin)
{
	if (sb->depth == 0)
		return -1;
	if (alloc_hint >= sb->depth)
		alloc_hint = 0;
	unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);
	/* Round robin starts inside the hinted word and does not wrap there; otherwise bit 0, wrapping. */
	unsigned int bit = round_robin ? SB_NR_TO_BIT(sb, alloc_hint) : 0;

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const int nr = sbitmap_find_bit_in_index(sb, index, sb->map[index].depth, bit, !round_robin);
		if (nr != -1)
			return (int)(index << sb->shift) + nr;
		bit = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

int sbitmap_get_shallow(struct sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth)
{
	if (sb->depth == 0)
		return -1;
	if (alloc_hint >= sb->depth)
		alloc_hint = 0;
	unsigned int index = SB_NR_TO_INDEX(sb, alloc_hint);
	unsigned int bit = SB_NR_TO_BIT(sb, alloc_hint);

	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const unsigned long depth = sb->map[index].depth < shallow_depth ? sb->map[index].depth
										   : shallow_depth;
		const int nr = sbitmap_find_bit_in_index(sb, index, depth, bit, true);
		if (nr != -1)
			return (int)(index << sb->shift) + nr;
		bit = 0;
		if (++index >= sb->map_nr)
			index = 0;
	}
	return -1;
}

bool sbitmap_any_bit_set(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++)
		if (READ_ONCE(sb->map[i].word) & ~READ_ONCE(sb->map[i].cleared))
			return true;
	return false;
}

bool sbitmap_any_bit_clear(const struct sbitmap *sb)
{
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		const unsigned long word = READ_ONCE(w->word) & ~READ_ONCE(w->cleared);
		if (find_first_zero_bit(&word, w->depth) < w->depth)
			return true;
	}
	return false;
}

unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set)
{
	unsigned int weight = 0;
	for (unsigned int i = 0; i < sb->map_nr; i++) {
		const struct sbitmap_word *w = &sb->map[i];
		unsigned long bits = set ? READ_ONCE(w->word) : READ_ONCE(w->cleared);
		if (w->depth < BITS_PER_LONG)
			bits &= (1UL << w->depth) - 1;
		weight += (unsigned int)hweight_long(bits);
	}
	return weight;
}

/* --- the tag queue ------------------------------------------------------------------------------ */

/* A small pseudo-random source for spreading CPUs' first hints; quality does not matter. */
static unsigned int sbq_prandom_below(unsigned int depth)
{
	static unsigned long state = 0x9e3779b97f4a7c15UL;
	unsigned long x = __atomic_load_n(&state, __ATOMIC_RELAXED);
	x ^= x << 13;
	x ^= x >> 7;
	x ^= x << 17;
	__atomic_store_n(&state, x, __ATOMIC_RELAXED);
	return depth ? (unsigned int)((x >> 16) % depth) : 0;
}

static unsigned int sbq_calc_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	const unsigned int bits_per_word = 1U << sbq->sb.shift;
	const unsigned int shallow = sbq->min_shallow_depth < bits_per_word ? sbq->min_shallow_depth : bits_per_word;
	const unsigned int rem = depth % bits_per_word;
	depth = (depth >> sbq->sb.shift) * shallow + (rem < shallow ? rem : shallow);
	unsigned int batch = depth / SBQ_WAIT_QUEUES;
	if (batch < 1)
		batch = 1;
	if (batch > SBQ_WAKE_BATCH)
		batch = SBQ_WAKE_BATCH;
	return batch;
}

int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift, bool round_robin,
			    gfp_t flags, int node)
{
	int ret = sbitmap_init_node(&sbq->sb, depth, shift, flags, node);
	if (ret)
		return ret;

	sbq->alloc_hint = alloc_percpu_gfp(unsigned int, flags);
	if (!sbq->alloc_hint) {
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(sbq->alloc_hint, cpu) = (depth && !round_robin) ? sbq_prandom_below(depth) : 0;

	sbq->min_shallow_depth = UINT_MAX;
	sbq->wake_batch = sbq_calc_wake_batch(sbq, depth);
	atomic_set(&sbq->wake_index, 0);
	atomic_set(&sbq->ws_active, 0);

	sbq->ws = static_cast<struct sbq_wait_state *>(
		kzalloc_node(SBQ_WAIT_QUEUES * sizeof(*sbq->ws), flags, node));
	if (!sbq->ws) {
		free_percpu(sbq->alloc_hint);
		sbitmap_free(&sbq->sb);
		return -ENOMEM;
	}
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		sbq_init_waitqueue_head(&sbq->ws[i].wait);
		atomic_set(&sbq->ws[i].wait_cnt, (int)sbq->wake_batch);
	}
	sbq->round_robin = round_robin;
	return 0;
}

void sbitmap_queue_free(struct sbitmap_queue *sbq)
{
	kfree(sbq->ws);
	sbq->ws = nullptr;
	free_percpu(sbq->alloc_hint);
	sbq->alloc_hint = nullptr;
	sbitmap_free(&sbq->sb);
}

void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth)
{
	const unsigned int wake_batch = sbq_calc_wake_batch(sbq, depth);
	if (sbq->wake_batch != wake_batch) {
		WRITE_ONCE(sbq->wake_batch, wake_batch);
		/* Publish the batch before the counts restart: pairs with the barrier in the wake-up step. */
		smp_mb();
		for (int i = 0; i < SBQ_WAIT_QUEUES; i++)
			atomic_set(&sbq->ws[i].wait_cnt, 1);
	}
}

void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth)
{
	sbitmap_queue_update_wake_batch(sbq, depth);
	sbitmap_resize(&sbq->sb, depth);
}

void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth)
{
	sbq->min_shallow_depth = min_shallow_depth;
	sbitmap_queue_update_wake_batch(sbq, sbq->sb.depth);
}

static void sbq_update_hint_after_get(struct sbitmap_queue *sbq, unsigned int hint, int nr)
{
	const unsigned int depth = READ_ONCE(sbq->sb.depth);
	if (nr == -1) {
		this_cpu_write(*sbq->alloc_hint, 0U);
	} else if ((unsigned int)nr == hint || unlikely(sbq->round_robin)) {
		hint = (unsigned int)nr + 1;
		if (hint >= depth - 1)
			hint = 0;
		this_cpu_write(*sbq->alloc_hint, hint);
	}
}

static unsigned int sbq_load_hint(struct sbitmap_queue *sbq)
{
	const unsigned int depth = READ_ONCE(sbq->sb.depth);
	unsigned int hint = this_cpu_read(*sbq->alloc_hint);
	if (unlikely(hint >= depth)) {
		hint = sbq_prandom_below(depth);
		this_cpu_write(*sbq->alloc_hint, hint);
	}
	return hint;
}

int __sbitmap_queue_get(struct sbitmap_queue *sbq)
{
	const unsigned int hint = sbq_load_hint(sbq);
	const int nr = sbitmap_get(&sbq->sb, hint, sbq->round_robin);
	sbq_update_hint_after_get(sbq, hint, nr);
	return nr;
}

int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth)
{
	WARN_ON_ONCE(shallow_depth < sbq->min_shallow_depth);
	const unsigned int hint = sbq_load_hint(sbq);
	const int nr = sbitmap_get_shallow(&sbq->sb, hint, shallow_depth);
	sbq_update_hint_after_get(sbq, hint, nr);
	return nr;
}

static struct sbq_wait_state *sbq_wake_ptr(struct sbitmap_queue *sbq)
{
	if (!atomic_read(&sbq->ws_active))
		return nullptr;
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait)) {
			if (wake_index != atomic_read(&sbq->wake_index))
				atomic_set(&sbq->wake_index, wake_index);
			return ws;
		}
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
	return nullptr;
}

bool __sbq_wake_up(struct sbitmap_queue *sbq)
{
	struct sbq_wait_state *ws = sbq_wake_ptr(sbq);
	if (!ws)
		return false;

	const int wait_cnt = atomic_dec_return(&ws->wait_cnt);
	if (wait_cnt > 0)
		return false;

	const unsigned int wake_batch = READ_ONCE(sbq->wake_batch);
	/* Pairs with the barrier in sbitmap_queue_update_wake_batch(): see the new batch first. */
	smp_mb();
	int expected = wait_cnt;
	if (atomic_try_cmpxchg(&ws->wait_cnt, &expected, (int)wake_batch)) {
		int wake_index = atomic_read(&sbq->wake_index);
		atomic_cmpxchg(&sbq->wake_index, wake_index, (wake_index + 1) % SBQ_WAIT_QUEUES);
		wake_up_nr(&ws->wait, (int)wake_batch);
		return false;
	}
	return true;
}

void sbitmap_queue_wake_up(struct sbitmap_queue *sbq)
{
	while (__sbq_wake_up(sbq))
		;
}

void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu)
{
	smp_mb();
	sbitmap_deferred_clear_bit(&sbq->sb, nr);
	smp_mb();
	sbitmap_queue_wake_up(sbq);
	if (likely(!sbq->round_robin && nr < sbq->sb.depth))
		*per_cpu_ptr(sbq->alloc_hint, cpu) = nr;
}

void sbitmap_queue_wake_all(struct sbitmap_queue *sbq)
{
	smp_mb();
	int wake_index = atomic_read(&sbq->wake_index);
	for (int i = 0; i < SBQ_WAIT_QUEUES; i++) {
		struct sbq_wait_state *ws = &sbq->ws[wake_index];
		if (waitqueue_active(&ws->wait))
			wake_up(&ws->wait);
		wake_index = (wake_index + 1) % SBQ_WAIT_QUEUES;
	}
}

void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait)
{
	if (!sbq_wait->sbq) {
		sbq_wait->sbq = sbq;
		atomic_inc(&sbq->ws_active);
	}
	{
		spin_irqsave_guard g(&ws->wait.lock);
		list_add_tail(&sbq_wait->entry, &ws->wait.head);
	}
	sbq_wait->wait = &ws->wait;
}

void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait)
{
	struct sbq_wait_queue_head *wq = sbq_wait->wait;
	if (wq) {
		spin_irqsave_guard g(&wq->lock);
		list_del_init(&sbq_wait->entry);  /* a woken entry is already unlinked */
		sbq_wait->wait = nullptr;
	}
	if (sbq_wait->sbq) {
		atomic_dec(&sbq_wait->sbq->ws_active);
		sbq_wait->sbq = nullptr;
	}
}
