/*
 * The single priority scale of tasks: deadline -1, real-time 0..99 (99 minus the user
 * priority), everything else 100..139 (120 plus nice); smaller is more urgent.
 */
#pragma once
#include <quarn/sched.h>

#define MAX_DL_PRIO 0

/* The priority of a deadline task, and the level a CPU without tasks stands for. */
#define DL_TASK_PRIO (MAX_DL_PRIO - 1)
#define IDLE_CPU_PRIO MAX_PRIO

static inline bool dl_prio(int prio) { return prio < MAX_DL_PRIO; }
static inline bool rt_prio(int prio) { return prio < MAX_RT_PRIO; }

static inline bool fair_policy(int policy) { return policy == SCHED_NORMAL || policy == SCHED_BATCH; }
static inline bool idle_policy(int policy) { return policy == SCHED_IDLE; }
static inline bool rt_policy(int policy) { return policy == SCHED_FIFO || policy == SCHED_RR; }
static inline bool dl_policy(int policy) { return policy == SCHED_DEADLINE; }
static inline bool valid_policy(int policy)
{
	return idle_policy(policy) || fair_policy(policy) || rt_policy(policy) || dl_policy(policy);
}
