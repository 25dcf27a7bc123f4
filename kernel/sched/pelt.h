/*
 * Per-entity load tracking arithmetic: geometrically decaying sums of runnable and running
 * time (a contribution halves every 32 periods of 1024 units of 1024 ns), and the averages
 * derived from them for fair entities and queues and for the real-time and deadline classes.
 */
#pragma once
#include <quarn/types.h>

struct sched_avg;
struct sched_entity;
struct cfs_rq;
struct rq;

#define LOAD_AVG_PERIOD 32
#define LOAD_AVG_MAX    47742
/* Units a sum needs to reach full weight, given the units in the current period. */
#define PELT_DIVIDER(contrib) (LOAD_AVG_MAX - 1024 + (contrib))

u64 decay_load(u64 val, u64 n);
u32 __accumulate_pelt_segments(u64 periods, u32 d1, u32 d3);
int ___update_load_sum(u64 now, struct sched_avg *sa, unsigned long load, unsigned long runnable, int running);
void ___update_load_avg(struct sched_avg *sa, unsigned long load, unsigned long runnable);

int __update_load_avg_blocked_se(u64 now, struct sched_entity *se);
int __update_load_avg_se(u64 now, struct cfs_rq *cfs_rq, struct sched_entity *se);
int __update_load_avg_cfs_rq(u64 now, struct cfs_rq *cfs_rq);
int update_rt_rq_load_avg(u64 now, struct rq *rq, int running);
int update_dl_rq_load_avg(u64 now, struct rq *rq, int running);
