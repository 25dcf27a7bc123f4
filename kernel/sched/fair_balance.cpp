/*
 * Load balancing of the fair class: the periodic balance that pulls tasks from the busiest group
 * of each domain level to this CPU, the new-idle balance, active balancing through the stopper,
 * and the tickless-idle balancer that balances on behalf of idle CPUs whose tick is stopped.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/log2.h>
#include "sched.h"
#include "pelt.h"
#include "cpufreq.h"
#include "fair_internal.h"
#include <quarn/jiffies.h>
#include <quarn/softirq.h>
#include <quarn/kthread.h>
#include <quarn/rcupdate.h>
#include <quarn/stop_machine.h>

unsigned long max_load_balance_interval = HZ / 10;

/* --- periodic balancing -------------------------------------------------------------------- */

void update_max_interval(void)
{
	max_load_balance_interval = HZ * num_online_cpus() / 10;
}

static unsigned long get_sd_balance_interval(struct sched_domain *sd, int cpu_busy)
{
	unsigned long interval = sd->balance_interval;
	if (cpu_busy)
		interval *= sd->busy_factor;
	interval = msecs_to_jiffies((unsigned int)interval);
	return clamp(interval, 1UL, max_load_balance_interval);
}

enum fbq_type { regular, remote, all };

enum group_type {
	group_other = 0,
	group_misfit_task,
	group_imbalanced,
	group_overloaded,
};

#define LBF_ALL_PINNED 0x01
#define LBF_NEED_BREAK 0x02
#define LBF_DST_PINNED 0x04
#define LBF_SOME_PINNED 0x08
#define LBF_NOHZ_STATS 0x10
#define LBF_NOHZ_AGAIN 0x20

struct lb_env {
	struct sched_domain *sd;
	struct rq *src_rq;
	int src_cpu;
	int dst_cpu;
	struct rq *dst_rq;
	struct cpumask *dst_grpmask;
	int new_dst_cpu;
	enum cpu_idle_type idle;
	long imbalance;
	struct cpumask *cpus;
	unsigned int flags;
	unsigned int loop;
	unsigned int loop_break;
	unsigned int loop_max;
	enum fbq_type fbq_type;
	enum group_type src_grp_type;
	struct list_head tasks;
};

static DEFINE_PER_CPU(cpumask_t, load_balance_mask);

static int task_hot(struct task_struct *p, struct lb_env *env)
{
	if (p->sched_class != &fair_sched_class)
		return 0;
	if (unlikely(task_has_idle_policy(p)))
		return 0;
	if (sched_feat(CACHE_HOT_BUDDY) && env->dst_rq->nr_running &&
	    (&p->se == cfs_rq_of(&p->se)->next || &p->se == cfs_rq_of(&p->se)->last))
		return 1;
	if ((int)sysctl_sched_migration_cost == -1)
		return 1;
	if (sysctl_sched_migration_cost == 0)
		return 0;
	s64 delta = (s64)(rq_clock_task(env->src_rq) - p->se.exec_start);
	return delta < (s64)sysctl_sched_migration_cost;
}

static int can_migrate_task(struct task_struct *p, struct lb_env *env)
{
	if ((p->flags & PF_KTHREAD) && kthread_is_per_cpu(p))
		return 0;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, p->cpus_ptr)) {
		p->se.statistics.nr_failed_migrations_affine++;
		env->flags |= LBF_SOME_PINNED;
		if (env->idle == CPU_NEWLY_IDLE || (env->flags & LBF_DST_PINNED))
			return 0;
		unsigned int cpu;
		for_each_cpu_and(cpu, env->dst_grpmask, env->cpus) {
			if (cpumask_test_cpu(cpu, p->cpus_ptr)) {
				env->flags |= LBF_DST_PINNED;
				env->new_dst_cpu = (int)cpu;
				break;
			}
		}
		return 0;
	}
	env->flags &= ~LBF_ALL_PINNED;

	if (task_running(env->src_rq, p)) {
		p->se.statistics.nr_failed_migrations_running++;
		return 0;
	}
	int hot = task_hot(p, env);
	if (hot <= 0 || env->sd->nr_balance_failed > env->sd->cache_nice_tries) {
		if (hot == 1)
			env->sd->lb_hot_gained[env->idle]++;
		return 1;
	}
	return 0;
}

/* Caller holds the source run-queue lock. */
static void detach_task(struct task_struct *p, struct lb_env *env)
{
	lockdep_assert_held(&env->src_rq->lock);
	deactivate_task(env->src_rq, p, DEQUEUE_NOCLOCK);
	set_task_cpu(p, (unsigned int)env->dst_cpu);
}

static int detach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->src_rq->cfs_tasks;
	int detached = 0;

	if (env->imbalance <= 0)
		return 0;

	while (!list_empty(tasks)) {
		/* Never take the last task of a CPU that is not busy from our point of view. */
		if (env->idle != CPU_NOT_IDLE && env->src_rq->nr_running <= 1)
			break;
		struct task_struct *p = list_last_entry(tasks, struct task_struct, se.group_node);

		env->loop++;
		if (env->loop > env->loop_max)
			break;
		if (env->loop > env->loop_break) {
			env->loop_break += 32;
			env->flags |= LBF_NEED_BREAK;
			break;
		}
		if (!can_migrate_task(p, env))
			goto next;

		{
			unsigned long load = max(1UL, task_h_load(p));
			if (sched_feat(LB_MIN) && load < 16 && !env->sd->nr_balance_failed)
				goto next;
			if ((long)(load / 2) > env->imbalance)
				goto next;

			detach_task(p, env);
			list_add(&p->se.group_node, &env->tasks);
			detached++;
			env->imbalance -= (long)load;
			if (env->imbalance <= 0)
				break;
		}
		continue;
next:
		list_move(&p->se.group_node, tasks);
	}
	env->sd->lb_gained[env->idle] += (unsigned int)detached;
	return detached;
}

