/*
 * CPU hot-plug state table: the steps of the ladder, the per-CPU hot-plug record, the
 * registration of fixed and dynamic states (single and multi-instance), the invocation of one
 * callback with fault injection, and what a registration does on CPUs already past its state.
 * Moving CPUs along the ladder is the bring-up engine's; it uses cpuhp_invoke_callback.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpuhotplug.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/mutex.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/smpboot.h>
#include <quarn/perf_event.h>
#include <quarn/workqueue.h>
#include <quarn/hrtimer.h>
#include <quarn/smp.h>
#include <quarn/relay.h>
#include <quarn/rcupdate.h>
#include <quarn/timer.h>
#include <quarn/cpu.h>
#include <quarn/sched.h>
#include <quarn/irq.h>
#include <quarn/nmi.h>

DEFINE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state) = {
	.state = CPUHP_OFFLINE,
	.target = CPUHP_OFFLINE,
	.fail = CPUHP_INVALID,
};

static DEFINE_MUTEX(cpuhp_state_mutex);

struct cpuhp_row {
	enum cpuhp_state state;
	const char *name;
	int (*startup)(unsigned int cpu);
	int (*teardown)(unsigned int cpu);
	bool cant_stop;
};

static const struct cpuhp_row cpuhp_fixed_rows[] = {
	{ CPUHP_OFFLINE, "offline", nullptr, nullptr, false },
	{ CPUHP_CREATE_THREADS, "threads:prepare", smpboot_create_threads, nullptr, true },
	{ CPUHP_PERF_PREPARE, "perf:prepare", perf_event_init_cpu, perf_event_exit_cpu, false },
	{ CPUHP_WORKQUEUE_PREP, "workqueue:prepare", workqueue_prepare_cpu, nullptr, false },
	{ CPUHP_HRTIMERS_PREPARE, "hrtimers:prepare", hrtimers_prepare_cpu, hrtimers_dead_cpu, false },
	{ CPUHP_SMPCFD_PREPARE, "smpcfd:prepare", smpcfd_prepare_cpu, smpcfd_dead_cpu, false },
	{ CPUHP_RELAY_PREPARE, "relay:prepare", relay_prepare_cpu, nullptr, false },
	{ CPUHP_SLAB_PREPARE, "slab:prepare", nullptr, nullptr, false },
	{ CPUHP_RCUTREE_PREP, "RCU/tree:prepare", rcutree_prepare_cpu, rcutree_dead_cpu, false },
	{ CPUHP_TIMERS_PREPARE, "timers:prepare", timers_prepare_cpu, timers_dead_cpu, false },
	{ CPUHP_BRINGUP_CPU, "cpu:bringup", bringup_cpu, finish_cpu, true },
	{ CPUHP_AP_IDLE_DEAD, "idle:dead", nullptr, nullptr, false },
	{ CPUHP_AP_OFFLINE, "ap:offline", nullptr, nullptr, true },
	{ CPUHP_AP_SCHED_STARTING, "sched:starting", sched_cpu_starting, sched_cpu_dying, false },
	{ CPUHP_AP_RCUTREE_DYING, "RCU/tree:dying", nullptr, rcutree_dying_cpu, false },
	{ CPUHP_AP_SMPCFD_DYING, "smpcfd:dying", nullptr, smpcfd_dying_cpu, false },
	{ CPUHP_AP_ONLINE, "ap:online", nullptr, nullptr, false },
	{ CPUHP_TEARDOWN_CPU, "cpu:teardown", nullptr, takedown_cpu, true },
	{ CPUHP_AP_SMPBOOT_THREADS, "smpboot/threads:online", smpboot_unpark_threads, smpboot_park_threads, false },
	{ CPUHP_AP_IRQ_AFFINITY_ONLINE, "irq/affinity:online", irq_affinity_online_cpu, nullptr, false },
	{ CPUHP_AP_PERF_ONLINE, "perf:online", perf_event_init_cpu, perf_event_exit_cpu, false },
	{ CPUHP_AP_WATCHDOG_ONLINE, "lockup_detector:online", lockup_detector_online_cpu,
	  lockup_detector_offline_cpu, false },
	{ CPUHP_AP_WORKQUEUE_ONLINE, "workqueue:online", workqueue_online_cpu, workqueue_offline_cpu, false },
	{ CPUHP_AP_RCUTREE_ONLINE, "RCU/tree:online", rcutree_online_cpu, rcutree_offline_cpu, false },
	{ CPUHP_AP_ACTIVE, "sched:active", sched_cpu_activate, sched_cpu_deactivate, false },
	{ CPUHP_ONLINE, "online", nullptr, nullptr, false },
};

/* The step table, one entry per state number. Filled from the fixed rows at first use. */
static struct cpuhp_step cpuhp_hp_states[CPUHP_ONLINE + 1];
static bool cpuhp_table_ready;

