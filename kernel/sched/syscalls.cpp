/*
 * Scheduling policy and priority: the checked move of a task between policies and classes
 * (`__sched_setscheduler`) with its kernel and system-call entries, the priority-inheritance
 * boost, the emergency normalisation of real-time tasks and the start-up of the real-time and
 * deadline state.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/rcupdate.h>
#include <quarn/pid.h>
#include <quarn/time.h>
#include <quarn/jiffies.h>
#include <quarn/preempt.h>
#include <quarn/sched/task.h>
#include "sched.h"
#include <asm/syscall_entries.h>

/* --- start-up ----------------------------------------------------------------------------------------- */

/*
 * Default bandwidths and every run queue's real-time and deadline state. Runs once, before the
 * first task can enter either class; later calls return at once.
 */
void sched_rt_dl_init(void)
{
	static DEFINE_RAW_SPINLOCK(init_lock);
	static bool done;
	unsigned long flags;
	int i;

	if (smp_load_acquire(&done))
		return;
	raw_spin_lock_irqsave(&init_lock, flags);
	if (!done) {
		init_rt_bandwidth(&def_rt_bandwidth, global_rt_period(), global_rt_runtime());
		init_dl_bandwidth(&def_dl_bandwidth, global_rt_period(), global_rt_runtime());
		init_dl_bw(dl_bw_of(0));
		for_each_possible_cpu(i) {
			struct rq *rq = cpu_rq(i);
			raw_spin_lock(&rq->lock);
			init_rt_rq(&rq->rt);
			init_dl_rq(&rq->dl);
			rq->rt.rt_runtime = def_rt_bandwidth.rt_runtime;
			raw_spin_unlock(&rq->lock);
		}
		smp_store_release(&done, true);
	}
	raw_spin_unlock_irqrestore(&init_lock, flags);
}

static int __init sched_rt_dl_initcall(void)
{
	sched_rt_dl_init();
	init_sched_rt_class();
	init_sched_dl_class();
	return 0;
}
early_initcall(sched_rt_dl_initcall);

/* --- helpers -------------------------------------------------------------------------------------------- */

/* The priority the policy gives, without any boost. */
static int __normal_prio(int policy, int rt_prio, int nice)
{
	if (dl_policy(policy))
		return MAX_DL_PRIO - 1;
	if (rt_policy(policy))
		return MAX_RT_PRIO - 1 - rt_prio;
	return NICE_TO_PRIO(nice);
}

static inline int normal_prio(struct task_struct *p)
{
	return __normal_prio((int)p->policy, (int)p->rt_priority, PRIO_TO_NICE(p->static_prio));
}

/* The new priority, lowered to the priority donor's when a boost is in force. */
static inline int rt_effective_prio(struct task_struct *p, int prio)
{
	struct task_struct *pi_task = p->pi_top_task;
	return pi_task ? min(prio, pi_task->prio) : prio;
}

/*
 * The save/restore pair around a parameter change: the clock was updated when the run queue
 * was locked and the task's queueing statistics do not change.
 */
static void enqueue_task_cls(struct rq *rq, struct task_struct *p, int flags)
{
	uclamp_rq_inc(rq, p);
	p->sched_class->enqueue_task(rq, p, flags);
}

static void dequeue_task_cls(struct rq *rq, struct task_struct *p, int flags)
{
	uclamp_rq_dec(rq, p);
	p->sched_class->dequeue_task(rq, p, flags);
}

static void check_class_changed(struct rq *rq, struct task_struct *p, const struct sched_class *prev_class,
				int oldprio)
{
	if (prev_class != p->sched_class) {
		if (prev_class->switched_from)
			prev_class->switched_from(rq, p);
		if (p->sched_class->switched_to)
			p->sched_class->switched_to(rq, p);
	} else if (oldprio != p->prio || dl_task(p)) {
		if (p->sched_class->prio_changed)
			p->sched_class->prio_changed(rq, p, oldprio);
	}
}

static const struct sched_class *class_of_prio(int prio)
{
	if (dl_prio(prio))
		return &dl_sched_class;
	if (rt_prio(prio))
		return &rt_sched_class;
	return &fair_sched_class;
}