/* Caller holds rq->lock. */
static void attach_task(struct rq *rq, struct task_struct *p)
{
	lockdep_assert_held(&rq->lock);
	BUG_ON(task_rq(p) != rq);
	activate_task(rq, p, ENQUEUE_NOCLOCK);
	check_preempt_curr(rq, p, 0);
}

static void attach_one_task(struct rq *rq, struct task_struct *p)
{
	struct rq_flags rf;
	rq_lock(rq, &rf);
	update_rq_clock(rq);
	attach_task(rq, p);
	rq_unlock(rq, &rf);
}

static void attach_tasks(struct lb_env *env)
{
	struct list_head *tasks = &env->tasks;
	struct rq_flags rf;

	rq_lock(env->dst_rq, &rf);
	update_rq_clock(env->dst_rq);
	while (!list_empty(tasks)) {
		struct task_struct *p = list_first_entry(tasks, struct task_struct, se.group_node);
		list_del_init(&p->se.group_node);
		attach_task(env->dst_rq, p);
	}
	rq_unlock(env->dst_rq, &rf);
}

struct sg_lb_stats {
	unsigned long avg_load;
	unsigned long group_load;
	unsigned long load_per_task;
	unsigned long group_capacity;
	unsigned long group_util;
	unsigned int sum_nr_running;
	unsigned int idle_cpus;
	unsigned int group_weight;
	enum group_type group_type;
	int group_no_capacity;
	unsigned long group_misfit_task_load;
};

struct sd_lb_stats {
	struct sched_group *busiest;
	struct sched_group *local;
	unsigned long total_load;
	unsigned long total_capacity;
	unsigned long avg_load;
	struct sg_lb_stats busiest_stat;
	struct sg_lb_stats local_stat;
};

static void update_cpu_capacity(struct sched_domain *sd, int cpu)
{
	struct rq *rq = cpu_rq(cpu);
	unsigned long used = READ_ONCE(rq->avg_rt.util_avg) + READ_ONCE(rq->avg_dl.util_avg);
	unsigned long capacity = used >= SCHED_CAPACITY_SCALE ? 1 : SCHED_CAPACITY_SCALE - used;

	rq->cpu_capacity_orig = SCHED_CAPACITY_SCALE;
	rq->cpu_capacity = capacity;
	sd->groups->sgc->capacity = capacity;
	sd->groups->sgc->min_capacity = capacity;
	sd->groups->sgc->max_capacity = capacity;
}

void update_group_capacity(struct sched_domain *sd, int cpu)
{
	struct sched_domain *child = sd->child;
	struct sched_group *group, *sdg = sd->groups;
	unsigned long capacity = 0, min_capacity = ULONG_MAX, max_capacity = 0;
	unsigned long interval = msecs_to_jiffies(sd->balance_interval);

	interval = clamp(interval, 1UL, max_load_balance_interval);
	sdg->sgc->next_update = jiffies + interval;

	if (!child) {
		update_cpu_capacity(sd, cpu);
		return;
	}
	/* This CPU's view of its child groups: each child group's capacity record is its own. */
	group = child->groups;
	do {
		if (cpumask_subset(sched_group_span(group), sched_group_span(sdg))) {
			capacity += group->sgc->capacity;
			min_capacity = min(group->sgc->min_capacity, min_capacity);
			max_capacity = max(group->sgc->max_capacity, max_capacity);
		}
		group = group->next;
	} while (group != child->groups);
	/* Groups of other CPUs keep the capacity set when the domains were built. */
	if (capacity < sdg->sgc->capacity && child->groups == child->groups->next)
		capacity = sdg->sgc->capacity;
	sdg->sgc->capacity = capacity ? capacity : SCHED_CAPACITY_SCALE;
	sdg->sgc->min_capacity = min_capacity == ULONG_MAX ? SCHED_CAPACITY_SCALE : min_capacity;
	sdg->sgc->max_capacity = max_capacity ? max_capacity : SCHED_CAPACITY_SCALE;
}

static inline bool group_has_capacity(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running < sgs->group_weight)
		return true;
	if (sgs->group_capacity * 100 > sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline bool group_is_overloaded(struct lb_env *env, struct sg_lb_stats *sgs)
{
	if (sgs->sum_nr_running <= sgs->group_weight)
		return false;
	if (sgs->group_capacity * 100 < sgs->group_util * env->sd->imbalance_pct)
		return true;
	return false;
}

static inline enum group_type group_classify(struct sched_group *group, struct sg_lb_stats *sgs)
{
	if (sgs->group_no_capacity)
		return group_overloaded;
	if (group->sgc->imbalance)
		return group_imbalanced;
	if (sgs->group_misfit_task_load)
		return group_misfit_task;
	return group_other;
}

static bool update_nohz_stats(struct rq *rq, bool force);

static void update_sg_lb_stats(struct lb_env *env, struct sched_group *group, struct sg_lb_stats *sgs,
			       int *sg_status)
{
	unsigned int i;

	memset(sgs, 0, sizeof(*sgs));
	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);

		if ((env->flags & LBF_NOHZ_STATS) && update_nohz_stats(rq, false))
			env->flags |= LBF_NOHZ_AGAIN;
		sgs->group_load += cpu_runnable_load(rq);
		sgs->group_util += cpu_util((int)i);
		sgs->sum_nr_running += rq->cfs.h_nr_running;
		unsigned int nr_running = rq->nr_running;
		if (nr_running > 1)
			*sg_status |= 1;
		if (cpu_util((int)i) * 1280 >= capacity_of((int)i) * 1024)
			*sg_status |= 2;
		if (!nr_running && idle_cpu((int)i))
			sgs->idle_cpus++;
	}
	sgs->group_capacity = group->sgc->capacity;
	sgs->avg_load = sgs->group_load * SCHED_CAPACITY_SCALE / sgs->group_capacity;
	if (sgs->sum_nr_running)
		sgs->load_per_task = sgs->group_load / sgs->sum_nr_running;
	sgs->group_weight = group->group_weight;
	sgs->group_no_capacity = group_is_overloaded(env, sgs);
	sgs->group_type = group_classify(group, sgs);
}