static void cpuhp_fill_fixed_rows(void)
{
	if (cpuhp_table_ready)
		return;
	for (const auto &r : cpuhp_fixed_rows) {
		struct cpuhp_step *sp = &cpuhp_hp_states[r.state];
		sp->name = r.name;
		sp->startup.single = r.startup;
		sp->teardown.single = r.teardown;
		sp->cant_stop = r.cant_stop;
		sp->multi_instance = false;
		sp->list.first = nullptr;
	}
	cpuhp_table_ready = true;
}

struct cpuhp_step *cpuhp_get_step(enum cpuhp_state state)
{
	cpuhp_fill_fixed_rows();
	return &cpuhp_hp_states[state];
}

struct cpuhp_cpu_state *cpuhp_cpu_state_of(unsigned int cpu)
{
	return &per_cpu(cpuhp_state, cpu);
}

bool cpuhp_is_ap_state(enum cpuhp_state state)
{
	/* The teardown of a CPU runs on the controlling CPU, though it sits among the AP states. */
	return state > CPUHP_BRINGUP_CPU && state != CPUHP_TEARDOWN_CPU;
}

bool cpuhp_is_atomic_state(enum cpuhp_state state)
{
	return CPUHP_AP_IDLE_DEAD <= state && state < CPUHP_AP_ONLINE;
}

static inline int (*cpuhp_single_cb(struct cpuhp_step *step, bool bringup))(unsigned int)
{
	return bringup ? step->startup.single : step->teardown.single;
}

static inline int (*cpuhp_multi_cb(struct cpuhp_step *step, bool bringup))(unsigned int, struct hlist_node *)
{
	return bringup ? step->startup.multi : step->teardown.multi;
}

int cpuhp_invoke_callback(unsigned int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node,
			  struct hlist_node **lastp)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	struct cpuhp_step *step = cpuhp_get_step(state);
	int ret;

	/* Fault injection: one invocation of the chosen state fails, then the setting clears. */
	if (st->fail == state) {
		st->fail = CPUHP_INVALID;
		if (!(bringup ? step->startup.single : step->teardown.single))
			return 0;
		return -EAGAIN;
	}

	if (!step->multi_instance) {
		WARN_ON_ONCE(lastp && *lastp);
		int (*cb)(unsigned int) = cpuhp_single_cb(step, bringup);
		if (!cb)
			return 0;
		return cb(cpu);
	}

	int (*cbm)(unsigned int, struct hlist_node *) = cpuhp_multi_cb(step, bringup);
	if (!cbm)
		return 0;

	/* One instance. */
	if (node) {
		WARN_ON_ONCE(lastp && *lastp);
		return cbm(cpu, node);
	}

	/* Crossing the state: every instance, newest first. */
	int cnt = 0;
	for (node = step->list.first; node; node = node->next) {
		if (lastp && node == *lastp)
			break;
		ret = cbm(cpu, node);
		if (ret) {
			if (!lastp)
				goto err;
			*lastp = node;
			return ret;
		}
		cnt++;
	}
	if (lastp)
		*lastp = nullptr;
	return 0;

