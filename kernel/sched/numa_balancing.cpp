/*
 * Automatic NUMA balancing of tasks: the scanner that marks address-space windows for hinting
 * faults, the accounting of those faults, the preferred node and NUMA groups derived from them,
 * the adaptive scan period and the moves of tasks toward their preferred node.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/numa_balancing.h>
#include <quarn/sched/topology.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/mempolicy.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/task_work.h>
#include <quarn/slab.h>
#include <quarn/rcupdate.h>
#include <quarn/jiffies.h>
#include <quarn/sysctl.h>
#include <quarn/capability.h>
#include <quarn/seq_file.h>
#include <quarn/percpu.h>
#include <quarn/init.h>
#include <quarn/huge_mm.h>
#include <uapi/quarn/sched.h>
#include "sched.h"
#include "fair_internal.h"

DEFINE_STATIC_KEY_FALSE(sched_numa_balancing);

unsigned int sysctl_numa_balancing_scan_delay = 1000;
unsigned int sysctl_numa_balancing_scan_period_min = 1000;
unsigned int sysctl_numa_balancing_scan_period_max = 60000;
unsigned int sysctl_numa_balancing_scan_size = 256;

/* A destination CPU whose NUMA move is being arranged. */
static DEFINE_PER_CPU(unsigned int, numa_migrate_on);

static bool numa_balancing_on;

void set_numabalancing_state(bool enabled)
{
	WRITE_ONCE(numa_balancing_on, enabled);
	if (enabled)
		static_branch_enable(&sched_numa_balancing);
	else
		static_branch_disable(&sched_numa_balancing);
}

