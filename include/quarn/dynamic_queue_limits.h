/*
 * Dynamic queue limits: how much data may be outstanding in a hardware queue. The producer adds
 * what it queues; the completion path reports what finished and the limit is raised when the
 * queue starved and lowered, after a hold time, by the slack it consistently had. All counters
 * run free; comparisons use signed 32-bit differences.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>

struct dql {
	/* Producer side. */
	unsigned int num_queued;	/* total ever queued */
	unsigned int adj_limit;		/* limit + num_completed */
	unsigned int last_obj_cnt;	/* size of the last queued object */

	/* Completion side, on its own cache line. */
	unsigned int limit __aligned(64);
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;	/* jiffies */
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;	/* jiffies */
};

#define DQL_MAX_OBJECT (UINT_MAX / 16)
#define DQL_MAX_LIMIT ((UINT_MAX / 2) - DQL_MAX_OBJECT)	/* 0x70000000 */
static_assert(DQL_MAX_LIMIT == 0x70000000);

/* Record count more units queued. */
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(dql->num_queued, dql->num_queued + count);
}

/* How much may still be queued; negative when over the limit. */
static inline int dql_avail(const struct dql *dql)
{
	return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
