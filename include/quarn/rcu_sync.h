/*
 * rcu_sync: lets a rarely active writer move readers from a fast path to a slow path and back,
 * with at most one grace period per transition and none while writers keep coming.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/wait.h>
#include <quarn/rcupdate.h>

enum rcu_sync_state { GP_IDLE = 0, GP_ENTER = 1, GP_PASSED = 2, GP_EXIT = 3, GP_REPLAY = 4 };

struct rcu_sync {
	int gp_state;
	int gp_count;
	wait_queue_head_t gp_wait;
	struct rcu_head cb_head;
};

/* Readers test this inside an RCU read-side section. */
static inline bool rcu_sync_is_idle(struct rcu_sync *rsp)
{
	return !READ_ONCE(rsp->gp_state);
}

void rcu_sync_init(struct rcu_sync *rsp);
void rcu_sync_enter_start(struct rcu_sync *rsp);
void rcu_sync_enter(struct rcu_sync *rsp);
void rcu_sync_exit(struct rcu_sync *rsp);
void rcu_sync_dtor(struct rcu_sync *rsp);

#define __RCU_SYNC_INITIALIZER(name)                                                    \
	{ .gp_state = 0, .gp_count = 0, .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER(name.gp_wait), \
	  .cb_head = {} }
