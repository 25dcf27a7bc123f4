/*
 * The update-side library shared by the RCU flavours: the switches that make grace-period
 * waits expedited or normal, waiting for grace periods of several flavours at once, the
 * run-time mode switch and the boot announcements of non-default settings.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/atomic.h>
#include <quarn/rcupdate.h>
#include <quarn/rcupdate_wait.h>
#include <quarn/completion.h>
#include <quarn/moduleparam.h>
#include <quarn/printk.h>
#include <quarn/sched.h>
#include "rcu.h"

#ifdef MODULE_PARAM_PREFIX
#undef MODULE_PARAM_PREFIX
#endif
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_expedited;
module_param(rcu_expedited, int, 0);
int rcu_normal;
module_param(rcu_normal, int, 0);
static int rcu_normal_after_boot;
module_param(rcu_normal_after_boot, int, 0);

int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_timeout = 60;
module_param(rcu_cpu_stall_timeout, int, 0644);
int rcu_task_stall_timeout = 150000;
module_param(rcu_task_stall_timeout, int, 0644);

/* Every wait during boot is expedited until rcu_end_inkernel_boot. */
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);

bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void)
{
	return rcu_expedited || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
}

void wakeme_after_rcu(struct rcu_head *head)
{
	struct rcu_synchronize *rcu = container_of(head, struct rcu_synchronize, head);
	complete(&rcu->completion);
}

void __wait_rcu_gp(bool checktiny, int n, call_rcu_func_t *crcu_array, struct rcu_synchronize *rs_array)
{
	int i, j;

	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu) {
			might_sleep();
			continue;
		}
		init_completion(&rs_array[i].completion);
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			(crcu_array[i])(&rs_array[i].head, wakeme_after_rcu);
	}
	for (i = 0; i < n; i++) {
		if (checktiny && crcu_array[i] == call_rcu)
			continue;
		for (j = 0; j < i; j++)
			if (crcu_array[j] == crcu_array[i])
				break;
		if (j == i)
			wait_for_completion(&rs_array[i].completion);
	}
}

void rcu_early_boot_tests(void)
{
}

void rcu_test_sync_prims(void)
{
}

void do_trace_rcu_torture_read(const char *rcutorturename, struct rcu_head *rhp, unsigned long secs,
			       unsigned long c_old, unsigned long c)
{
}

static int __init rcu_set_runtime_mode(void)
{
	rcu_test_sync_prims();
	rcu_scheduler_active = RCU_SCHEDULER_RUNNING;
	rcu_test_sync_prims();
	return 0;
}
core_initcall(rcu_set_runtime_mode);

void rcupdate_announce_bootup_oddness(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != 60)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
	if (rcu_task_stall_timeout != 150000)
		pr_info("\tTasks-RCU CPU stall warnings timeout set to %d (rcu_task_stall_timeout).\n",
			rcu_task_stall_timeout);
	else
		pr_info("\tTasks RCU enabled.\n");
}
