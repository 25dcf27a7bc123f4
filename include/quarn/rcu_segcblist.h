/*
 * RCU callback lists: a plain list with a tail pointer and counts, and the segmented list that
 * keeps callbacks in four consecutive segments (done, wait, next-ready, next) cut by tail
 * pointers, so that queueing, promotion at a grace-period end and extraction are constant time.
 * No locking here: the owner of a list serialises every operation on it.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

struct rcu_cblist {
	struct callback_head *head;
	struct callback_head **tail;
	long len;
	long len_lazy;
};

#define RCU_CBLIST_INITIALIZER(n) { .head = nullptr, .tail = &(n).head, .len = 0, .len_lazy = 0 }

enum : int { RCU_DONE_TAIL = 0, RCU_WAIT_TAIL = 1, RCU_NEXT_READY_TAIL = 2, RCU_NEXT_TAIL = 3,
	     RCU_CBLIST_NSEGS = 4 };
#define SEG_DONE RCU_DONE_TAIL
#define SEG_WAIT RCU_WAIT_TAIL
#define SEG_NEXT_READY RCU_NEXT_READY_TAIL
#define SEG_NEXT RCU_NEXT_TAIL

struct rcu_segcblist {
	struct callback_head *head;
	struct callback_head **tails[RCU_CBLIST_NSEGS];
	unsigned long gp_seq[RCU_CBLIST_NSEGS];
	long len; /* read without the owner's lock by other CPUs */
	long len_lazy;
	u8 enabled;
	u8 offloaded;
};

#define RCU_SEGCBLIST_INITIALIZER(n)                                                          \
	{ .head = nullptr, .tails = { &(n).head, &(n).head, &(n).head, &(n).head },           \
	  .gp_seq = {}, .len = 0, .len_lazy = 0, .enabled = 1, .offloaded = 0 }

/* Wrap-safe grace-period number order: a before b when (long)(a - b) < 0. */
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (unsigned long)((a) - (b)))
#define ULONG_CMP_LT(a, b) (ULONG_MAX / 2 < (unsigned long)((a) - (b)))

void rcu_cblist_init(struct rcu_cblist *rclp);
void rcu_cblist_enqueue(struct rcu_cblist *rclp, struct callback_head *rhp);
struct callback_head *rcu_cblist_dequeue(struct rcu_cblist *rclp);
void rcu_cblist_flush_enqueue(struct rcu_cblist *drclp, struct rcu_cblist *srclp,
			      struct callback_head *rhp);

static inline long rcu_segcblist_n_cbs(struct rcu_segcblist *rsclp) { return READ_ONCE(rsclp->len); }
static inline long rcu_segcblist_n_lazy_cbs(struct rcu_segcblist *rsclp) { return rsclp->len_lazy; }
static inline bool rcu_segcblist_empty(struct rcu_segcblist *rsclp) { return !READ_ONCE(rsclp->head); }
static inline bool rcu_segcblist_is_enabled(struct rcu_segcblist *rsclp) { return rsclp->enabled; }
static inline bool rcu_segcblist_is_offloaded(struct rcu_segcblist *rsclp) { return rsclp->offloaded; }
/* True when segment seg is empty. */
static inline bool rcu_segcblist_segempty(struct rcu_segcblist *rsclp, int seg)
{
	if (seg == RCU_DONE_TAIL)
		return &rsclp->head == rsclp->tails[RCU_DONE_TAIL];
	return rsclp->tails[seg - 1] == rsclp->tails[seg];
}
/* True when every segment from seg onwards is empty. */
static inline bool rcu_segcblist_restempty(struct rcu_segcblist *rsclp, int seg)
{
	return !READ_ONCE(*READ_ONCE(rsclp->tails[seg]));
}

void rcu_segcblist_init(struct rcu_segcblist *rsclp);
void rcu_segcblist_disable(struct rcu_segcblist *rsclp);
void rcu_segcblist_offload(struct rcu_segcblist *rsclp);
void rcu_segcblist_set_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_add_len(struct rcu_segcblist *rsclp, long v);
void rcu_segcblist_inc_len(struct rcu_segcblist *rsclp);
long rcu_segcblist_xchg_len(struct rcu_segcblist *rsclp, long v);
bool rcu_segcblist_ready_cbs(struct rcu_segcblist *rsclp);
bool rcu_segcblist_pend_cbs(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_cb(struct rcu_segcblist *rsclp);
struct callback_head *rcu_segcblist_first_pend_cb(struct rcu_segcblist *rsclp);
bool rcu_segcblist_nextgp(struct rcu_segcblist *rsclp, unsigned long *lp);
void rcu_segcblist_enqueue(struct rcu_segcblist *rsclp, struct callback_head *rhp, bool lazy);
bool rcu_segcblist_entrain(struct rcu_segcblist *rsclp, struct callback_head *rhp, bool lazy);
void rcu_segcblist_extract_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_extract_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_count(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_done_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_insert_pend_cbs(struct rcu_segcblist *rsclp, struct rcu_cblist *rclp);
void rcu_segcblist_advance(struct rcu_segcblist *rsclp, unsigned long seq);
bool rcu_segcblist_accelerate(struct rcu_segcblist *rsclp, unsigned long seq);
void rcu_segcblist_merge(struct rcu_segcblist *dst_rsclp, struct rcu_segcblist *src_rsclp);