static void __setscheduler_params(struct task_struct *p, const struct sched_attr *attr)
{
	int policy = (int)attr->sched_policy;
	if (policy == POLICY_UNCHANGED)
		policy = (int)p->policy;
	p->policy = (unsigned int)policy;
	if (dl_policy(policy))
		__setparam_dl(p, attr);
	else if (fair_policy(policy))
		p->static_prio = NICE_TO_PRIO(attr->sched_nice);
	p->rt_priority = attr->sched_priority;
	p->normal_prio = normal_prio(p);
	set_load_weight(p, true);
}

static void __setscheduler(struct rq *rq, struct task_struct *p, const struct sched_attr *attr, bool keep_boost)
{
	if (attr->sched_flags & ATTR_FLAG_KEEP_PARAMS)
		return;
	__setscheduler_params(p, attr);
	p->prio = normal_prio(p);
	if (keep_boost)
		p->prio = rt_effective_prio(p, p->prio);
	p->sched_class = class_of_prio(p->prio);
}

/*
 * Stand-ins for what the credentials and resource-limit code will decide: every task runs with
 * full scheduling privilege and no resource limit grants anything beyond it.
 */
#define RLIMIT_NICE_NR 13
#define RLIMIT_RTPRIO_NR 14

bool can_nice(const struct task_struct *p, const int nice)
{
	unsigned long nice_rlim = 20 - (unsigned long)(long)nice;
	return nice_rlim <= sched_task_rlimit(p, RLIMIT_NICE_NR) || sched_capable_priority();
}

/* --- the core routine --------------------------------------------------------------------------------- */