static bool update_sd_pick_busiest(struct lb_env *env, struct sd_lb_stats *sds, struct sched_group *sg,
				   struct sg_lb_stats *sgs)
{
	struct sg_lb_stats *busiest = &sds->busiest_stat;

	if (sgs->group_type == group_misfit_task &&
	    (!(sg->sgc->max_capacity * 1280 < sds->local->sgc->max_capacity * 1024) ||
	     !group_has_capacity(env, &sds->local_stat)))
		return false;
	if (sgs->group_type > busiest->group_type)
		return true;
	if (sgs->group_type < busiest->group_type)
		return false;
	if (sgs->avg_load <= busiest->avg_load)
		return false;
	return true;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds);

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds);

static struct sched_group *find_busiest_group(struct lb_env *env)
{
	struct sg_lb_stats *local, *busiest;
	struct sd_lb_stats sds;

	memset(&sds, 0, sizeof(sds));
	sds.busiest_stat.group_type = group_other;
	update_sd_lb_stats(env, &sds);
	local = &sds.local_stat;
	busiest = &sds.busiest_stat;

	if (!sds.busiest || busiest->sum_nr_running == 0)
		goto out_balanced;
	sds.avg_load = (SCHED_CAPACITY_SCALE * sds.total_load) / sds.total_capacity;

	if (busiest->group_type == group_imbalanced)
		goto force_balance;
	if (env->idle != CPU_NOT_IDLE && group_has_capacity(env, local) && busiest->group_no_capacity)
		goto force_balance;
	if (busiest->group_type == group_misfit_task)
		goto force_balance;
	if (local->avg_load >= busiest->avg_load)
		goto out_balanced;
	if (local->avg_load >= sds.avg_load)
		goto out_balanced;
	if (env->idle == CPU_IDLE) {
		if (busiest->group_type != group_overloaded && local->idle_cpus <= busiest->idle_cpus + 1)
			goto out_balanced;
	} else {
		if (100 * busiest->avg_load <= env->sd->imbalance_pct * local->avg_load)
			goto out_balanced;
	}
force_balance:
	env->src_grp_type = busiest->group_type;
	calculate_imbalance(env, &sds);
	return env->imbalance ? sds.busiest : nullptr;
out_balanced:
	env->imbalance = 0;
	return nullptr;
}

static void update_sd_lb_stats(struct lb_env *env, struct sd_lb_stats *sds)
{
	struct sched_domain *child = env->sd->child;
	struct sched_group *sg = env->sd->groups;
	struct sg_lb_stats *local = &sds->local_stat;
	struct sg_lb_stats tmp_sgs;
	bool prefer_sibling = child && (child->flags & SD_SPREAD_SIBLINGS);
	int sg_status = 0;

	do {
		struct sg_lb_stats *sgs = &tmp_sgs;
		int local_group = cpumask_test_cpu((unsigned int)env->dst_cpu, sched_group_span(sg));

		if (local_group) {
			sds->local = sg;
			sgs = local;
			if (env->idle != CPU_NEWLY_IDLE || time_after_eq(jiffies, sg->sgc->next_update))
				update_group_capacity(env->sd, env->dst_cpu);
		}
		update_sg_lb_stats(env, sg, sgs, &sg_status);
		if (local_group)
			goto next_group;

		if (prefer_sibling && sds->local && group_has_capacity(env, local) &&
		    sgs->sum_nr_running > local->sum_nr_running + 1) {
			sgs->group_no_capacity = 1;
			sgs->group_type = group_classify(sg, sgs);
		}
		if (update_sd_pick_busiest(env, sds, sg, sgs)) {
			sds->busiest = sg;
			sds->busiest_stat = *sgs;
		}
next_group:
		sds->total_load += sgs->group_load;
		sds->total_capacity += sgs->group_capacity;
		sg = sg->next;
	} while (sg != env->sd->groups);

	if (!env->sd->parent) {
		struct root_domain *rd = env->dst_rq->rd;
		WRITE_ONCE(rd->overload, sg_status & 1);
		WRITE_ONCE(rd->overutilized, sg_status & 2);
	} else if (sg_status & 2) {
		WRITE_ONCE(env->dst_rq->rd->overutilized, 2);
	}
}