int sysctl_numa_balancing(struct ctl_table *table, int write, void *buffer, size_t *lenp,
			  loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	int state = READ_ONCE(numa_balancing_on);
	struct ctl_table t = *table;
	t.data = &state;
	int err = proc_dointvec_minmax(&t, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	if (write)
		set_numabalancing_state(state != 0);
	return err;
}

static struct ctl_table numa_balancing_table[] = {
	{ "numa_balancing", nullptr, sizeof(unsigned int), 0644, nullptr, sysctl_numa_balancing,
	  nullptr, SYSCTL_ZERO, SYSCTL_ONE },
	{ "numa_balancing_scan_delay_ms", &sysctl_numa_balancing_scan_delay, sizeof(unsigned int),
	  0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{ "numa_balancing_scan_period_min_ms", &sysctl_numa_balancing_scan_period_min,
	  sizeof(unsigned int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{ "numa_balancing_scan_period_max_ms", &sysctl_numa_balancing_scan_period_max,
	  sizeof(unsigned int), 0644, nullptr, proc_dointvec, nullptr, nullptr, nullptr },
	{ "numa_balancing_scan_size_mb", &sysctl_numa_balancing_scan_size, sizeof(unsigned int),
	  0644, nullptr, proc_dointvec_minmax, nullptr, SYSCTL_ONE, nullptr },
	{},
};

static int __init numa_balancing_sysctl_init(void)
{
	register_sysctl("kernel", numa_balancing_table);
	return 0;
}
fs_initcall(numa_balancing_sysctl_init);

/* --- fault arrays ------------------------------------------------------------------------------ */

enum numa_faults_stats { NUMA_MEM = 0, NUMA_CPU, NUMA_MEMBUF, NUMA_CPUBUF };

static inline int task_faults_idx(enum numa_faults_stats s, int nid, int priv)
{
	return 2 * ((int)s * (int)nr_node_ids + nid) + priv;
}

static inline struct numa_group *deref_task_numa_group(struct task_struct *p)
{
	return rcu_dereference_raw(p->numa_group);
}
static inline struct numa_group *deref_curr_numa_group(struct task_struct *p)
{
	return READ_ONCE(p->numa_group);
}

static inline unsigned long task_faults(struct task_struct *p, int nid)
{
	if (!p->numa_faults)
		return 0;
	return p->numa_faults[task_faults_idx(NUMA_MEM, nid, 0)] +
	       p->numa_faults[task_faults_idx(NUMA_MEM, nid, 1)];
}

static inline unsigned long group_faults(struct task_struct *p, int nid)
{
	struct numa_group *ng = deref_task_numa_group(p);
	if (!ng)
		return 0;
	return ng->faults[task_faults_idx(NUMA_MEM, nid, 0)] + ng->faults[task_faults_idx(NUMA_MEM, nid, 1)];
}

static inline unsigned long group_faults_cpu(struct numa_group *group, int nid)
{
	return group->faults_cpu[task_faults_idx(NUMA_MEM, nid, 0)] +
	       group->faults_cpu[task_faults_idx(NUMA_MEM, nid, 1)];
}

static inline unsigned long group_faults_priv(struct numa_group *ng)
{
	unsigned long faults = 0;
	int node;
	for_each_online_node(node)
		faults += ng->faults[task_faults_idx(NUMA_MEM, node, 1)];
	return faults;
}

static inline unsigned long group_faults_shared(struct numa_group *ng)
{
	unsigned long faults = 0;
	int node;
	for_each_online_node(node)
		faults += ng->faults[task_faults_idx(NUMA_MEM, node, 0)];
	return faults;
}

/* A node is active for a group when its CPU faults are more than a third of the busiest's. */
static bool numa_is_active_node(int nid, struct numa_group *ng)
{
	return group_faults_cpu(ng, nid) * 3 > ng->max_faults_cpu;
}

static inline bool cpupid_match_pid(struct task_struct *task, int cpupid)
{
	return (task->pid & LAST__PID_MASK) == cpupid_to_pid(cpupid);
}

/* --- scan windows and periods ------------------------------------------------------------------ */

unsigned int task_nr_scan_windows(struct task_struct *p)
{
	unsigned long nr_scan_pages = (unsigned long)sysctl_numa_balancing_scan_size << (20 - PAGE_SHIFT);
	unsigned long rss = 0;
	if (p->mm) {
		long f = get_mm_counter(p->mm, MM_FILEPAGES), a = get_mm_counter(p->mm, MM_ANONPAGES);
		long s = get_mm_counter(p->mm, MM_SHMEMPAGES);
		rss = (unsigned long)(f > 0 ? f : 0) + (unsigned long)(a > 0 ? a : 0) +
		      (unsigned long)(s > 0 ? s : 0);
	}
	if (!rss)
		rss = nr_scan_pages;
	rss = ((rss - 1) | (nr_scan_pages - 1)) + 1;
	return (unsigned int)(rss / nr_scan_pages);
}

/* Scanning is limited to 2560 MB per second of the minimum period. */
#define MAX_SCAN_WINDOW 2560

unsigned int task_scan_min(struct task_struct *p)
{
	unsigned int scan_size = READ_ONCE(sysctl_numa_balancing_scan_size);
	unsigned int windows = 1;
	if (scan_size < MAX_SCAN_WINDOW)
		windows = MAX_SCAN_WINDOW / (scan_size ? scan_size : 1);
	unsigned int floor = 1000 / windows;
	unsigned int scan = sysctl_numa_balancing_scan_period_min / task_nr_scan_windows(p);
	return max(floor, scan);
}

unsigned long task_scan_start(struct task_struct *p)
{
	unsigned long smin = task_scan_min(p);
	unsigned long period = smin;
	rcu_read_lock();
	struct numa_group *ng = rcu_dereference(p->numa_group);
	if (ng) {
		unsigned long shared = group_faults_shared(ng), priv = group_faults_priv(ng);
		period *= (unsigned long)refcount_read(&ng->refcount);
		period *= shared + 1;
		period /= priv + shared + 1;
	}
	rcu_read_unlock();
	return max(smin, period);
}

unsigned long task_scan_max(struct task_struct *p)
{
	unsigned long smin = task_scan_min(p);
	unsigned long smax = sysctl_numa_balancing_scan_period_max / task_nr_scan_windows(p);
	struct numa_group *ng = deref_curr_numa_group(p);
	if (ng) {
		unsigned long shared = group_faults_shared(ng), priv = group_faults_priv(ng);
		unsigned long period = smax;
		period *= (unsigned long)refcount_read(&ng->refcount);
		period *= shared + 1;
		period /= priv + shared + 1;
		smax = max(smax, period);
	}
	return max(smin, smax);
}

/* --- weights ----------------------------------------------------------------------------------- */

static unsigned long score_nearby_nodes(struct task_struct *p, int nid, int maxdist, bool task)
{
	unsigned long score = 0;
	int node;
	if (sched_numa_topology_type == NUMA_DIRECT)
		return 0;
	for_each_online_node(node) {
		if (node == nid)
			continue;
		int dist = node_distance(nid, node);
		if (dist == sched_max_numa_distance)
			continue;
		if (sched_numa_topology_type == NUMA_BACKPLANE && dist >= maxdist)
			continue;
		unsigned long faults = task ? task_faults(p, node) : group_faults(p, node);
		if (sched_numa_topology_type == NUMA_GLUELESS_MESH && sched_max_numa_distance > LOCAL_DISTANCE) {
			faults *= (unsigned long)(sched_max_numa_distance - dist);
			faults /= (unsigned long)(sched_max_numa_distance - LOCAL_DISTANCE);
		}
		score += faults;
	}
	return score;
}

static long task_weight(struct task_struct *p, int nid, int dist)
{
	if (!p->numa_faults)
		return 0;
	unsigned long total = p->total_numa_faults;
	if (!total)
		return 0;
	unsigned long faults = task_faults(p, nid) + score_nearby_nodes(p, nid, dist, true);
	return (long)(1000 * faults / total);
}

static long group_weight(struct task_struct *p, int nid, int dist)
{
	struct numa_group *ng = deref_task_numa_group(p);
	if (!ng)
		return 0;
	unsigned long total = ng->total_faults;
	if (!total)
		return 0;
	unsigned long faults = group_faults(p, nid) + score_nearby_nodes(p, nid, dist, false);
	return (long)(1000 * faults / total);
}

/* --- memory migration advice ------------------------------------------------------------------- */

bool should_numa_migrate_memory(struct task_struct *p, struct page *page, int src_nid, int dst_cpu)
{
	struct numa_group *ng = deref_curr_numa_group(p);
	int dst_nid = cpu_to_node(dst_cpu);
	int this_cpupid = cpu_pid_to_cpupid(dst_cpu, current->pid);
	int last_cpupid = page_cpupid_xchg_last(page, this_cpupid);

	if ((p->numa_preferred_nid == NUMA_NO_NODE || p->numa_scan_seq <= 4) &&
	    (cpupid_pid_unset(last_cpupid) || cpupid_match_pid(p, last_cpupid)))
		return true;
	if (!cpupid_pid_unset(last_cpupid) && cpu_to_node(cpupid_to_cpu(last_cpupid)) != dst_nid)
		return false;
	if (cpupid_match_pid(p, last_cpupid))
		return true;
	if (!ng)
		return true;
	if (group_faults_cpu(ng, dst_nid) > group_faults_cpu(ng, src_nid) * 3)
		return true;
	return group_faults_cpu(ng, dst_nid) * group_faults(p, src_nid) * 3 >
	       group_faults_cpu(ng, src_nid) * group_faults(p, dst_nid) * 4;
}

/* --- moving the task --------------------------------------------------------------------------- */

struct numa_stats {
	unsigned long load;
	unsigned long compute_capacity;
};

struct task_numa_env {
	struct task_struct *p;
	int src_cpu, src_nid;
	int dst_cpu, dst_nid;
	struct numa_stats src_stats, dst_stats;
	int dist;
	struct task_struct *best_task;
	long best_imp;
	int best_cpu;
};

static void update_numa_stats(struct numa_stats *ns, int nid)
{
	ns->load = 0;
	ns->compute_capacity = 0;
	int cpu;
	for_each_cpu(cpu, cpumask_of_node(nid)) {
		struct rq *rq = cpu_rq(cpu);
		ns->load += cpu_runnable_load(rq);
		ns->compute_capacity += capacity_of(cpu);
	}
}

static bool load_too_imbalanced(long src_load, long dst_load, struct task_numa_env *env)
{
	long src_capacity = (long)env->src_stats.compute_capacity;
	long dst_capacity = (long)env->dst_stats.compute_capacity;
	long imb = dst_load * src_capacity - src_load * dst_capacity;
	if (imb < 0)
		imb = -imb;
	long orig_src_load = (long)env->src_stats.load, orig_dst_load = (long)env->dst_stats.load;
	long old_imb = orig_dst_load * src_capacity - orig_src_load * dst_capacity;
	if (old_imb < 0)
		old_imb = -old_imb;
	return imb > old_imb;
}

static void task_numa_assign(struct task_numa_env *env, struct task_struct *p, long imp)
{
	struct rq *rq = cpu_rq(env->dst_cpu);
	if (__atomic_exchange_n(&per_cpu(numa_migrate_on, env->dst_cpu), 1U, __ATOMIC_SEQ_CST))
		return;
	(void)rq;
	if (env->best_cpu != -1)
		WRITE_ONCE(per_cpu(numa_migrate_on, env->best_cpu), 0U);
	if (env->best_task)
		put_task_struct(env->best_task);
	if (p)
		get_task_struct(p);
	env->best_task = p;
	env->best_imp = imp;
	env->best_cpu = env->dst_cpu;
}

/* An idle CPU of the destination node the task may run on, else the candidate itself. */
static int numa_idle_cpu_near(struct task_struct *p, int cpu)
{
	if (available_idle_cpu(cpu))
		return cpu;
	int c;
	for_each_cpu(c, cpumask_of_node(cpu_to_node(cpu))) {
		if (cpumask_test_cpu((unsigned int)c, p->cpus_ptr) && available_idle_cpu(c))
			return c;
	}
	return cpu;
}

static void task_numa_compare(struct task_numa_env *env, long taskimp, long groupimp, bool maymove)
{
	struct numa_group *cur_ng, *p_ng = deref_curr_numa_group(env->p);
	struct rq *dst_rq = cpu_rq(env->dst_cpu);
	long imp = p_ng ? groupimp : taskimp;
	long moveimp = imp;
	int dist = env->dist;

	if (READ_ONCE(per_cpu(numa_migrate_on, env->dst_cpu)))
		return;
	rcu_read_lock();
	struct task_struct *cur = rcu_dereference(dst_rq->curr);
	if (cur && ((cur->flags & PF_EXITING) || is_idle_task(cur)))
		cur = nullptr;
	if (cur == env->p)
		goto unlock;
	if (!cur) {
		if (maymove && moveimp >= env->best_imp)
			goto assign;
		goto unlock;
	}
	if (!cpumask_test_cpu((unsigned int)env->src_cpu, cur->cpus_ptr))
		goto unlock;
	cur_ng = rcu_dereference(cur->numa_group);
	if (cur_ng == p_ng) {
		imp = taskimp + task_weight(cur, env->src_nid, dist) - task_weight(cur, env->dst_nid, dist);
		if (cur_ng)
			imp -= imp / 16;
	} else {
		if (cur_ng && p_ng)
			imp += group_weight(cur, env->src_nid, dist) - group_weight(cur, env->dst_nid, dist);
		else
			imp += task_weight(cur, env->src_nid, dist) - task_weight(cur, env->dst_nid, dist);
	}
	if (maymove && moveimp > imp && moveimp > env->best_imp) {
		imp = moveimp;
		cur = nullptr;
		goto assign;
	}
	if (imp < 30 || imp <= env->best_imp + 15)
		goto unlock;
	{
		long load = (long)task_h_load(env->p) - (long)task_h_load(cur);
		if (load) {
			long dst_load = (long)env->dst_stats.load - load;
			long src_load = (long)env->src_stats.load + load;
			if (load_too_imbalanced(src_load, dst_load, env))
				goto unlock;
		}
	}
assign:
	if (!cur)
		env->dst_cpu = numa_idle_cpu_near(env->p, env->dst_cpu);
	task_numa_assign(env, cur, imp);
unlock:
	rcu_read_unlock();
}

static void task_numa_find_cpu(struct task_numa_env *env, long taskimp, long groupimp)
{
	long load = (long)task_h_load(env->p);
	long src_load = (long)env->src_stats.load - load;
	long dst_load = (long)env->dst_stats.load + load;
	bool maymove = !load_too_imbalanced(src_load, dst_load, env);
	int cpu;
	for_each_cpu(cpu, cpumask_of_node(env->dst_nid)) {
		if (!cpumask_test_cpu((unsigned int)cpu, env->p->cpus_ptr))
			continue;
		env->dst_cpu = cpu;
		task_numa_compare(env, taskimp, groupimp, maymove);
	}
}

void sched_setnuma(struct task_struct *p, int nid)
{
	WRITE_ONCE(p->numa_preferred_nid, nid);
}

int task_numa_migrate(struct task_struct *p)
{
	struct task_numa_env env = {};
	env.p = p;
	env.src_cpu = (int)task_cpu(p);
	env.src_nid = cpu_to_node(env.src_cpu);
	env.best_imp = 0;
	env.best_cpu = -1;

	rcu_read_lock();
	struct sched_domain *sd = rcu_dereference(per_cpu(sd_numa, env.src_cpu));
	rcu_read_unlock();
	if (unlikely(!sd)) {
		sched_setnuma(p, cpu_to_node((int)task_cpu(p)));
		return -EINVAL;
	}

	env.dst_nid = p->numa_preferred_nid;
	int dist = env.dist = node_distance(env.src_nid, env.dst_nid);
	long taskweight = task_weight(p, env.src_nid, dist);
	long groupweight = group_weight(p, env.src_nid, dist);
	update_numa_stats(&env.src_stats, env.src_nid);
	long taskimp = task_weight(p, env.dst_nid, dist) - taskweight;
	long groupimp = group_weight(p, env.dst_nid, dist) - groupweight;
	update_numa_stats(&env.dst_stats, env.dst_nid);
	task_numa_find_cpu(&env, taskimp, groupimp);

	struct numa_group *ng = deref_curr_numa_group(p);
	if (env.best_cpu == -1 || (ng && ng->active_nodes > 1)) {
		int nid;
		for_each_online_node(nid) {
			if (nid == env.src_nid || nid == p->numa_preferred_nid)
				continue;
			dist = node_distance(env.src_nid, nid);
			if (sched_numa_topology_type == NUMA_BACKPLANE && dist != env.dist) {
				taskweight = task_weight(p, env.src_nid, dist);
				groupweight = group_weight(p, env.src_nid, dist);
			}
			taskimp = task_weight(p, nid, dist) - taskweight;
			groupimp = group_weight(p, nid, dist) - groupweight;
			if (taskimp < 0 && groupimp < 0)
				continue;
			env.dist = dist;
			env.dst_nid = nid;
			update_numa_stats(&env.dst_stats, env.dst_nid);
			task_numa_find_cpu(&env, taskimp, groupimp);
		}
	}

	if (ng) {
		int nid = env.best_cpu == -1 ? env.src_nid : cpu_to_node(env.best_cpu);
		if (nid != p->numa_preferred_nid)
			sched_setnuma(p, nid);
	}

	if (env.best_cpu == -1)
		return -EAGAIN;

	int ret;
	if (!env.best_task) {
		ret = migrate_task_to(p, env.best_cpu);
		WRITE_ONCE(per_cpu(numa_migrate_on, env.best_cpu), 0U);
		return ret;
	}
	ret = migrate_swap(p, env.best_task, env.best_cpu, env.src_cpu);
	WRITE_ONCE(per_cpu(numa_migrate_on, env.best_cpu), 0U);
	put_task_struct(env.best_task);
	return ret;
}

/* Tries again to move the task to its preferred node, at most once a second. */
static void numa_migrate_preferred(struct task_struct *p)
{
	if (p->numa_preferred_nid == NUMA_NO_NODE || !p->numa_faults)
		return;
	unsigned long interval = min((unsigned long)HZ, msecs_to_jiffies(p->numa_scan_period) / 16);
	p->numa_migrate_retry = jiffies + interval;
	if (cpu_to_node((int)task_cpu(p)) == p->numa_preferred_nid)
		return;
	task_numa_migrate(p);
}

/* --- placement --------------------------------------------------------------------------------- */

static void numa_group_count_active_nodes(struct numa_group *ng)
{
	unsigned long faults, max_faults = 0;
	int nid, active_nodes = 0;
	for_each_online_node(nid) {
		faults = group_faults_cpu(ng, nid);
		if (faults > max_faults)
			max_faults = faults;
	}
	for_each_online_node(nid) {
		faults = group_faults_cpu(ng, nid);
		if (faults * 3 > max_faults)
			active_nodes++;
	}
	ng->max_faults_cpu = max_faults;
	ng->active_nodes = active_nodes;
}

#define NUMA_PERIOD_SLOTS     10
#define NUMA_PERIOD_THRESHOLD 7

static void update_task_scan_period(struct task_struct *p, unsigned long shared, unsigned long priv)
{
	unsigned long remote = p->numa_faults_locality[0];
	unsigned long local = p->numa_faults_locality[1];

	if (local + shared == 0 || p->numa_faults_locality[2]) {
		p->numa_scan_period = min(p->numa_scan_period_max, p->numa_scan_period << 1);
		p->mm->numa_next_scan = jiffies + msecs_to_jiffies(p->numa_scan_period);
		return;
	}
	long period = (long)p->numa_scan_period;
	long period_slot = (period + NUMA_PERIOD_SLOTS - 1) / NUMA_PERIOD_SLOTS;
	long lr_ratio = (long)((local * NUMA_PERIOD_SLOTS) / (local + remote));
	long ps_ratio = (long)((priv * NUMA_PERIOD_SLOTS) / (priv + shared));
	long diff;
	if (ps_ratio >= NUMA_PERIOD_THRESHOLD) {
		long slot = ps_ratio - NUMA_PERIOD_THRESHOLD;
		diff = (slot ? slot : 1) * period_slot;
	} else if (lr_ratio >= NUMA_PERIOD_THRESHOLD) {
		long slot = lr_ratio - NUMA_PERIOD_THRESHOLD;
		diff = (slot ? slot : 1) * period_slot;
	} else {
		long ratio = max(lr_ratio, ps_ratio);
		diff = -(NUMA_PERIOD_THRESHOLD - ratio) * period_slot;
	}
	long lo = (long)task_scan_min(p), hi = (long)task_scan_max(p);
	long np = period + diff;
	if (np < lo)
		np = lo;
	if (np > hi)
		np = hi;
	p->numa_scan_period = (unsigned int)np;
	memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
}

static u64 numa_get_avg_runtime(struct task_struct *p, u64 *period)
{
	u64 runtime, delta;
	u64 now = p->se.exec_start;
	runtime = p->se.sum_exec_runtime;
	if (p->last_task_numa_placement) {
		delta = runtime - p->last_sum_exec_runtime;
		*period = now > p->last_task_numa_placement ? now - p->last_task_numa_placement : 0;
	} else {
		delta = p->se.avg.load_sum;
		*period = 47742;
	}
	p->last_sum_exec_runtime = runtime;
	p->last_task_numa_placement = now;
	return delta;
}

int preferred_group_nid(struct task_struct *p, int nid)
{
	if (sched_numa_topology_type == NUMA_DIRECT)
		return nid;
	if (sched_numa_topology_type == NUMA_GLUELESS_MESH) {
		unsigned long score, max_score = 0;
		int node, max_node = nid;
		int dist = sched_max_numa_distance;
		for_each_online_node(node) {
			score = group_weight(p, node, dist) > 0 ? (unsigned long)group_weight(p, node, dist) : 0;
			if (score > max_score) {
				max_score = score;
				max_node = node;
			}
		}
		return max_node;
	}
	nodemask_t nodes = node_states[N_ONLINE];
	for (int dist = sched_max_numa_distance; dist > LOCAL_DISTANCE; dist--) {
		unsigned long max_faults = 0;
		nodemask_t max_group = NODE_MASK_NONE;
		int a, b;
		if (!find_numa_distance(dist))
			continue;
		for_each_node_mask(a, nodes) {
			unsigned long faults = 0;
			nodemask_t this_group;
			nodes_clear(this_group);
			for_each_node_mask(b, nodes) {
				if (node_distance(a, b) < dist) {
					faults += group_faults(p, b);
					node_set(b, this_group);
					node_clear(b, nodes);
				}
			}
			if (faults > max_faults) {
				max_faults = faults;
				max_group = this_group;
				nid = a;
			}
		}
		if (!max_faults)
			break;
		nodes = max_group;
	}
	return nid;
}

void task_numa_placement(struct task_struct *p)
{
	int seq, nid, max_nid = NUMA_NO_NODE;
	unsigned long max_faults = 0;
	unsigned long fault_types[2] = { 0, 0 };
	unsigned long total_faults;
	u64 runtime, period;
	spinlock_t *group_lock = nullptr;
	struct numa_group *ng;

	seq = READ_ONCE(p->mm->numa_scan_seq);
	if (p->numa_scan_seq == seq)
		return;
	p->numa_scan_seq = seq;
	p->numa_scan_period_max = (unsigned int)task_scan_max(p);

	total_faults = p->numa_faults_locality[0] + p->numa_faults_locality[1];
	runtime = numa_get_avg_runtime(p, &period);

	ng = deref_curr_numa_group(p);
	unsigned long irqflags = 0;
	if (ng) {
		group_lock = &ng->lock;
		spin_lock_irqsave(group_lock, irqflags);
	}

	for_each_online_node(nid) {
		int mem_idx, membuf_idx, cpu_idx, cpubuf_idx;
		unsigned long faults = 0, group_faults_sum = 0;
		for (int priv = 0; priv < 2; priv++) {
			mem_idx = task_faults_idx(NUMA_MEM, nid, priv);
			membuf_idx = task_faults_idx(NUMA_MEMBUF, nid, priv);
			cpu_idx = task_faults_idx(NUMA_CPU, nid, priv);
			cpubuf_idx = task_faults_idx(NUMA_CPUBUF, nid, priv);

			long diff = (long)p->numa_faults[membuf_idx] - (long)(p->numa_faults[mem_idx] / 2);
			fault_types[priv] += p->numa_faults[membuf_idx];
			p->numa_faults[membuf_idx] = 0;

			long f_weight = (long)(((runtime << 16) / (period + 1)) * p->numa_faults[cpubuf_idx] /
					       (total_faults + 1));
			long f_diff = f_weight - (long)(p->numa_faults[cpu_idx] / 2);
			p->numa_faults[cpubuf_idx] = 0;

			p->numa_faults[mem_idx] += (unsigned long)diff;
			p->numa_faults[cpu_idx] += (unsigned long)f_diff;
			faults += p->numa_faults[mem_idx];
			p->total_numa_faults += (unsigned long)diff;
			if (ng) {
				ng->faults[mem_idx] += (unsigned long)diff;
				ng->faults_cpu[mem_idx] += (unsigned long)f_diff;
				ng->total_faults += (unsigned long)diff;
				group_faults_sum += ng->faults[mem_idx];
			}
		}
		if (!ng) {
			if (faults > max_faults) {
				max_faults = faults;
				max_nid = nid;
			}
		} else if (group_faults_sum > max_faults) {
			max_faults = group_faults_sum;
			max_nid = nid;
		}
	}

	if (ng) {
		numa_group_count_active_nodes(ng);
		spin_unlock_irqrestore(group_lock, irqflags);
		max_nid = preferred_group_nid(p, max_nid);
	}

	if (max_faults && max_nid != p->numa_preferred_nid)
		sched_setnuma(p, max_nid);

	update_task_scan_period(p, fault_types[0], fault_types[1]);
}

/* --- groups ------------------------------------------------------------------------------------ */

static inline bool get_numa_group(struct numa_group *grp)
{
	return refcount_inc_not_zero(&grp->refcount);
}

static void free_numa_group_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct numa_group, rcu));
}

static inline void put_numa_group(struct numa_group *grp)
{
	if (refcount_dec_and_test(&grp->refcount))
		call_rcu(&grp->rcu, free_numa_group_rcu);
}

static void task_numa_group(struct task_struct *p, int cpupid, int flags, int *priv)
{
	struct numa_group *grp, *my_grp;
	struct task_struct *tsk;
	bool join = false;
	int cpu = cpupid_to_cpu(cpupid);
	int i;

	if (unlikely(!deref_curr_numa_group(p))) {
		size_t size = sizeof(struct numa_group) + 4 * nr_node_ids * sizeof(unsigned long);
		grp = (struct numa_group *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
		if (!grp)
			return;
		refcount_set(&grp->refcount, 1);
		grp->active_nodes = 1;
		grp->max_faults_cpu = 0;
		spin_lock_init(&grp->lock);
		grp->gid = p->pid;
		grp->faults_cpu = grp->faults + NUMA_CPU * 2 * nr_node_ids;
		for (i = 0; i < (int)(2 * 2 * nr_node_ids); i++)
			grp->faults[i] = p->numa_faults[i];
		grp->total_faults = p->total_numa_faults;
		grp->nr_tasks++;
		rcu_assign_pointer(p->numa_group, grp);
	}

	if (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpu_possible(cpu))
		return;
	rcu_read_lock();
	tsk = READ_ONCE(cpu_rq(cpu)->curr);
	if (!tsk || !cpupid_match_pid(tsk, cpupid))
		goto no_join;
	grp = rcu_dereference(tsk->numa_group);
	if (!grp)
		goto no_join;
	my_grp = deref_curr_numa_group(p);
	if (grp == my_grp)
		goto no_join;
	if (my_grp->nr_tasks > grp->nr_tasks)
		goto no_join;
	if (my_grp->nr_tasks == grp->nr_tasks && my_grp > grp)
		goto no_join;
	if (tsk->mm == current->mm)
		join = true;
	if (flags & TNF_SHARED)
		join = true;
	*priv = !join;
	if (join && !get_numa_group(grp))
		goto no_join;
	rcu_read_unlock();
	if (!join)
		return;

	{
		unsigned long irqflags;
		spinlock_t *l1 = &my_grp->lock, *l2 = &grp->lock;
		if (l1 > l2) {
			spinlock_t *t = l1;
			l1 = l2;
			l2 = t;
		}
		local_irq_save(irqflags);
		spin_lock(l1);
		spin_lock(l2);
		for (i = 0; i < (int)(2 * 2 * nr_node_ids); i++) {
			my_grp->faults[i] -= p->numa_faults[i];
			grp->faults[i] += p->numa_faults[i];
		}
		my_grp->total_faults -= p->total_numa_faults;
		grp->total_faults += p->total_numa_faults;
		my_grp->nr_tasks--;
		grp->nr_tasks++;
		spin_unlock(l2);
		spin_unlock(l1);
		local_irq_restore(irqflags);
	}
	rcu_assign_pointer(p->numa_group, grp);
	put_numa_group(my_grp);
	return;

no_join:
	rcu_read_unlock();
}

pid_t task_numa_group_id(struct task_struct *p)
{
	pid_t gid = 0;
	rcu_read_lock();
	struct numa_group *ng = rcu_dereference(p->numa_group);
	if (ng)
		gid = ng->gid;
	rcu_read_unlock();
	return gid;
}

void task_numa_free(struct task_struct *p, bool final)
{
	struct numa_group *grp = rcu_dereference_raw(p->numa_group);
	unsigned long *numa_faults = p->numa_faults;
	if (!numa_faults)
		return;
	if (grp) {
		unsigned long irqflags;
		spin_lock_irqsave(&grp->lock, irqflags);
		for (int i = 0; i < (int)(2 * 2 * nr_node_ids); i++)
			grp->faults[i] -= p->numa_faults[i];
		grp->total_faults -= p->total_numa_faults;
		grp->nr_tasks--;
		spin_unlock_irqrestore(&grp->lock, irqflags);
		RCU_INIT_POINTER(p->numa_group, nullptr);
		put_numa_group(grp);
	}
	if (final) {
		p->numa_faults = nullptr;
		kfree(numa_faults);
	} else {
		p->total_numa_faults = 0;
		for (int i = 0; i < (int)(8 * nr_node_ids); i++)
			numa_faults[i] = 0;
	}
}

/* --- fault accounting -------------------------------------------------------------------------- */

void task_numa_fault(int last_cpupid, int mem_node, int pages, int flags)
{
	struct task_struct *p = current;
	bool migrated = flags & TNF_MIGRATED;
	int cpu_node = cpu_to_node((int)task_cpu(current));
	int local = !!(flags & TNF_FAULT_LOCAL);
	int priv;

	if (!static_branch_likely(&sched_numa_balancing))
		return;
	if (!p->mm)
		return;
	if (unlikely(!p->numa_faults)) {
		size_t size = sizeof(*p->numa_faults) * 4 * 2 * nr_node_ids;
		p->numa_faults = (unsigned long *)kzalloc(size, GFP_KERNEL | __GFP_NOWARN);
		if (!p->numa_faults)
			return;
		p->total_numa_faults = 0;
		memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
	}

	if (unlikely(last_cpupid == (int)LAST_CPUPID_NONE)) {
		priv = 1;
	} else {
		priv = cpupid_match_pid(p, last_cpupid);
		if (!priv && !(flags & TNF_NO_GROUP))
			task_numa_group(p, last_cpupid, flags, &priv);
	}

	struct numa_group *ng = deref_curr_numa_group(p);
	if (!priv && !local && ng && ng->active_nodes > 1 && numa_is_active_node(cpu_node, ng) &&
	    numa_is_active_node(mem_node, ng))
		local = 1;

	if (time_after(jiffies, p->numa_migrate_retry)) {
		task_numa_placement(p);
		numa_migrate_preferred(p);
	}

	if (migrated)
		p->numa_pages_migrated += (unsigned long)pages;
	if (flags & TNF_MIGRATE_FAIL)
		p->numa_faults_locality[2] += (unsigned long)pages;

	p->numa_faults[task_faults_idx(NUMA_MEMBUF, mem_node, priv)] += (unsigned long)pages;
	p->numa_faults[task_faults_idx(NUMA_CPUBUF, cpu_node, priv)] += (unsigned long)pages;
	p->numa_faults_locality[local] += (unsigned long)pages;
}

/* --- the scanner ------------------------------------------------------------------------------- */

static void reset_ptenuma_scan(struct task_struct *p)
{
	WRITE_ONCE(p->mm->numa_scan_seq, READ_ONCE(p->mm->numa_scan_seq) + 1);
	p->mm->numa_scan_offset = 0;
}

/* Areas whose pages may not or need not be migrated on a hinting fault. */
static bool numa_scan_skips(struct vm_area_struct *vma)
{
	if (vma->vm_flags & (VM_IO | VM_PFNMAP | VM_MIXEDMAP | VM_HUGETLB))
		return true;
	if (!vma_policy_mof(vma))
		return true;
	if (!vma->vm_mm)
		return true;
	if (vma->vm_file && (vma->vm_flags & (VM_READ | VM_WRITE)) == VM_READ)
		return true;
	if (!vma_is_accessible(vma))
		return true;
	return false;
}

void task_numa_work(struct callback_head *work)
{
	unsigned long migrate, next_scan, now = jiffies;
	struct task_struct *p = current;
	struct mm_struct *mm = p->mm;
	u64 runtime = p->se.sum_exec_runtime;
	struct vm_area_struct *vma;
	unsigned long start, end;
	unsigned long nr_pte_updates = 0;
	long pages, virtpages;

	WARN_ON_ONCE(p != container_of(work, struct task_struct, numa_work));
	work->next = work;
	if ((p->flags & PF_EXITING) || !mm)
		return;

	if (!mm->numa_next_scan)
		mm->numa_next_scan = now + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);

	migrate = mm->numa_next_scan;
	if (time_before(now, migrate))
		return;

	if (p->numa_scan_period == 0) {
		p->numa_scan_period_max = (unsigned int)task_scan_max(p);
		p->numa_scan_period = (unsigned int)task_scan_start(p);
	}

	next_scan = now + msecs_to_jiffies(p->numa_scan_period);
	if (!__atomic_compare_exchange_n(&mm->numa_next_scan, &migrate, next_scan, false,
					 __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
		return;

	p->node_stamp += 2 * TICK_NSEC;

	start = mm->numa_scan_offset;
	pages = (long)sysctl_numa_balancing_scan_size;
	pages <<= 20 - PAGE_SHIFT;
	virtpages = pages * 8;
	if (!pages)
		return;

	if (!down_read_trylock(&mm->mmap_sem))
		return;
	vma = find_vma(mm, start);
	if (!vma) {
		reset_ptenuma_scan(p);
		start = 0;
		vma = mm->mmap;
	}
	for (; vma; vma = vma->vm_next) {
		if (numa_scan_skips(vma))
			continue;
		do {
			start = max(start, vma->vm_start);
			end = ALIGN(start + ((unsigned long)pages << PAGE_SHIFT), HPAGE_PMD_SIZE);
			end = min(end, vma->vm_end);
			nr_pte_updates = change_prot_numa(vma, start, end);
			if (nr_pte_updates)
				pages -= (long)((end - start) >> PAGE_SHIFT);
			virtpages -= (long)((end - start) >> PAGE_SHIFT);
			start = end;
			if (pages <= 0 || virtpages <= 0)
				goto out;
			cond_resched();
		} while (end != vma->vm_end);
	}
out:
	if (vma)
		mm->numa_scan_offset = start;
	else
		reset_ptenuma_scan(p);
	up_read(&mm->mmap_sem);

	if (unlikely(p->se.sum_exec_runtime != runtime)) {
		u64 diff = p->se.sum_exec_runtime - runtime;
		if (p->node_stamp)
			p->node_stamp += 32 * diff;
	}
}

void task_tick_numa(struct rq *rq, struct task_struct *curr)
{
	struct callback_head *work = &curr->numa_work;
	(void)rq;
	if (!curr->mm || (curr->flags & (PF_EXITING | PF_KTHREAD)) || work->next != work)
		return;
	u64 now = curr->se.sum_exec_runtime;
	u64 period = (u64)curr->numa_scan_period * NSEC_PER_MSEC;
	if (now > curr->node_stamp + period) {
		if (!curr->node_stamp)
			curr->numa_scan_period = (unsigned int)task_scan_start(curr);
		curr->node_stamp += period;
		if (!time_before(jiffies, curr->mm->numa_next_scan)) {
			if (task_work_add(curr, work, true))
				work->next = work;
		}
	}
}

void init_numa_balancing(unsigned long clone_flags, struct task_struct *p)
{
	struct mm_struct *mm = p->mm;
	if (mm && atomic_read(&mm->mm_users) == 1) {
		mm->numa_next_scan = jiffies + msecs_to_jiffies(sysctl_numa_balancing_scan_delay);
		mm->numa_scan_seq = 0;
	}
	p->node_stamp = 0;
	p->numa_scan_seq = mm ? mm->numa_scan_seq : 0;
	p->numa_scan_period = sysctl_numa_balancing_scan_delay;
	p->numa_work.next = &p->numa_work;
	init_task_work(&p->numa_work, task_numa_work);
	p->numa_faults = nullptr;
	p->total_numa_faults = 0;
	memset(p->numa_faults_locality, 0, sizeof(p->numa_faults_locality));
	p->numa_pages_migrated = 0;
	RCU_INIT_POINTER(p->numa_group, nullptr);
	p->last_task_numa_placement = 0;
	p->last_sum_exec_runtime = 0;
	p->numa_migrate_retry = 0;
	if (!(clone_flags & CLONE_VM)) {
		p->numa_preferred_nid = NUMA_NO_NODE;
		return;
	}
	if (mm) {
		unsigned int delay = (unsigned int)task_scan_max(current);
		unsigned long users = (unsigned long)atomic_read(&mm->mm_users);
		unsigned long d2 = (unsigned long)current->numa_scan_period * users;
		if (d2 < delay)
			delay = (unsigned int)d2;
		p->node_stamp = (u64)delay * NSEC_PER_MSEC + 2 * TICK_NSEC;
	}
}

void show_numa_stats(struct task_struct *p, struct seq_file *m)
{
	int node;
	rcu_read_lock();
	struct numa_group *ng = rcu_dereference(p->numa_group);
	for_each_online_node(node) {
		unsigned long tsf = 0, tpf = 0, gsf = 0, gpf = 0;
		if (p->numa_faults) {
			tsf = p->numa_faults[task_faults_idx(NUMA_MEM, node, 0)];
			tpf = p->numa_faults[task_faults_idx(NUMA_MEM, node, 1)];
		}
		if (ng) {
			gsf = ng->faults[task_faults_idx(NUMA_MEM, node, 0)];
			gpf = ng->faults[task_faults_idx(NUMA_MEM, node, 1)];
		}
		print_numa_stats(m, node, tsf, tpf, gsf, gpf);
	}
	rcu_read_unlock();
}