static int __sched_setscheduler(struct task_struct *p, const struct sched_attr *attr, bool user, bool pi)
{
	int newprio = dl_policy((int)attr->sched_policy) ? MAX_DL_PRIO - 1 : MAX_RT_PRIO - 1 - (int)attr->sched_priority;
	int oldprio, oldpolicy = -1, queued, running;
	int policy = (int)attr->sched_policy;
	const struct sched_class *prev_class;
	struct rq_flags rf;
	int reset_on_fork;
	int queue_flags = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	struct rq *rq;

	/* Callers that care about priority inheritance never come from interrupt context. */
	BUG_ON(pi && in_interrupt());
	sched_rt_dl_init();
recheck:
	if (policy < 0) {
		reset_on_fork = p->sched_reset_on_fork;
		policy = oldpolicy = (int)p->policy;
	} else {
		reset_on_fork = !!(attr->sched_flags & ATTR_FLAG_RESET_ON_FORK);
		if (!valid_policy(policy))
			return -EINVAL;
	}
	if (attr->sched_flags & ~(u64)(ATTR_FLAGS_ALL | ATTR_FLAG_GOVERNOR_THREAD))
		return -EINVAL;
	if (attr->sched_priority > MAX_USER_RT_PRIO - 1)
		return -EINVAL;
	if ((dl_policy(policy) && !__checkparam_dl(attr)) || (rt_policy(policy) != (attr->sched_priority != 0)))
		return -EINVAL;

	if (user && !sched_capable_priority()) {
		if (fair_policy(policy)) {
			if (attr->sched_nice < task_nice(p) && !can_nice(p, attr->sched_nice))
				return -EPERM;
		}
		if (rt_policy(policy)) {
			unsigned long rlim_rtprio = sched_task_rlimit(p, RLIMIT_RTPRIO_NR);
			if (policy != (int)p->policy && !rlim_rtprio)
				return -EPERM;
			if (attr->sched_priority > p->rt_priority && attr->sched_priority > rlim_rtprio)
				return -EPERM;
		}
		if (dl_policy(policy))
			return -EPERM;
		if (idle_policy((int)p->policy) && !idle_policy(policy)) {
			if (!can_nice(p, task_nice(p)))
				return -EPERM;
		}
		if (p->sched_reset_on_fork && !reset_on_fork)
			return -EPERM;
	}
	if (user && (attr->sched_flags & ATTR_FLAG_GOVERNOR_THREAD))
		return -EINVAL;
	if (attr->sched_flags & ATTR_FLAG_CLAMP) {
		/* Turns the clamp switch on, which may sleep: before any lock. */
		int retval = uclamp_validate(p, attr);
		if (retval)
			return retval;
	}

	rq = task_rq_lock(p, &rf);
	update_rq_clock(rq);

	if (p == rq->stop) {
		task_rq_unlock(rq, p, &rf);
		return -EINVAL;
	}
	if (dl_policy(policy) || task_has_dl_policy(p))
		dl_task_prepare(p);

	if (unlikely(policy == (int)p->policy) && !(attr->sched_flags & ATTR_FLAG_CLAMP)) {
		bool same = true;
		if (fair_policy(policy) && attr->sched_nice != task_nice(p))
			same = false;
		if (rt_policy(policy) && attr->sched_priority != p->rt_priority)
			same = false;
		if (dl_policy(policy) && dl_param_changed(p, attr))
			same = false;
		if (same) {
			p->sched_reset_on_fork = reset_on_fork;
			task_rq_unlock(rq, p, &rf);
			return 0;
		}
	}

	if (user && rt_bandwidth_enabled() && dl_policy(policy) && !(attr->sched_flags & ATTR_FLAG_GOVERNOR_THREAD)) {
		/* A deadline task must be free to run on every CPU its bandwidth is accounted on. */
		if (!cpumask_subset(cpu_active_mask, p->cpus_ptr) || dl_bw_of((int)task_cpu(p))->bw == 0) {
			task_rq_unlock(rq, p, &rf);
			return -EPERM;
		}
	}

	if (unlikely(oldpolicy != -1 && oldpolicy != (int)p->policy)) {
		policy = oldpolicy = -1;
		task_rq_unlock(rq, p, &rf);
		goto recheck;
	}

	if ((dl_policy(policy) || dl_task(p)) && sched_dl_overflow(p, policy, attr)) {
		task_rq_unlock(rq, p, &rf);
		return -EBUSY;
	}

	p->sched_reset_on_fork = reset_on_fork;
	oldprio = p->prio;
	if (pi) {
		/* The boost stays: without a change of effective priority the task keeps its place. */
		newprio = rt_effective_prio(p, newprio);
		if (newprio == oldprio)
			queue_flags &= ~DEQUEUE_MOVE;
	}

	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (queued)
		dequeue_task_cls(rq, p, queue_flags);
	if (running)
		put_prev_task(rq, p);

	prev_class = p->sched_class;
	__setscheduler(rq, p, attr, pi);
	__setscheduler_uclamp(p, attr);

	if (queued) {
		/* A task that lost priority goes first among its new equals. */
		if (oldprio < p->prio)
			queue_flags |= ENQUEUE_HEAD;
		enqueue_task_cls(rq, p, queue_flags);
	}
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);

	preempt_disable();
	task_rq_unlock(rq, p, &rf);
	if (pi)
		rt_mutex_adjust_pi(p);
	balance_callback(rq);
	preempt_enable();
	return 0;
}

static int _sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param, bool check)
{
	struct sched_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.sched_policy = (u32)policy;
	attr.sched_priority = (u32)param->sched_priority;
	attr.sched_nice = PRIO_TO_NICE(p->static_prio);

	if (policy >= 0 && (policy & POLICY_RESET_ON_FORK)) {
		attr.sched_flags |= ATTR_FLAG_RESET_ON_FORK;
		policy &= ~POLICY_RESET_ON_FORK;
		attr.sched_policy = (u32)policy;
	}
	return __sched_setscheduler(p, &attr, check, true);
}

int sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, true);
}

int sched_setscheduler_nocheck(struct task_struct *p, int policy, const struct sched_param *param)
{
	return _sched_setscheduler(p, policy, param, false);
}

int sched_setattr(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, true, true);
}

int sched_setattr_nocheck(struct task_struct *p, const struct sched_attr *attr)
{
	return __sched_setscheduler(p, attr, false, true);
}