static void fix_small_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long tmp, capa_now = 0, capa_move = 0;
	unsigned int imbn = 2;
	unsigned long scaled_busy_load_per_task;
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (!local->sum_nr_running) {
		struct rq *dst = cpu_rq(env->dst_cpu);
		local->load_per_task = dst->cfs.h_nr_running ? cpu_runnable_load(dst) / dst->cfs.h_nr_running : 0;
	} else if (busiest->load_per_task > local->load_per_task) {
		imbn = 1;
	}
	scaled_busy_load_per_task = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / busiest->group_capacity;
	if (busiest->avg_load + scaled_busy_load_per_task >= local->avg_load + (scaled_busy_load_per_task * imbn)) {
		env->imbalance = (long)busiest->load_per_task;
		return;
	}
	capa_now += busiest->group_capacity * min(busiest->load_per_task, busiest->avg_load);
	capa_now += local->group_capacity * min(local->load_per_task, local->avg_load);
	capa_now /= SCHED_CAPACITY_SCALE;

	if (busiest->avg_load > scaled_busy_load_per_task)
		capa_move += busiest->group_capacity *
			     min(busiest->load_per_task, busiest->avg_load - scaled_busy_load_per_task);
	if (busiest->avg_load * busiest->group_capacity < busiest->load_per_task * SCHED_CAPACITY_SCALE)
		tmp = (busiest->avg_load * busiest->group_capacity) / local->group_capacity;
	else
		tmp = (busiest->load_per_task * SCHED_CAPACITY_SCALE) / local->group_capacity;
	capa_move += local->group_capacity * min(local->load_per_task, local->avg_load + tmp);
	capa_move /= SCHED_CAPACITY_SCALE;
	if (capa_move > capa_now)
		env->imbalance = (long)busiest->load_per_task;
}

static void calculate_imbalance(struct lb_env *env, struct sd_lb_stats *sds)
{
	unsigned long max_pull, load_above_capacity = ~0UL;
	struct sg_lb_stats *local = &sds->local_stat, *busiest = &sds->busiest_stat;

	if (busiest->group_type == group_imbalanced)
		busiest->load_per_task = min(busiest->load_per_task, sds->avg_load);

	if (busiest->group_type != group_misfit_task &&
	    (busiest->avg_load <= sds->avg_load || local->avg_load >= sds->avg_load)) {
		env->imbalance = 0;
		fix_small_imbalance(env, sds);
		return;
	}
	if (busiest->group_type == group_overloaded && local->group_type == group_overloaded) {
		load_above_capacity = busiest->sum_nr_running * SCHED_CAPACITY_SCALE;
		if (load_above_capacity > busiest->group_capacity) {
			load_above_capacity -= busiest->group_capacity;
			load_above_capacity *= scale_load_down(NICE_0_LOAD);
			load_above_capacity /= busiest->group_capacity;
		} else {
			load_above_capacity = ~0UL;
		}
	}
	max_pull = min(busiest->avg_load - sds->avg_load, load_above_capacity);
	env->imbalance = (long)(min(max_pull * busiest->group_capacity,
				    (sds->avg_load - local->avg_load) * local->group_capacity) /
				SCHED_CAPACITY_SCALE);
	if (busiest->group_type == group_misfit_task)
		env->imbalance = max(env->imbalance, (long)busiest->group_misfit_task_load);
	if ((unsigned long)env->imbalance < busiest->load_per_task)
		fix_small_imbalance(env, sds);
}

static struct rq *find_busiest_queue(struct lb_env *env, struct sched_group *group)
{
	struct rq *busiest = nullptr;
	unsigned long busiest_load = 0, busiest_capacity = 1;
	unsigned int i;

	for_each_cpu_and(i, sched_group_span(group), env->cpus) {
		struct rq *rq = cpu_rq(i);
		unsigned long capacity = capacity_of((int)i);
		unsigned long load = cpu_runnable_load(rq);

		if (rq->nr_running == 1 && load > (unsigned long)env->imbalance && !check_cpu_capacity(rq, env->sd))
			continue;
		if (load * busiest_capacity > busiest_load * capacity) {
			busiest_load = load;
			busiest_capacity = capacity;
			busiest = rq;
		}
	}
	return busiest;
}

static int should_we_balance(struct lb_env *env)
{
	struct sched_group *sg = env->sd->groups;
	int balance_cpu = -1;
	unsigned int cpu;

	if (!cpumask_test_cpu((unsigned int)env->dst_cpu, env->cpus))
		return 0;
	if (env->idle == CPU_NEWLY_IDLE)
		return 1;
	for_each_cpu_and(cpu, group_balance_mask(sg), env->cpus) {
		if (!idle_cpu((int)cpu))
			continue;
		balance_cpu = (int)cpu;
		break;
	}
	if (balance_cpu == -1)
		balance_cpu = group_balance_cpu(sg);
	return balance_cpu == env->dst_cpu;
}

static int active_load_balance_cpu_stop(void *data);

static int voluntary_active_balance(struct lb_env *env)
{
	struct sched_domain *sd = env->sd;

	if (env->idle != CPU_NOT_IDLE && env->src_rq->cfs.h_nr_running == 1 &&
	    check_cpu_capacity(env->src_rq, sd) &&
	    capacity_of(env->src_cpu) * sd->imbalance_pct < capacity_of(env->dst_cpu) * 100)
		return 1;
	if (env->src_grp_type == group_misfit_task)
		return 1;
	return 0;
}

static int need_active_balance(struct lb_env *env)
{
	if (voluntary_active_balance(env))
		return 1;
	return env->sd->nr_balance_failed > env->sd->cache_nice_tries + 2;
}