err:
	/* Undo the instances that succeeded, with the callback of the other direction. */
	{
		int (*undo)(unsigned int, struct hlist_node *) = cpuhp_multi_cb(step, !bringup);
		if (!undo)
			return ret;
		for (node = step->list.first; node && cnt--; node = node->next)
			WARN_ON_ONCE(undo(cpu, node));
	}
	return ret;
}

/*
 * Run one state's callback for one CPU outside a CPU operation. Callbacks of AP states run on
 * the CPU itself through its hot-plug thread once it has one; with only the boot CPU up and no
 * thread yet they run here.
 */
static int cpuhp_issue_call(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int ret;

	if (!(bringup ? sp->startup.single : sp->teardown.single))
		return 0;

	if (cpuhp_is_ap_state(state)) {
		if (!cpu_online(cpu))
			return 0;
		struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
		if (!st->thread || cpu == (int)smp_processor_id())
			ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
		else
			ret = cpuhp_invoke_ap_callback(cpu, state, bringup, node);
	} else {
		ret = cpuhp_invoke_callback(cpu, state, bringup, node, nullptr);
	}
	/* Tear-down callbacks must not fail: the state would be left half-removed. */
	BUG_ON(ret && !bringup);
	return ret;
}

static void cpuhp_rollback_install(int failedcpu, enum cpuhp_state state, struct hlist_node *node)
{
	int cpu;
	for_each_present_cpu(cpu) {
		if (cpu >= failedcpu)
			break;
		if (cpuhp_cpu_state_of(cpu)->state >= state)
			(void)cpuhp_issue_call(cpu, state, false, node);
	}
}

static int cpuhp_reserve_state(enum cpuhp_state state)
{
	enum cpuhp_state i, end;

	switch (state) {
	case CPUHP_AP_ONLINE_DYN:
		end = CPUHP_AP_ONLINE_DYN_END;
		break;
	case CPUHP_BP_PREPARE_DYN:
		end = CPUHP_BP_PREPARE_DYN_END;
		break;
	default:
		return -EINVAL;
	}
	for (i = state; i <= end; i = (enum cpuhp_state)(i + 1)) {
		if (!cpuhp_hp_states[i].name)
			return i;
	}
	WARN(1, "No more dynamic states available for CPU hotplug\n");
	return -ENOSPC;
}

static int cpuhp_store_callbacks(enum cpuhp_state state, const char *name, int (*startup)(unsigned int),
				 int (*teardown)(unsigned int), bool multi_instance)
{
	int ret = 0;

	cpuhp_fill_fixed_rows();
	/* Only a reserved dynamic slot is reported back; a fixed state stores as 0. */
	if (name && (state == CPUHP_AP_ONLINE_DYN || state == CPUHP_BP_PREPARE_DYN)) {
		ret = cpuhp_reserve_state(state);
		if (ret < 0)
			return ret;
		state = (enum cpuhp_state)ret;
	}
	struct cpuhp_step *sp = &cpuhp_hp_states[state];
	if (name && sp->name)
		return -EBUSY;

	sp->startup.single = startup;
	sp->teardown.single = teardown;
	sp->name = name;
	sp->multi_instance = multi_instance;
	sp->list.first = nullptr;
	return ret;
}

int __cpuhp_setup_state_cpuslocked(enum cpuhp_state state, const char *name, bool invoke,
				   int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu),
				   bool multi_instance)
{
	int cpu, ret = 0;
	bool dynstate;

	if (state < CPUHP_CREATE_THREADS || state > CPUHP_AP_ACTIVE || !name)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);

	ret = cpuhp_store_callbacks(state, name, startup, teardown, multi_instance);
	dynstate = state == CPUHP_AP_ONLINE_DYN;
	if (ret > 0 && dynstate) {
		state = (enum cpuhp_state)ret;
		ret = 0;
	}
	if (ret || !invoke || !startup)
		goto out;

	/* Run the start-up on every CPU already past the state, rolling back on failure. */
	for_each_present_cpu(cpu) {
		if (cpuhp_cpu_state_of(cpu)->state < state)
			continue;
		ret = cpuhp_issue_call(cpu, state, true, nullptr);
		if (ret) {
			if (teardown)
				cpuhp_rollback_install(cpu, state, nullptr);
			cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
			goto out;
		}
	}