/* Kernel threads that need to run ahead of ordinary work take the middle FIFO priority. */
void sched_set_fifo(struct task_struct *p)
{
	struct sched_param sp = { MAX_RT_PRIO / 2 };
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

/* Just ahead of every fair task. */
void sched_set_fifo_low(struct task_struct *p)
{
	struct sched_param sp = { 1 };
	WARN_ON_ONCE(sched_setscheduler_nocheck(p, SCHED_FIFO, &sp) != 0);
}

void sched_set_normal(struct task_struct *p, int nice)
{
	struct sched_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.sched_policy = SCHED_NORMAL;
	attr.sched_nice = nice;
	WARN_ON_ONCE(sched_setattr_nocheck(p, &attr) != 0);
}

/* --- priority inheritance ----------------------------------------------------------------------------- */

void rt_mutex_setprio(struct task_struct *p, struct task_struct *pi_task)
{
	lockdep_assert_held(&p->pi_lock);
	int prio, oldprio, queued, running, queue_flag = DEQUEUE_SAVE | DEQUEUE_MOVE | DEQUEUE_NOCLOCK;
	const struct sched_class *prev_class;
	struct rq_flags rf;
	struct rq *rq;

	prio = p->normal_prio;
	if (pi_task && pi_task->prio < prio)
		prio = pi_task->prio;

	/* Nothing changes: no need to take the run-queue lock. */
	if (p->pi_top_task == pi_task && prio == p->prio && !dl_prio(prio))
		return;

	sched_rt_dl_init();
	rq = __task_rq_lock(p, &rf);
	update_rq_clock(rq);
	p->pi_top_task = pi_task;

	if (prio == p->prio && !dl_prio(prio))
		goto out_unlock;

	/* The idle task is never boosted; it may not block on a lock either. */
	if (unlikely(p == rq->idle)) {
		WARN_ON(p != rq->curr);
		WARN_ON(p->pi_blocked_on);
		goto out_unlock;
	}

	oldprio = p->prio;
	if (oldprio == prio)
		queue_flag &= ~DEQUEUE_MOVE;
	prev_class = p->sched_class;
	queued = task_on_rq_queued(p);
	running = task_current(rq, p);
	if (dl_prio(prio))
		dl_task_prepare(p);
	if (queued)
		dequeue_task_cls(rq, p, queue_flag);
	if (running)
		put_prev_task(rq, p);

	if (dl_prio(prio)) {
		if (!dl_prio(p->normal_prio) ||
		    (pi_task && dl_prio(pi_task->prio) && dl_entity_preempt(&pi_task->dl, &p->dl))) {
			p->dl.dl_boosted = 1;
			queue_flag |= ENQUEUE_REPLENISH;
		} else {
			p->dl.dl_boosted = 0;
		}
		p->sched_class = &dl_sched_class;
	} else if (rt_prio(prio)) {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
		if (oldprio < prio)
			queue_flag |= ENQUEUE_HEAD;
		p->sched_class = &rt_sched_class;
	} else {
		if (dl_prio(oldprio))
			p->dl.dl_boosted = 0;
		if (rt_prio(oldprio))
			p->rt.timeout = 0;
		p->sched_class = &fair_sched_class;
	}
	p->prio = prio;

	if (queued)
		enqueue_task_cls(rq, p, queue_flag);
	if (running)
		set_next_task(rq, p);
	check_class_changed(rq, p, prev_class, oldprio);
out_unlock:
	preempt_disable();
	__task_rq_unlock(rq, &rf);
	balance_callback(rq);
	preempt_enable();
}

void normalize_rt_tasks(void)
{
	struct task_struct *p;
	struct sched_attr attr;
	memset(&attr, 0, sizeof(attr));
	attr.sched_policy = SCHED_NORMAL;

	read_lock(&tasklist_lock);
	for_each_process(p) {
		if (p->flags & PF_KTHREAD)
			continue;
		p->se.exec_start = 0;
		if (!dl_task(p) && !rt_task(p)) {
			if (task_nice(p) < 0)
				set_user_nice(p, 0);
			continue;
		}
		__sched_setscheduler(p, &attr, false, false);
	}
	read_unlock(&tasklist_lock);
}

/* --- system calls --------------------------------------------------------------------------------------- */

/* The task `pid` names (0: the caller), with a reference, or null. */
static struct task_struct *find_get_task(pid_t pid)
{
	struct task_struct *p;
	rcu_read_lock();
	p = pid ? find_task_by_pid_ns(pid, &init_pid_ns) : current;
	if (p)
		get_task_struct(p);
	rcu_read_unlock();
	return p;
}

static int sched_copy_attr(user_ptr<const void> uattr, struct sched_attr *attr)
{
	u32 size;

	memset(attr, 0, sizeof(*attr));
	if (copy_from_user(&size, uattr, sizeof(size)))
		return -EFAULT;
	if (!size)
		size = ATTR_SIZE_BASE;
	if (size < ATTR_SIZE_BASE || size > 4096)
		goto err_size;
	if (size > ATTR_SIZE_WITH_CLAMPS) {
		/* Fields this kernel does not know must be zero. */
		auto tail = user_ptr<const unsigned char>(uattr) + ATTR_SIZE_WITH_CLAMPS;
		unsigned char buf[64];
		for (u32 off = 0; off < size - ATTR_SIZE_WITH_CLAMPS; off += sizeof(buf)) {
			u32 n = min((u32)sizeof(buf), size - ATTR_SIZE_WITH_CLAMPS - off);
			if (copy_from_user(buf, tail + off, n))
				return -EFAULT;
			for (u32 i = 0; i < n; i++)
				if (buf[i])
					goto err_size;
		}
	}
	if (copy_from_user(attr, uattr, min(size, (u32)ATTR_SIZE_WITH_CLAMPS)))
		return -EFAULT;
	attr->size = size;
	if ((attr->sched_flags & ATTR_FLAG_CLAMP) && size < ATTR_SIZE_WITH_CLAMPS)
		return -EINVAL;
	attr->sched_nice = clamp(attr->sched_nice, MIN_NICE, MAX_NICE);
	return 0;

err_size:
	{
		u32 full = ATTR_SIZE_WITH_CLAMPS;
		(void)copy_to_user(user_ptr<void>(uattr), &full, sizeof(full));
	}
	return -E2BIG;
}

static long do_sched_setscheduler(pid_t pid, int policy, user_ptr<const struct sched_param> param)
{
	struct sched_param lparam;
	if (!param || pid < 0)
		return -EINVAL;
	if (copy_from_user(&lparam, param, sizeof(lparam)))
		return -EFAULT;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	int ret = sched_setscheduler(p, policy, &lparam);
	put_task_struct(p);
	return ret;
}

static long ksys_sched_setscheduler(pid_t pid, int policy, user_ptr<const struct sched_param> param)
{
	if (policy < 0)
		return -EINVAL;
	return do_sched_setscheduler(pid, policy, param);
}

static long ksys_sched_setparam(pid_t pid, user_ptr<const struct sched_param> param)
{
	return do_sched_setscheduler(pid, POLICY_UNCHANGED, param);
}

static long ksys_sched_setattr(pid_t pid, user_ptr<const struct sched_attr> uattr, unsigned int flags)
{
	struct sched_attr attr;
	if (!uattr || pid < 0 || flags)
		return -EINVAL;
	int ret = sched_copy_attr(uattr, &attr);
	if (ret)
		return ret;
	if ((int)attr.sched_policy < 0)
		return -EINVAL;
	if (attr.sched_flags & ATTR_FLAG_KEEP_POLICY)
		attr.sched_policy = (u32)POLICY_UNCHANGED;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	ret = sched_setattr(p, &attr);
	put_task_struct(p);
	return ret;
}

static long ksys_sched_getscheduler(pid_t pid)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	long ret = (long)p->policy;
	if (p->sched_reset_on_fork)
		ret |= POLICY_RESET_ON_FORK;
	put_task_struct(p);
	return ret;
}

