/* Scalable bit maps: tag allocation from many CPUs, and the tag queue with batched wake-ups. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/gfp.h>
#include <quarn/list.h>

#define SBQ_WAIT_QUEUES 8
#define SBQ_WAKE_BATCH 8

struct sbitmap_word {
	unsigned long depth;                        /* bits used in this word */
	alignas(64) unsigned long word;             /* allocated bits */
	alignas(64) unsigned long cleared;          /* freed, not yet folded back into `word` */
	alignas(64) spinlock_t swap_lock;           /* guards folding `cleared` into `word` */
};

struct sbitmap {
	unsigned int depth;
	unsigned int shift;
	unsigned int map_nr;
	struct sbitmap_word *map;
	unsigned int alloc_map_nr;  /* words allocated: the bound for growing by resize */
};

/*
 * Stand-in for a wait-queue head (not the scheduler's wait queue): it only counts the
 * exclusive sleepers parked on it and the wake-ups handed out, which is all the queue's batching
 * logic needs to decide who to wake.
 */
struct sbq_wait_queue_head {
	spinlock_t lock;
	struct list_head head;      /* guarded by `lock`: parked sbq_wait entries, oldest first */
	unsigned long woken;        /* guarded by `lock`: sleepers woken so far */
};

struct sbq_wait_state {
	alignas(64) atomic_t wait_cnt;
	struct sbq_wait_queue_head wait;
};

struct sbitmap_queue {
	struct sbitmap sb;
	unsigned int *alloc_hint;   /* per CPU */
	unsigned int wake_batch;
	atomic_t wake_index;
	struct sbq_wait_state *ws;
	atomic_t ws_active;
	bool round_robin;
	unsigned int min_shallow_depth;
};

struct sbq_wait {
	struct sbitmap_queue *sbq;          /* the queue this waiter is counted in, or null */
	struct list_head entry;             /* stand-in wait entry; self-linked when not parked */
	struct sbq_wait_queue_head *wait;   /* the head it was added to, or null */
};

[[nodiscard]] int sbitmap_init_node(struct sbitmap *sb, unsigned int depth, int shift, gfp_t flags, int node);
void sbitmap_free(struct sbitmap *sb);
void sbitmap_resize(struct sbitmap *sb, unsigned int depth);
int sbitmap_get(struct sbitmap *sb, unsigned int alloc_hint, bool round_robin);
int sbitmap_get_shallow(struct sbitmap *sb, unsigned int alloc_hint, unsigned long shallow_depth);
bool sbitmap_any_bit_set(const struct sbitmap *sb);
bool sbitmap_any_bit_clear(const struct sbitmap *sb);
unsigned int __sbitmap_weight(const struct sbitmap *sb, bool set);
int __sbitmap_get_word(unsigned long *word, unsigned long depth, unsigned int hint, bool wrap);

static inline unsigned int sbitmap_bits_per_word(const struct sbitmap *sb) { return 1U << sb->shift; }
static inline unsigned int SB_NR_TO_INDEX(const struct sbitmap *sb, unsigned int bitnr) { return bitnr >> sb->shift; }
static inline unsigned int SB_NR_TO_BIT(const struct sbitmap *sb, unsigned int bitnr)
{
	return bitnr & ((1U << sb->shift) - 1U);
}
/* Frees bit nr lazily: it becomes allocatable once its word is found full and folded. */
static inline void sbitmap_deferred_clear_bit(struct sbitmap *sb, unsigned int bitnr)
{
	__atomic_fetch_or(&sb->map[SB_NR_TO_INDEX(sb, bitnr)].cleared, 1UL << SB_NR_TO_BIT(sb, bitnr),
			  __ATOMIC_SEQ_CST);
}
static inline bool sbitmap_test_bit(const struct sbitmap *sb, unsigned int bitnr)
{
	const struct sbitmap_word *w = &sb->map[SB_NR_TO_INDEX(sb, bitnr)];
	const unsigned long m = 1UL << SB_NR_TO_BIT(sb, bitnr);
	return (READ_ONCE(w->word) & m) && !(READ_ONCE(w->cleared) & m);
}

[[nodiscard]] int sbitmap_queue_init_node(struct sbitmap_queue *sbq, unsigned int depth, int shift,
					  bool round_robin, gfp_t flags, int node);
void sbitmap_queue_free(struct sbitmap_queue *sbq);
void sbitmap_queue_resize(struct sbitmap_queue *sbq, unsigned int depth);
void sbitmap_queue_min_shallow_depth(struct sbitmap_queue *sbq, unsigned int min_shallow_depth);
void sbitmap_queue_update_wake_batch(struct sbitmap_queue *sbq, unsigned int depth);
int __sbitmap_queue_get(struct sbitmap_queue *sbq);
int __sbitmap_queue_get_shallow(struct sbitmap_queue *sbq, unsigned int shallow_depth);
void sbitmap_queue_clear(struct sbitmap_queue *sbq, unsigned int nr, unsigned int cpu);
bool __sbq_wake_up(struct sbitmap_queue *sbq);
void sbitmap_queue_wake_up(struct sbitmap_queue *sbq);
void sbitmap_queue_wake_all(struct sbitmap_queue *sbq);
void sbitmap_add_wait_queue(struct sbitmap_queue *sbq, struct sbq_wait_state *ws, struct sbq_wait *sbq_wait);
void sbitmap_del_wait_queue(struct sbq_wait *sbq_wait);