out:
	mutex_unlock(&cpuhp_state_mutex);
	/* A dynamic online state reports the number it was given. */
	if (!ret && dynstate)
		return state;
	return ret;
}

int __cpuhp_setup_state(enum cpuhp_state state, const char *name, bool invoke,
			int (*startup)(unsigned int cpu), int (*teardown)(unsigned int cpu), bool multi_instance)
{
	cpus_read_lock();
	int ret = __cpuhp_setup_state_cpuslocked(state, name, invoke, startup, teardown, multi_instance);
	cpus_read_unlock();
	return ret;
}

void __cpuhp_remove_state_cpuslocked(enum cpuhp_state state, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int cpu;

	BUG_ON(state < CPUHP_CREATE_THREADS || state > CPUHP_AP_ACTIVE);

	mutex_lock(&cpuhp_state_mutex);
	if (sp->multi_instance) {
		WARN(!hlist_empty(&sp->list), "Error: Removing state %d which has instances left.\n", state);
		goto remove;
	}
	if (!invoke || !sp->teardown.single)
		goto remove;

	for_each_present_cpu(cpu) {
		if (cpuhp_cpu_state_of(cpu)->state >= state)
			(void)cpuhp_issue_call(cpu, state, false, nullptr);
	}
remove:
	cpuhp_store_callbacks(state, nullptr, nullptr, nullptr, false);
	mutex_unlock(&cpuhp_state_mutex);
}

void __cpuhp_remove_state(enum cpuhp_state state, bool invoke)
{
	cpus_read_lock();
	__cpuhp_remove_state_cpuslocked(state, invoke);
	cpus_read_unlock();
}

int __cpuhp_state_add_instance_cpuslocked(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int cpu, ret = 0;

	if (!sp->multi_instance)
		return -EINVAL;

	mutex_lock(&cpuhp_state_mutex);
	if (!invoke || !sp->startup.multi)
		goto add_node;

	for_each_present_cpu(cpu) {
		if (cpuhp_cpu_state_of(cpu)->state < state)
			continue;
		ret = cpuhp_issue_call(cpu, state, true, node);
		if (ret) {
			if (sp->teardown.multi)
				cpuhp_rollback_install(cpu, state, node);
			goto unlock;
		}
	}
add_node:
	ret = 0;
	hlist_add_head(node, &sp->list);
unlock:
	mutex_unlock(&cpuhp_state_mutex);
	return ret;
}

int __cpuhp_state_add_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	cpus_read_lock();
	int ret = __cpuhp_state_add_instance_cpuslocked(state, node, invoke);
	cpus_read_unlock();
	return ret;
}

int __cpuhp_state_remove_instance(enum cpuhp_state state, struct hlist_node *node, bool invoke)
{
	struct cpuhp_step *sp = cpuhp_get_step(state);
	int cpu;

	BUG_ON(state < CPUHP_CREATE_THREADS || state > CPUHP_AP_ACTIVE);
	if (!sp->multi_instance)
		return -EINVAL;

	cpus_read_lock();
	mutex_lock(&cpuhp_state_mutex);
	if (invoke && sp->teardown.multi) {
		for_each_present_cpu(cpu) {
			if (cpuhp_cpu_state_of(cpu)->state >= state)
				(void)cpuhp_issue_call(cpu, state, false, node);
		}
	}
	__hlist_del(node);
	node->next = nullptr;
	node->pprev = nullptr;
	mutex_unlock(&cpuhp_state_mutex);
	cpus_read_unlock();
	return 0;
}