static int load_balance(int this_cpu, struct rq *this_rq, struct sched_domain *sd, enum cpu_idle_type idle,
			int *continue_balancing)
{
	int ld_moved, cur_ld_moved, active_balance = 0;
	struct sched_domain *sd_parent = sd->parent;
	struct sched_group *group;
	struct rq *busiest;
	struct rq_flags rf;
	struct cpumask *cpus = this_cpu_ptr(&load_balance_mask);
	struct lb_env env = {};

	env.sd = sd;
	env.dst_cpu = this_cpu;
	env.dst_rq = this_rq;
	env.dst_grpmask = sched_group_span(sd->groups);
	env.idle = idle;
	env.loop_break = 32;
	env.cpus = cpus;
	env.fbq_type = all;
	INIT_LIST_HEAD(&env.tasks);

	cpumask_and(cpus, sched_domain_span(sd), cpu_active_mask);
	sd->lb_count[idle]++;

redo:
	if (!should_we_balance(&env)) {
		*continue_balancing = 0;
		goto out_balanced;
	}
	group = find_busiest_group(&env);
	if (!group) {
		sd->lb_nobusyg[idle]++;
		goto out_balanced;
	}
	busiest = find_busiest_queue(&env, group);
	if (!busiest) {
		sd->lb_nobusyq[idle]++;
		goto out_balanced;
	}
	BUG_ON(busiest == env.dst_rq);
	sd->lb_imbalance[idle] += (unsigned int)env.imbalance;
	env.src_cpu = busiest->cpu;
	env.src_rq = busiest;

	ld_moved = 0;
	if (busiest->nr_running > 1) {
		env.flags |= LBF_ALL_PINNED;
		env.loop_max = min(sysctl_sched_nr_migrate, busiest->nr_running);
more_balance:
		rq_lock_irqsave(busiest, &rf);
		update_rq_clock(busiest);
		cur_ld_moved = detach_tasks(&env);
		rq_unlock(busiest, &rf);
		if (cur_ld_moved) {
			attach_tasks(&env);
			ld_moved += cur_ld_moved;
		}
		local_irq_restore(rf.flags);

		if (env.flags & LBF_NEED_BREAK) {
			env.flags &= ~LBF_NEED_BREAK;
			goto more_balance;
		}
		if ((env.flags & LBF_DST_PINNED) && env.imbalance > 0) {
			cpumask_clear_cpu((unsigned int)env.dst_cpu, env.cpus);
			env.dst_rq = cpu_rq(env.new_dst_cpu);
			env.dst_cpu = env.new_dst_cpu;
			env.flags &= ~LBF_DST_PINNED;
			env.loop = 0;
			env.loop_break = 32;
			goto more_balance;
		}
		if (sd_parent && (env.flags & LBF_SOME_PINNED) && env.imbalance > 0)
			sd_parent->groups->sgc->imbalance = 1;
		if (unlikely(env.flags & LBF_ALL_PINNED)) {
			cpumask_clear_cpu((unsigned int)cpu_of(busiest), cpus);
			if (!cpumask_subset(cpus, env.dst_grpmask)) {
				env.loop = 0;
				env.loop_break = 32;
				goto redo;
			}
			goto out_all_pinned;
		}
	}

	if (!ld_moved) {
		sd->lb_failed[idle]++;
		if (idle != CPU_NEWLY_IDLE)
			sd->nr_balance_failed++;
		if (need_active_balance(&env)) {
			unsigned long flags;
			raw_spin_lock_irqsave(&busiest->lock, flags);
			if (!cpumask_test_cpu((unsigned int)this_cpu, busiest->curr->cpus_ptr)) {
				raw_spin_unlock_irqrestore(&busiest->lock, flags);
				env.flags |= LBF_ALL_PINNED;
				goto out_one_pinned;
			}
			if (!busiest->active_balance) {
				busiest->active_balance = 1;
				busiest->push_cpu = this_cpu;
				active_balance = 1;
			}
			raw_spin_unlock_irqrestore(&busiest->lock, flags);
			if (active_balance)
				(void)stop_one_cpu_nowait((unsigned int)cpu_of(busiest), active_load_balance_cpu_stop,
							  busiest, &busiest->active_balance_work);
			sd->nr_balance_failed = sd->cache_nice_tries + 1;
		}
	} else {
		sd->nr_balance_failed = 0;
	}

	if (likely(!active_balance) || voluntary_active_balance(&env)) {
		sd->balance_interval = (unsigned int)sd->min_interval;
	} else {
		if (sd->balance_interval < sd->max_interval)
			sd->balance_interval *= 2;
	}
	return ld_moved;

out_balanced:
	if (sd_parent && !(env.flags & LBF_ALL_PINNED)) {
		int *group_imbalance = &sd_parent->groups->sgc->imbalance;
		if (*group_imbalance)
			*group_imbalance = 0;
	}
out_all_pinned:
	sd->lb_balanced[idle]++;
	sd->nr_balance_failed = 0;
out_one_pinned:
	if (env.idle == CPU_NEWLY_IDLE)
		return 0;
	if (((env.flags & LBF_ALL_PINNED) && sd->balance_interval < 512) ||
	    sd->balance_interval < sd->max_interval)
		sd->balance_interval *= 2;
	return 0;
}