static long ksys_sched_getparam(pid_t pid, user_ptr<struct sched_param> param)
{
	struct sched_param lp = { 0 };
	if (!param || pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	if (task_has_rt_policy(p))
		lp.sched_priority = (int)p->rt_priority;
	put_task_struct(p);
	return copy_to_user(param, &lp, sizeof(lp)) ? -EFAULT : 0;
}

static long ksys_sched_getattr(pid_t pid, user_ptr<struct sched_attr> uattr, unsigned int usize, unsigned int flags)
{
	struct sched_attr kattr;
	if (!uattr || pid < 0 || usize < ATTR_SIZE_BASE || usize > 4096 || flags)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	memset(&kattr, 0, sizeof(kattr));
	kattr.sched_policy = p->policy;
	if (p->sched_reset_on_fork)
		kattr.sched_flags |= ATTR_FLAG_RESET_ON_FORK;
	if (task_has_dl_policy(p))
		__getparam_dl(p, &kattr);
	else if (task_has_rt_policy(p))
		kattr.sched_priority = p->rt_priority;
	else
		kattr.sched_nice = task_nice(p);
	const struct uclamp_se *req = task_uclamp_req(p);
	kattr.sched_util_min = req ? req[UCLAMP_MIN].value : uclamp_none(UCLAMP_MIN);
	kattr.sched_util_max = req ? req[UCLAMP_MAX].value : uclamp_none(UCLAMP_MAX);
	put_task_struct(p);
	kattr.size = min(usize, (unsigned int)ATTR_SIZE_WITH_CLAMPS);
	return copy_to_user(uattr, &kattr, kattr.size) ? -EFAULT : 0;
}

static long ksys_sched_get_priority_max(int policy)
{
	if (rt_policy(policy))
		return MAX_USER_RT_PRIO - 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

static long ksys_sched_get_priority_min(int policy)
{
	if (rt_policy(policy))
		return 1;
	if (fair_policy(policy) || idle_policy(policy) || dl_policy(policy))
		return 0;
	return -EINVAL;
}

static int sched_rr_get_interval(pid_t pid, struct timespec64 *t)
{
	if (pid < 0)
		return -EINVAL;
	struct task_struct *p = find_get_task(pid);
	if (!p)
		return -ESRCH;
	struct rq_flags rf;
	struct rq *rq = task_rq_lock(p, &rf);
	unsigned int time_slice = p->sched_class->get_rr_interval ? p->sched_class->get_rr_interval(rq, p) : 0;
	task_rq_unlock(rq, p, &rf);
	put_task_struct(p);
	jiffies_to_timespec64(time_slice, t);
	return 0;
}

static long ksys_nice(int increment)
{
	increment = clamp(increment, -NICE_WIDTH, NICE_WIDTH);
	int nice = clamp(task_nice(current) + increment, MIN_NICE, MAX_NICE);
	if (increment < 0 && !can_nice(current, nice))
		return -EPERM;
	set_user_nice(current, nice);
	return 0;
}

/* Both entry points of a call whose handler takes its arguments typed (see <quarn/syscalls.h>). */
#define SCHED_SYSCALL(name, fn)                        \
	SYSCALL_ENTRY64(__x64_sys_##name, fn)          \
	SYSCALL_ENTRY32(__ia32_sys_##name, fn)

SCHED_SYSCALL(sched_setscheduler, ksys_sched_setscheduler)
SCHED_SYSCALL(sched_setparam, ksys_sched_setparam)
SCHED_SYSCALL(sched_setattr, ksys_sched_setattr)
SCHED_SYSCALL(sched_getscheduler, ksys_sched_getscheduler)
SCHED_SYSCALL(sched_getparam, ksys_sched_getparam)
SCHED_SYSCALL(sched_getattr, ksys_sched_getattr)
SCHED_SYSCALL(sched_get_priority_max, ksys_sched_get_priority_max)
SCHED_SYSCALL(sched_get_priority_min, ksys_sched_get_priority_min)

static long rr_interval64(pid_t pid, user_ptr<struct __kernel_timespec> interval)
{
	struct timespec64 t;
	int ret = sched_rr_get_interval(pid, &t);
	if (ret == 0)
		ret = put_timespec64(&t, interval);
	return ret;
}

static long rr_interval32(pid_t pid, user_ptr<void> interval)
{
	struct timespec64 t;
	int ret = sched_rr_get_interval(pid, &t);
	if (ret == 0)
		ret = put_old_timespec32(&t, interval);
	return ret;
}

/* 64-bit time layout in both tables (the 32-bit table's slot 423). */
SCHED_SYSCALL(sched_rr_get_interval, rr_interval64)
SYSCALL_ENTRY32(__ia32_sys_sched_rr_get_interval_time32, rr_interval32)
SYSCALL_ENTRY32(__ia32_sys_nice, ksys_nice)
