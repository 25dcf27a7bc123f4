/*
 * Dynamic interrupt moderation: picks a completion-coalescing profile (microseconds, packets)
 * for a network queue at run time. Every 64 interrupts the traffic rate is measured and compared
 * with the previous measurement; the profile index walks a ladder of five profiles in the
 * direction that improved throughput, and parks when it found the best step or walked too long.
 * A change is applied by the driver's work item, which resets state to DIM_START_MEASURE.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/ktime.h>
#include <quarn/timekeeping.h>

#define NET_DIM_PARAMS_NUM_PROFILES 5
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1
#define DIM_NEVENTS 64	/* events per measurement */

/* Where the coalescing timer starts. */
enum dim_cq_period_mode {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,	/* at the event */
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,	/* at the completion */
	DIM_CQ_PERIOD_NUM_MODES
};

enum dim_state {
	DIM_START_MEASURE,
	DIM_MEASURE_IN_PROGRESS,
	DIM_APPLY_NEW_PROFILE,
};

enum dim_tune_state {
	DIM_PARKING_ON_TOP,
	DIM_PARKING_TIRED,
	DIM_GOING_RIGHT,
	DIM_GOING_LEFT,
};

enum dim_stats_state {
	DIM_STATS_WORSE,
	DIM_STATS_SAME,
	DIM_STATS_BETTER,
};

enum dim_step_result {
	DIM_STEPPED,
	DIM_TOO_TIRED,
	DIM_ON_EDGE,
};

/* A profile as handed to drivers. */
struct dim_cq_moder {
	u16 usec;
	u16 pkts;
	u16 comps;
	u8 cq_period_mode;
};

/* Free-running counters at one moment. */
struct dim_sample {
	ktime_t time;
	u32 pkt_ctr;
	u32 byte_ctr;
	u16 event_ctr;	/* interrupts */
	u32 comp_ctr;
};

/* Rates per millisecond over one measurement. */
struct dim_stats {
	int ppms;	/* packets */
	int bpms;	/* bytes */
	int epms;	/* events */
	int cpms;	/* completions */
	int cpe_ratio;	/* completions per 100 events */
};

/*
 * The driver's deferred step that applies a new profile. It runs from the system work queue
 * once that exists; the driver finds its dim with container_of(work, struct dim, work).
 */
struct dim_work {
	void (*func)(struct dim_work *work);
};
void dim_queue_work(struct dim_work *work);

struct dim {
	u8 state;			/* enum dim_state */
	struct dim_stats prev_stats;
	struct dim_sample start_sample;
	struct dim_sample measuring_sample;
	struct dim_work work;
	void *priv;
	u8 profile_ix;			/* 0 .. NET_DIM_PARAMS_NUM_PROFILES - 1 */
	u8 mode;			/* enum dim_cq_period_mode */
	u8 tune_state;			/* enum dim_tune_state */
	u8 steps_right;
	u8 steps_left;
	u8 tired;
};

/* Record the counters now into s. */
static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, struct dim_sample *s)
{
	s->time = ktime_get();
	s->pkt_ctr = (u32)packets;
	s->byte_ctr = (u32)bytes;
	s->event_ctr = event_ctr;
}

/* The shared steps (also used by the RDMA completion-queue variant). */
bool dim_on_top(struct dim *dim);
void dim_turn(struct dim *dim);
void dim_park_on_top(struct dim *dim);
void dim_park_tired(struct dim *dim);
/* Rates between two samples; curr is left alone when less than 1 us passed. */
void dim_calc_stats(struct dim_sample *start, struct dim_sample *end, struct dim_stats *curr_stats);

struct dim_cq_moder net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_rx_moderation(u8 cq_period_mode);
struct dim_cq_moder net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
struct dim_cq_moder net_dim_get_def_tx_moderation(u8 cq_period_mode);
/* Feed the queue's counters; called from its interrupt or polling path. */
void net_dim(struct dim *dim, struct dim_sample end_sample);
