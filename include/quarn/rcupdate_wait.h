/* Waiting for grace periods of one or more RCU flavours with an on-stack callback. */
#pragma once
#include <quarn/rcupdate.h>
#include <quarn/completion.h>

struct rcu_synchronize {
	struct rcu_head head;
	struct completion completion;
};

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array);

/* Wait for one grace period of each distinct flavour given. */
#define _wait_rcu_gp(checktiny, ...)                                                          \
	do {                                                                                  \
		call_rcu_func_t __crcu_array[] = { __VA_ARGS__ };                             \
		struct rcu_synchronize __rs_array[ARRAY_SIZE(__crcu_array)];                  \
		__wait_rcu_gp(checktiny, ARRAY_SIZE(__crcu_array), __crcu_array, __rs_array); \
	} while (0)
#define wait_rcu_gp(...) _wait_rcu_gp(false, __VA_ARGS__)