/* Runs in the busiest CPU's stopper: pushes one task to push_cpu. */
static int active_load_balance_cpu_stop(void *data)
{
	struct rq *busiest_rq = (struct rq *)data;
	int busiest_cpu = cpu_of(busiest_rq);
	int target_cpu = busiest_rq->push_cpu;
	struct rq *target_rq = cpu_rq(target_cpu);
	struct sched_domain *sd;
	struct task_struct *p = nullptr;
	struct rq_flags rf;

	local_irq_disable();
	rq_lock(busiest_rq, &rf);
	if (!cpu_active(busiest_cpu) || !cpu_active(target_cpu))
		goto out_unlock;
	if (unlikely(busiest_cpu != smp_processor_id() || !busiest_rq->active_balance))
		goto out_unlock;
	if (busiest_rq->nr_running <= 1)
		goto out_unlock;
	BUG_ON(busiest_rq == target_rq);

	rcu_read_lock();
	for_each_domain(target_cpu, sd) {
		if ((sd->flags & SD_LOAD_BALANCE) &&
		    cpumask_test_cpu((unsigned int)busiest_cpu, sched_domain_span(sd)))
			break;
	}
	if (likely(sd)) {
		struct lb_env env = {};
		env.sd = sd;
		env.dst_cpu = target_cpu;
		env.dst_rq = target_rq;
		env.src_cpu = busiest_rq->cpu;
		env.src_rq = busiest_rq;
		env.idle = CPU_IDLE;
		env.flags = LBF_DST_PINNED;
		env.cpus = this_cpu_ptr(&load_balance_mask);
		cpumask_copy(env.cpus, cpu_active_mask);
		env.dst_grpmask = sched_group_span(sd->groups);
		INIT_LIST_HEAD(&env.tasks);

		sd->alb_count++;
		update_rq_clock(busiest_rq);
		struct task_struct *t;
		list_for_each_entry_reverse(t, &busiest_rq->cfs_tasks, se.group_node) {
			if (!can_migrate_task(t, &env))
				continue;
			detach_task(t, &env);
			p = t;
			sd->lb_gained[CPU_IDLE]++;
			break;
		}
		if (p) {
			sd->alb_pushed++;
			sd->nr_balance_failed = 0;
		} else {
			sd->alb_failed++;
		}
	}
	rcu_read_unlock();
out_unlock:
	busiest_rq->active_balance = 0;
	rq_unlock(busiest_rq, &rf);
	if (p)
		attach_one_task(target_rq, p);
	local_irq_enable();
	return 0;
}

static DEFINE_SPINLOCK(balancing);

/* Global state of the CPUs whose tick is stopped while idle. */
static struct {
	cpumask_t idle_cpus_mask;
	atomic_t nr_cpus;
	int has_blocked;
	unsigned long next_balance;
	unsigned long next_blocked;
} nohz;

static void rebalance_domains(struct rq *rq, enum cpu_idle_type idle)
{
	int continue_balancing = 1;
	int cpu = rq->cpu;
	int busy = idle != CPU_IDLE;
	unsigned long interval;
	struct sched_domain *sd;
	unsigned long next_balance = jiffies + 60 * HZ;
	int update_next_balance = 0;
	int need_serialize, need_decay = 0;
	u64 max_cost = 0;

	rcu_read_lock();
	for_each_domain(cpu, sd) {
		if (time_after(jiffies, sd->next_decay_max_lb_cost)) {
			sd->max_newidle_lb_cost = (sd->max_newidle_lb_cost * 253) / 256;
			sd->next_decay_max_lb_cost = jiffies + HZ;
			need_decay = 1;
		}
		max_cost += sd->max_newidle_lb_cost;
		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (!continue_balancing) {
			if (need_decay)
				continue;
			break;
		}
		interval = get_sd_balance_interval(sd, busy);
		need_serialize = sd->flags & SD_SINGLE_BALANCER;
		if (need_serialize) {
			if (!spin_trylock(&balancing))
				goto out;
		}
		if (time_after_eq(jiffies, sd->last_balance + interval)) {
			if (load_balance(cpu, rq, sd, idle, &continue_balancing)) {
				idle = idle_cpu(cpu) ? CPU_IDLE : CPU_NOT_IDLE;
				busy = idle != CPU_IDLE;
			}
			sd->last_balance = jiffies;
			interval = get_sd_balance_interval(sd, busy);
		}
		if (need_serialize)
			spin_unlock(&balancing);
out:
		if (time_after(next_balance, sd->last_balance + interval)) {
			next_balance = sd->last_balance + interval;
			update_next_balance = 1;
		}
	}
	if (need_decay)
		rq->max_idle_balance_cost = max((u64)sysctl_sched_migration_cost, max_cost);
	rcu_read_unlock();

	if (likely(update_next_balance)) {
		rq->next_balance = next_balance;
		if (idle == CPU_IDLE && time_after(nohz.next_balance, rq->next_balance))
			nohz.next_balance = rq->next_balance;
	}
}

/* --- tickless idle ------------------------------------------------------------------------- */

static inline int on_null_domain(struct rq *rq)
{
	return !READ_ONCE(rq->sd);
}

static int find_new_ilb(void)
{
	unsigned int ilb;
	for_each_cpu_and(ilb, &nohz.idle_cpus_mask, housekeeping_cpumask(HK_FLAG_MISC)) {
		if (idle_cpu((int)ilb))
			return (int)ilb;
	}
	return (int)nr_cpu_ids;
}

static void kick_ilb(unsigned int flags)
{
	if (flags & NOHZ_BALANCE_KICK)
		nohz.next_balance = jiffies + 1;
	int ilb_cpu = find_new_ilb();
	if ((unsigned int)ilb_cpu >= nr_cpu_ids)
		return;
	int old = __atomic_fetch_or(&cpu_rq(ilb_cpu)->nohz_flags.counter, (int)flags, __ATOMIC_SEQ_CST);
	if (old & NOHZ_KICK_MASK)
		return;
	smp_send_reschedule(ilb_cpu);
}

static void set_cpu_sd_state_busy(int cpu)
{
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(per_cpu(sd_llc, cpu));
	if (sd && sd->nohz_idle) {
		sd->nohz_idle = 0;
		if (sd->shared)
			atomic_inc(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

static void set_cpu_sd_state_idle(int cpu)
{
	rcu_read_lock();
	struct sched_domain *sd = READ_ONCE(per_cpu(sd_llc, cpu));
	if (sd && !sd->nohz_idle) {
		sd->nohz_idle = 1;
		if (sd->shared)
			atomic_dec(&sd->shared->nr_busy_cpus);
	}
	rcu_read_unlock();
}

void nohz_balance_exit_idle(struct rq *rq)
{
	WARN_ONCE(rq != this_rq() && cpu_online(rq->cpu), "rq != this_rq()");
	if (likely(!rq->nohz_tick_stopped))
		return;
	rq->nohz_tick_stopped = 0;
	cpumask_clear_cpu((unsigned int)rq->cpu, &nohz.idle_cpus_mask);
	atomic_dec(&nohz.nr_cpus);
	set_cpu_sd_state_busy(rq->cpu);
}

void nohz_balance_enter_idle(int cpu)
{
	struct rq *rq = cpu_rq(cpu);

	WARN_ONCE(cpu != smp_processor_id(), "cpu != smp_processor_id()");
	if (!cpu_active(cpu))
		return;
	if (!housekeeping_cpumask(HK_FLAG_SCHED) ||
	    !cpumask_test_cpu((unsigned int)cpu, housekeeping_cpumask(HK_FLAG_SCHED)))
		return;
	rq->has_blocked_load = 1;
	if (rq->nohz_tick_stopped)
		goto out;
	if (on_null_domain(rq))
		return;
	rq->nohz_tick_stopped = 1;
	cpumask_set_cpu((unsigned int)cpu, &nohz.idle_cpus_mask);
	atomic_inc(&nohz.nr_cpus);
	smp_mb();
	set_cpu_sd_state_idle(cpu);
out:
	WRITE_ONCE(nohz.has_blocked, 1);
}

static void nohz_balancer_kick(struct rq *rq)
{
	unsigned long now = jiffies;
	int cpu = rq->cpu;
	unsigned int flags = 0;
	struct sched_domain_shared *sds;

	if (unlikely(rq->idle_balance))
		return;
	nohz_balance_exit_idle(rq);
	if (likely(!atomic_read(&nohz.nr_cpus)))
		return;
	if (READ_ONCE(nohz.has_blocked) && time_after(now, READ_ONCE(nohz.next_blocked)))
		flags = NOHZ_STATS_KICK;
	if (time_before(now, nohz.next_balance))
		goto out;
	if (rq->nr_running >= 2) {
		flags = NOHZ_KICK_MASK;
		goto out;
	}
	rcu_read_lock();
	{
		struct sched_domain *sd = READ_ONCE(rq->sd);
		if (sd && rq->cfs.h_nr_running && check_cpu_capacity(rq, sd)) {
			flags = NOHZ_KICK_MASK;
			goto unlock;
		}
		sds = READ_ONCE(per_cpu(sd_llc_shared, cpu));
		if (sds && atomic_read(&sds->nr_busy_cpus) > 1)
			flags = NOHZ_KICK_MASK;
	}
unlock:
	rcu_read_unlock();
out:
	if (flags)
		kick_ilb(flags);
}

static bool update_nohz_stats(struct rq *rq, bool force)
{
	unsigned int cpu = (unsigned int)rq->cpu;

	if (!rq->has_blocked_load)
		return false;
	if (!cpumask_test_cpu(cpu, &nohz.idle_cpus_mask))
		return false;
	if (!force && !time_after(jiffies, rq->last_blocked_load_update_tick))
		return true;
	update_blocked_averages((int)cpu);
	return rq->has_blocked_load;
}

static bool _nohz_idle_balance(struct rq *this_rq, unsigned int flags, enum cpu_idle_type idle)
{
	unsigned long now = jiffies;
	unsigned long next_balance = now + 60 * HZ;
	bool has_blocked_load = false;
	int update_next_balance = 0;
	int this_cpu = this_rq->cpu;
	unsigned int balance_cpu;

	WARN_ONCE((flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK, "(flags & NOHZ_KICK_MASK) == NOHZ_BALANCE_KICK");
	WRITE_ONCE(nohz.has_blocked, 0);
	smp_mb();

	for_each_cpu(balance_cpu, &nohz.idle_cpus_mask) {
		if ((int)balance_cpu == this_cpu || !idle_cpu((int)balance_cpu))
			continue;
		/* We got work of our own: leave the rest to the next kick. */
		if (need_resched()) {
			WRITE_ONCE(nohz.has_blocked, 1);
			return false;
		}
		struct rq *rq = cpu_rq(balance_cpu);
		has_blocked_load |= update_nohz_stats(rq, true);
		if (time_after_eq(jiffies, rq->next_balance)) {
			struct rq_flags rf;
			rq_lock_irqsave(rq, &rf);
			update_rq_clock(rq);
			rq_unlock_irqrestore(rq, &rf);
			if (flags & NOHZ_BALANCE_KICK)
				rebalance_domains(rq, CPU_IDLE);
		}
		if (time_after(next_balance, rq->next_balance)) {
			next_balance = rq->next_balance;
			update_next_balance = 1;
		}
	}
	if (likely(update_next_balance))
		nohz.next_balance = next_balance;
	if (idle != CPU_NEWLY_IDLE) {
		update_blocked_averages(this_cpu);
		has_blocked_load |= this_rq->has_blocked_load;
	}
	if (flags & NOHZ_BALANCE_KICK)
		rebalance_domains(this_rq, CPU_IDLE);
	WRITE_ONCE(nohz.next_blocked, now + msecs_to_jiffies(32));
	if (has_blocked_load)
		WRITE_ONCE(nohz.has_blocked, 1);
	return true;
}

static bool nohz_idle_balance(struct rq *this_rq, enum cpu_idle_type idle)
{
	int this_cpu = this_rq->cpu;

	if (!(atomic_read(&this_rq->nohz_flags) & NOHZ_KICK_MASK))
		return false;
	if (idle != CPU_IDLE) {
		(void)__atomic_fetch_and(&this_rq->nohz_flags.counter, ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
		return false;
	}
	unsigned int flags = (unsigned int)__atomic_fetch_and(&cpu_rq(this_cpu)->nohz_flags.counter,
							      ~NOHZ_KICK_MASK, __ATOMIC_SEQ_CST);
	if (!(flags & NOHZ_KICK_MASK))
		return false;
	_nohz_idle_balance(this_rq, flags, idle);
	return true;
}

static void nohz_newidle_balance(struct rq *this_rq)
{
	int this_cpu = this_rq->cpu;

	if (!housekeeping_test_cpu(this_cpu, HK_FLAG_SCHED))
		return;
	if (this_rq->avg_idle < sysctl_sched_migration_cost)
		return;
	if (!READ_ONCE(nohz.has_blocked) || time_before(jiffies, READ_ONCE(nohz.next_blocked)))
		return;
	raw_spin_unlock(&this_rq->lock);
	if (!_nohz_idle_balance(this_rq, NOHZ_STATS_KICK, CPU_NEWLY_IDLE))
		kick_ilb(NOHZ_STATS_KICK);
	raw_spin_lock(&this_rq->lock);
}

/* The scheduler soft interrupt: the idle CPUs' duty first, else our own periodic pass. */
static void run_rebalance_domains(struct softirq_action *h)
{
	struct rq *this_rq = this_rq();
	enum cpu_idle_type idle = this_rq->idle_balance ? CPU_IDLE : CPU_NOT_IDLE;

	if (nohz_idle_balance(this_rq, idle))
		return;
	update_blocked_averages(this_rq->cpu);
	rebalance_domains(this_rq, idle);
}

void nohz_run_idle_kick(void)
{
	raise_softirq_irqoff(SCHED_SOFTIRQ);
}

void trigger_load_balance(struct rq *rq)
{
	if (unlikely(on_null_domain(rq)))
		return;
	if (time_after_eq(jiffies, rq->next_balance))
		raise_softirq(SCHED_SOFTIRQ);
	nohz_balancer_kick(rq);
}

int newidle_balance(struct rq *this_rq, struct rq_flags *rf)
{
	unsigned long next_balance = jiffies + HZ;
	int this_cpu = this_rq->cpu;
	struct sched_domain *sd;
	int pulled_task = 0;
	u64 curr_cost = 0;

	this_rq->idle_stamp = rq_clock(this_rq);
	if (!cpu_active(this_cpu))
		return 0;

	rq_unpin_lock(this_rq, rf);

	if (this_rq->avg_idle < sysctl_sched_migration_cost || !READ_ONCE(this_rq->rd->overload)) {
		rcu_read_lock();
		sd = READ_ONCE(this_rq->sd);
		if (sd)
			next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
		rcu_read_unlock();
		nohz_newidle_balance(this_rq);
		goto out;
	}

	raw_spin_unlock(&this_rq->lock);
	update_blocked_averages(this_cpu);
	rcu_read_lock();
	for_each_domain(this_cpu, sd) {
		int continue_balancing = 1;
		u64 t0, domain_cost;

		if (!(sd->flags & SD_LOAD_BALANCE))
			continue;
		if (this_rq->avg_idle < curr_cost + sd->max_newidle_lb_cost) {
			next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
			break;
		}
		if (sd->flags & SD_BALANCE_IDLE_ENTRY) {
			t0 = sched_clock_cpu(this_cpu);
			pulled_task = load_balance(this_cpu, this_rq, sd, CPU_NEWLY_IDLE, &continue_balancing);
			domain_cost = sched_clock_cpu(this_cpu) - t0;
			if (domain_cost > sd->max_newidle_lb_cost)
				sd->max_newidle_lb_cost = domain_cost;
			curr_cost += domain_cost;
		}
		next_balance = min(next_balance, sd->last_balance + get_sd_balance_interval(sd, 0));
		if (pulled_task || this_rq->nr_running > 0)
			break;
	}
	rcu_read_unlock();
	raw_spin_lock(&this_rq->lock);
	if (curr_cost > this_rq->max_idle_balance_cost)
		this_rq->max_idle_balance_cost = curr_cost;

out:
	if (this_rq->cfs.h_nr_running && !pulled_task)
		pulled_task = 1;
	if (time_after(this_rq->next_balance, next_balance))
		this_rq->next_balance = next_balance;
	if (this_rq->nr_running != this_rq->cfs.h_nr_running)
		pulled_task = -1;
	if (pulled_task)
		this_rq->idle_stamp = 0;
	rq_repin_lock(this_rq, rf);
	return pulled_task;
}

void init_sched_fair_class(void)
{
	open_softirq(SCHED_SOFTIRQ, run_rebalance_domains);
	nohz.next_balance = jiffies;
	nohz.next_blocked = jiffies;
	cpumask_clear(&nohz.idle_cpus_mask);
}
