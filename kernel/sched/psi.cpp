/*
 * Pressure-stall information. The scheduler reports every change of a task's runnable, I/O-wait
 * and memory-stall state; per-CPU counts of such tasks give six stall states whose time is
 * accumulated per CPU, folded every two seconds into totals and 10/60/300-second averages, and
 * shown in /proc/pressure. A trigger written to one of those files makes the "psimon" thread
 * watch stall time within a window and wake the poller when it crosses the threshold.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/psi.h>
#include <quarn/proc_fs.h>
#include <quarn/seq_file.h>
#include <quarn/slab.h>
#include <quarn/percpu.h>
#include <quarn/seqlock.h>
#include <quarn/mutex.h>
#include <quarn/workqueue.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/jiffies.h>
#include <quarn/sched_clock.h>
#include <quarn/sched/loadavg.h>
#include <quarn/uaccess.h>
#include <quarn/string.h>
#include <quarn/rcupdate.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/printk.h>
#include "sched.h"
#include "../workqueue_internal.h"

enum psi_states {
	PSI_IO_SOME,
	PSI_IO_FULL,
	PSI_MEM_SOME,
	PSI_MEM_FULL,
	PSI_CPU_SOME,
	PSI_NONIDLE,
	NR_PSI_STATES,
};
constexpr int NR_PSI_TASK_COUNTS = 3;
constexpr int NR_PSI_TRACKED = PSI_NONIDLE; /* states with totals: all but non-idle */
enum psi_aggregators { PSI_AVGS, PSI_POLL, NR_PSI_AGGREGATORS };

struct psi_group_cpu {
	seqcount_t seq;
	unsigned int tasks[NR_PSI_TASK_COUNTS];
	u32 state_mask;
	u32 times[NR_PSI_STATES];
	u64 state_start;
	u32 times_prev[NR_PSI_AGGREGATORS][NR_PSI_STATES];
};

struct psi_window {
	u64 size;
	u64 start_time;
	u64 start_value;
	u64 prev_growth;
};

struct psi_trigger {
	enum psi_states state;
	u64 threshold;
	struct list_head node;
	struct psi_group *group;
	wait_queue_head_t event_wait;
	int event;
	struct psi_window win;
	u64 last_event_time;
};

struct psi_group {
	struct mutex avgs_lock;
	struct psi_group_cpu *pcpu;
	u64 avg_total[NR_PSI_TRACKED];
	u64 avg_last_update;
	u64 avg_next_update;
	struct delayed_work avgs_work;
	u64 total[NR_PSI_AGGREGATORS][NR_PSI_TRACKED];
	unsigned long avg[NR_PSI_TRACKED][3];
	atomic_t poll_scheduled;
	struct kthread_worker *poll_kworker;
	struct kthread_delayed_work poll_work;
	struct mutex trigger_lock;
	struct list_head triggers;
	u32 nr_triggers[NR_PSI_TRACKED];
	u32 poll_states;
	u64 poll_min_period;
	u64 polling_total[NR_PSI_TRACKED];
	u64 polling_next_update;
	u64 polling_until;
};

static bool psi_enable = true;
bool psi_disabled;
static int psi_bug;
static u64 psi_period;

constexpr unsigned long PSI_FREQ = 2 * HZ + 1;
constexpr unsigned long EXP_10s = 1677;
constexpr unsigned long EXP_60s = 1981;
constexpr unsigned long EXP_300s = 2034;
constexpr unsigned long PSI_FIXED_1 = 1UL << 11;
constexpr u64 WINDOW_MIN_US = 500000;
constexpr u64 WINDOW_MAX_US = 10000000;
constexpr u64 UPDATES_PER_WINDOW = 10;
constexpr u64 TICK_NSEC_PSI = NSEC_PER_SEC / HZ;

static DEFINE_PER_CPU(struct psi_group_cpu, system_group_pcpu);
struct psi_group psi_system;

static void psi_avgs_work(struct work_struct *work);
static void psi_poll_work(struct kthread_work *work);

static int __init setup_psi(char *str)
{
	return kstrtobool(str, &psi_enable) == 0;
}
__setup("psi=", setup_psi);

static struct psi_group_cpu *group_cpu(struct psi_group *group, int cpu)
{
	return per_cpu_ptr(group->pcpu, cpu);
}

static void group_init(struct psi_group *group)
{
	int cpu;
	for_each_possible_cpu(cpu)
		seqcount_init(&group_cpu(group, cpu)->seq);
	group->avg_last_update = sched_clock();
	group->avg_next_update = group->avg_last_update + psi_period;
	INIT_DELAYED_WORK(&group->avgs_work, psi_avgs_work);
	mutex_init(&group->avgs_lock);
	atomic_set(&group->poll_scheduled, 0);
	mutex_init(&group->trigger_lock);
	INIT_LIST_HEAD(&group->triggers);
	memset(group->nr_triggers, 0, sizeof(group->nr_triggers));
	group->poll_states = 0;
	group->poll_min_period = U32_MAX;
	memset(group->polling_total, 0, sizeof(group->polling_total));
	group->polling_next_update = ULLONG_MAX;
	group->polling_until = 0;
	group->poll_kworker = nullptr;
}

void psi_init(void)
{
	if (!psi_enable) {
		psi_disabled = true;
		return;
	}
	psi_period = (u64)jiffies_to_nsecs(PSI_FREQ);
	psi_system.pcpu = &system_group_pcpu;
	group_init(&psi_system);
}

static bool test_state(unsigned int *tasks, int state)
{
	switch (state) {
	case PSI_IO_SOME:
		return tasks[0];
	case PSI_IO_FULL:
		return tasks[0] && !tasks[2];
	case PSI_MEM_SOME:
		return tasks[1];
	case PSI_MEM_FULL:
		return tasks[1] && !tasks[2];
	case PSI_CPU_SOME:
		return tasks[2] > 1;
	case PSI_NONIDLE:
		return tasks[0] || tasks[1] || tasks[2];
	default:
		return false;
	}
}

static void get_recent_times(struct psi_group *group, int cpu, enum psi_aggregators aggregator,
			     u32 *times, u32 *pchanged_states)
{
	struct psi_group_cpu *groupc = group_cpu(group, cpu);
	u64 now, state_start;
	u32 state_mask;
	unsigned int seq;
	*pchanged_states = 0;
	do {
		seq = read_seqcount_begin(&groupc->seq);
		now = sched_clock_cpu(cpu);
		memcpy(times, groupc->times, sizeof(groupc->times));
		state_mask = groupc->state_mask;
		state_start = groupc->state_start;
	} while (read_seqcount_retry(&groupc->seq, seq));
	for (int s = 0; s < NR_PSI_STATES; s++) {
		if (state_mask & (1U << s))
			times[s] += (u32)(now - state_start);
		u32 delta = times[s] - groupc->times_prev[aggregator][s];
		groupc->times_prev[aggregator][s] = times[s];
		times[s] = delta;
		if (delta)
			*pchanged_states |= (1U << s);
	}
}

static void calc_avgs(unsigned long avg[3], int missed_periods, u64 time, u64 period)
{
	if (missed_periods) {
		avg[0] = calc_load_n(avg[0], EXP_10s, 0, (unsigned int)missed_periods);
		avg[1] = calc_load_n(avg[1], EXP_60s, 0, (unsigned int)missed_periods);
		avg[2] = calc_load_n(avg[2], EXP_300s, 0, (unsigned int)missed_periods);
	}
	unsigned long pct = (unsigned long)(time * 100 / (u32)period);
	pct *= PSI_FIXED_1;
	static const unsigned long exps[3] = { EXP_10s, EXP_60s, EXP_300s };
	for (int i = 0; i < 3; i++) {
		unsigned long newload = avg[i] * exps[i] + pct * (PSI_FIXED_1 - exps[i]);
		if (pct >= avg[i])
			newload += PSI_FIXED_1 - 1;
		avg[i] = newload / PSI_FIXED_1;
	}
}

static void collect_percpu_times(struct psi_group *group, enum psi_aggregators aggregator,
				 u32 *pchanged_states)
{
	u64 deltas[NR_PSI_TRACKED] = {};
	unsigned long nonidle_total = 0;
	u32 changed_states = 0;
	int cpu;
	for_each_possible_cpu(cpu) {
		u32 times[NR_PSI_STATES];
		u32 cpu_changed_states;
		get_recent_times(group, cpu, aggregator, times, &cpu_changed_states);
		changed_states |= cpu_changed_states;
		unsigned long nonidle = nsecs_to_jiffies(times[PSI_NONIDLE]);
		nonidle_total += nonidle;
		for (int s = 0; s < NR_PSI_TRACKED; s++)
			deltas[s] += (u64)times[s] * nonidle;
	}
	for (int s = 0; s < NR_PSI_TRACKED; s++)
		group->total[aggregator][s] += deltas[s] / (u32)max(nonidle_total, 1UL);
	if (pchanged_states)
		*pchanged_states = changed_states;
}

static u64 update_averages(struct psi_group *group, u64 now)
{
	unsigned long missed_periods = 0;
	u64 expires = group->avg_next_update;
	if (now - expires >= psi_period)
		missed_periods = (unsigned long)((now - expires) / psi_period);
	u64 avg_next_update = expires + ((1 + missed_periods) * psi_period);
	u64 period = now - (group->avg_last_update + (missed_periods * psi_period));
	group->avg_last_update = now;
	for (int s = 0; s < NR_PSI_TRACKED; s++) {
		u32 sample = (u32)(group->total[PSI_AVGS][s] - group->avg_total[s]);
		if (sample > period)
			sample = (u32)period;
		group->avg_total[s] += sample;
		calc_avgs(group->avg[s], (int)missed_periods, sample, period);
	}
	return avg_next_update;
}

static void psi_avgs_work(struct work_struct *work)
{
	struct delayed_work *dwork = to_delayed_work(work);
	struct psi_group *group = container_of(dwork, struct psi_group, avgs_work);
	u32 changed_states;
	mutex_lock(&group->avgs_lock);
	u64 now = sched_clock();
	collect_percpu_times(group, PSI_AVGS, &changed_states);
	bool nonidle = changed_states & (1U << PSI_NONIDLE);
	if (now >= group->avg_next_update)
		group->avg_next_update = update_averages(group, now);
	/* Without activity the clock stops until the next task change wakes it. */
	if (nonidle)
		schedule_delayed_work(dwork, nsecs_to_jiffies(group->avg_next_update - now) + 1);
	mutex_unlock(&group->avgs_lock);
}

static void window_reset(struct psi_window *win, u64 now, u64 value, u64 prev_growth)
{
	win->start_time = now;
	win->start_value = value;
	win->prev_growth = prev_growth;
}

static u64 window_update(struct psi_window *win, u64 now, u64 value)
{
	u64 elapsed = now - win->start_time;
	u64 growth = value - win->start_value;
	if (elapsed > win->size) {
		window_reset(win, now, value, growth);
	} else {
		u32 remaining = (u32)(win->size - elapsed);
		growth += win->prev_growth * remaining / win->size;
	}
	return growth;
}

static void init_triggers(struct psi_group *group, u64 now)
{
	struct psi_trigger *t;
	list_for_each_entry(t, &group->triggers, node)
		window_reset(&t->win, now, group->total[PSI_POLL][t->state], 0);
	memcpy(group->polling_total, group->total[PSI_POLL], sizeof(group->polling_total));
	group->polling_next_update = now + group->poll_min_period;
}

static u64 update_triggers(struct psi_group *group, u64 now)
{
	struct psi_trigger *t;
	bool new_stall = false;
	u64 *total = group->total[PSI_POLL];
	list_for_each_entry(t, &group->triggers, node) {
		if (group->polling_total[t->state] == total[t->state])
			continue;
		new_stall = true;
		u64 growth = window_update(&t->win, now, total[t->state]);
		if (growth < t->threshold)
			continue;
		if (now < t->last_event_time + t->win.size)
			continue;
		if (cmpxchg(&t->event, 0, 1) == 0)
			__wake_up(&t->event_wait, TASK_INTERRUPTIBLE, 1, nullptr);
		t->last_event_time = now;
	}
	if (new_stall)
		memcpy(group->polling_total, total, sizeof(group->polling_total));
	return now + group->poll_min_period;
}

static void psi_schedule_poll_work(struct psi_group *group, unsigned long delay)
{
	if (atomic_cmpxchg(&group->poll_scheduled, 0, 1) != 0)
		return;
	rcu_read_lock();
	struct kthread_worker *kworker = rcu_dereference(group->poll_kworker);
	if (likely(kworker))
		kthread_queue_delayed_work(kworker, &group->poll_work, delay);
	else
		atomic_set(&group->poll_scheduled, 0);
	rcu_read_unlock();
}

static void psi_poll_work(struct kthread_work *work)
{
	struct kthread_delayed_work *dwork = container_of(work, struct kthread_delayed_work, work);
	struct psi_group *group = container_of(dwork, struct psi_group, poll_work);
	u32 changed_states;
	atomic_set(&group->poll_scheduled, 0);
	mutex_lock(&group->trigger_lock);
	u64 now = sched_clock();
	collect_percpu_times(group, PSI_POLL, &changed_states);
	if (changed_states & group->poll_states) {
		if (now > group->polling_until)
			init_triggers(group, now);
		group->polling_until = now + group->poll_min_period * UPDATES_PER_WINDOW;
	}
	if (now > group->polling_until) {
		group->polling_next_update = ULLONG_MAX;
		goto out;
	}
	if (now >= group->polling_next_update)
		group->polling_next_update = update_triggers(group, now);
	psi_schedule_poll_work(group, nsecs_to_jiffies(group->polling_next_update - now) + 1);
out:
	mutex_unlock(&group->trigger_lock);
}

static void record_times(struct psi_group_cpu *groupc, int cpu, bool memstall_tick)
{
	u64 now = sched_clock_cpu(cpu);
	u32 delta = (u32)(now - groupc->state_start);
	groupc->state_start = now;
	if (groupc->state_mask & (1U << PSI_IO_SOME)) {
		groupc->times[PSI_IO_SOME] += delta;
		if (groupc->state_mask & (1U << PSI_IO_FULL))
			groupc->times[PSI_IO_FULL] += delta;
	}
	if (groupc->state_mask & (1U << PSI_MEM_SOME)) {
		groupc->times[PSI_MEM_SOME] += delta;
		if (groupc->state_mask & (1U << PSI_MEM_FULL))
			groupc->times[PSI_MEM_FULL] += delta;
		else if (memstall_tick)
			groupc->times[PSI_MEM_FULL] += (u32)min_t(u64, delta, TICK_NSEC_PSI);
	}
	if (groupc->state_mask & (1U << PSI_CPU_SOME))
		groupc->times[PSI_CPU_SOME] += delta;
	if (groupc->state_mask & (1U << PSI_NONIDLE))
		groupc->times[PSI_NONIDLE] += delta;
}

static void psi_group_change(struct psi_group *group, int cpu, unsigned int clear,
			     unsigned int set, bool wake_clock)
{
	struct psi_group_cpu *groupc = group_cpu(group, cpu);
	write_seqcount_begin(&groupc->seq);
	record_times(groupc, cpu, false);
	for (unsigned int t = 0, m = clear; m; m &= ~(1U << t), t++) {
		if (!(m & (1U << t)))
			continue;
		if (groupc->tasks[t] == 0 && !psi_bug) {
			printk_deferred(KERN_ERR "psi: task underflow! cpu=%d t=%d tasks=[%u %u %u] clear=%x set=%x\n",
					cpu, t, groupc->tasks[0], groupc->tasks[1], groupc->tasks[2],
					clear, set);
			psi_bug = 1;
		}
		groupc->tasks[t]--;
	}
	for (unsigned int t = 0; set >> t; t++)
		if (set & (1U << t))
			groupc->tasks[t]++;
	u32 state_mask = 0;
	for (int s = 0; s < NR_PSI_STATES; s++)
		if (test_state(groupc->tasks, s))
			state_mask |= (1U << s);
	groupc->state_mask = state_mask;
	write_seqcount_end(&groupc->seq);
	if (state_mask & group->poll_states)
		psi_schedule_poll_work(group, 1);
	/* Changes before the work queues exist are folded in by the first later one. */
	if (wake_clock && READ_ONCE(system_wq) && !delayed_work_pending(&group->avgs_work))
		schedule_delayed_work(&group->avgs_work, PSI_FREQ);
}

void psi_task_change(struct task_struct *task, int clear, int set)
{
	if (psi_disabled || !task->pid)
		return;
	int cpu = (int)task_cpu(task);
	if (((task->psi_flags & (unsigned int)set) ||
	     (task->psi_flags & (unsigned int)clear) != (unsigned int)clear) && !psi_bug) {
		printk_deferred(KERN_ERR "psi: inconsistent task state! task=%d:%s cpu=%d psi_flags=%x clear=%x set=%x\n",
				task->pid, task->comm, cpu, task->psi_flags, clear, set);
		psi_bug = 1;
	}
	task->psi_flags &= ~(unsigned int)clear;
	task->psi_flags |= (unsigned int)set;
	/* The averaging work going to sleep must not keep its own clock running. */
	bool wake_clock = true;
	if (unlikely((clear & TSK_RUNNING) && (task->flags & PF_WQ_WORKER) &&
		     wq_worker_last_func(task) == psi_avgs_work))
		wake_clock = false;
	/* No control groups: the system group is the task's only one. */
	psi_group_change(&psi_system, cpu, (unsigned int)clear, (unsigned int)set, wake_clock);
}

void psi_memstall_tick(struct task_struct *task, int cpu)
{
	if (psi_disabled)
		return;
	struct psi_group_cpu *groupc = group_cpu(&psi_system, cpu);
	write_seqcount_begin(&groupc->seq);
	record_times(groupc, cpu, true);
	write_seqcount_end(&groupc->seq);
}

void psi_memstall_enter(unsigned long *flags)
{
	if (psi_disabled)
		return;
	*flags = current->flags & PF_MEMSTALL;
	if (*flags)
		return;
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	current->flags |= PF_MEMSTALL;
	psi_task_change(current, 0, TSK_MEMSTALL);
	raw_spin_unlock(&rq->lock);
	local_irq_restore(irqflags);
}

void psi_memstall_leave(unsigned long *flags)
{
	if (psi_disabled || *flags)
		return;
	unsigned long irqflags;
	local_irq_save(irqflags);
	struct rq *rq = this_rq();
	raw_spin_lock(&rq->lock);
	current->flags &= ~PF_MEMSTALL;
	psi_task_change(current, TSK_MEMSTALL, 0);
	raw_spin_unlock(&rq->lock);
	local_irq_restore(irqflags);
}

void psi_enqueue(struct task_struct *p, bool wakeup)
{
	int clear = 0, set = TSK_RUNNING;
	if (psi_disabled)
		return;
	if (!wakeup || p->sched_psi_wake_requeue) {
		if (p->flags & PF_MEMSTALL)
			set |= TSK_MEMSTALL;
		if (p->sched_psi_wake_requeue)
			p->sched_psi_wake_requeue = 0;
	} else {
		if (p->in_iowait)
			clear |= TSK_IOWAIT;
	}
	psi_task_change(p, clear, set);
}

void psi_dequeue(struct task_struct *p, bool sleep)
{
	int clear = TSK_RUNNING, set = 0;
	if (psi_disabled)
		return;
	if (!sleep) {
		if (p->flags & PF_MEMSTALL)
			clear |= TSK_MEMSTALL;
	} else {
		if (p->in_iowait)
			set |= TSK_IOWAIT;
	}
	psi_task_change(p, clear, set);
}

/* A sleeper woken onto another CPU leaves its I/O-wait and stall counts on the old one. */
void psi_ttwu_dequeue(struct task_struct *p)
{
	if (psi_disabled)
		return;
	if (unlikely(p->in_iowait || (p->flags & PF_MEMSTALL))) {
		int clear = 0;
		struct rq *rq = task_rq(p);
		unsigned long flags;
		raw_spin_lock_irqsave(&rq->lock, flags);
		if (p->in_iowait)
			clear |= TSK_IOWAIT;
		if (p->flags & PF_MEMSTALL)
			clear |= TSK_MEMSTALL;
		psi_task_change(p, clear, 0);
		p->sched_psi_wake_requeue = 1;
		raw_spin_unlock_irqrestore(&rq->lock, flags);
	}
}

int psi_show(struct seq_file *m, struct psi_group *group, enum psi_res res)
{
	if (psi_disabled)
		return -EOPNOTSUPP;
	mutex_lock(&group->avgs_lock);
	u64 now = sched_clock();
	collect_percpu_times(group, PSI_AVGS, nullptr);
	if (now >= group->avg_next_update)
		group->avg_next_update = update_averages(group, now);
	mutex_unlock(&group->avgs_lock);
	for (int full = 0; full < 2 - (res == PSI_CPU); full++) {
		unsigned long avg[3];
		int state = res * 2 + full;
		for (int w = 0; w < 3; w++)
			avg[w] = group->avg[state][w];
		u64 total = group->total[PSI_AVGS][state] / NSEC_PER_USEC;
		seq_printf(m, "%s avg10=%lu.%02lu avg60=%lu.%02lu avg300=%lu.%02lu total=%llu\n",
			   full ? "full" : "some", avg[0] >> 11, ((avg[0] & 2047) * 100) >> 11,
			   avg[1] >> 11, ((avg[1] & 2047) * 100) >> 11, avg[2] >> 11,
			   ((avg[2] & 2047) * 100) >> 11, (unsigned long long)total);
	}
	return 0;
}

struct psi_trigger *psi_trigger_create(struct psi_group *group, char *buf, size_t nbytes,
				       enum psi_res res)
{
	unsigned int threshold_us, window_us;
	int state;
	if (psi_disabled)
		return (struct psi_trigger *)ERR_PTR(-EOPNOTSUPP);
	if (sscanf(buf, "some %u %u", &threshold_us, &window_us) == 2)
		state = (int)res * 2;
	else if (sscanf(buf, "full %u %u", &threshold_us, &window_us) == 2)
		state = (int)res * 2 + 1;
	else
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (state >= PSI_NONIDLE)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (window_us < WINDOW_MIN_US || window_us > WINDOW_MAX_US)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	if (threshold_us == 0 || threshold_us > window_us)
		return (struct psi_trigger *)ERR_PTR(-EINVAL);
	struct psi_trigger *t = (struct psi_trigger *)kzalloc(sizeof(*t), GFP_KERNEL);
	if (!t)
		return (struct psi_trigger *)ERR_PTR(-ENOMEM);
	t->group = group;
	t->state = (enum psi_states)state;
	t->threshold = (u64)threshold_us * NSEC_PER_USEC;
	t->win.size = (u64)window_us * NSEC_PER_USEC;
	window_reset(&t->win, 0, 0, 0);
	t->event = 0;
	t->last_event_time = 0;
	init_waitqueue_head(&t->event_wait);
	mutex_lock(&group->trigger_lock);
	if (!rcu_access_pointer(group->poll_kworker)) {
		struct sched_param param = { .sched_priority = 1 };
		struct kthread_worker *kworker = kthread_create_worker(0, "psimon");
		if (IS_ERR(kworker)) {
			kfree(t);
			mutex_unlock(&group->trigger_lock);
			return (struct psi_trigger *)kworker;
		}
		sched_setscheduler_nocheck(kworker->task, SCHED_FIFO, &param);
		kthread_init_delayed_work(&group->poll_work, psi_poll_work);
		rcu_assign_pointer(group->poll_kworker, kworker);
	}
	list_add(&t->node, &group->triggers);
	group->poll_min_period = min(group->poll_min_period, t->win.size / UPDATES_PER_WINDOW);
	group->nr_triggers[t->state]++;
	group->poll_states |= (1U << t->state);
	mutex_unlock(&group->trigger_lock);
	return t;
}

void psi_trigger_destroy(struct psi_trigger *t)
{
	if (!t)
		return;
	struct psi_group *group = t->group;
	struct kthread_worker *kworker_to_destroy = nullptr;
	__wake_up(&t->event_wait, TASK_INTERRUPTIBLE, 1, nullptr);
	mutex_lock(&group->trigger_lock);
	if (!list_empty(&t->node)) {
		list_del(&t->node);
		group->nr_triggers[t->state]--;
		if (!group->nr_triggers[t->state])
			group->poll_states &= ~(1U << t->state);
		u64 period = ULLONG_MAX;
		struct psi_trigger *tmp;
		list_for_each_entry(tmp, &group->triggers, node)
			period = min(period, tmp->win.size / UPDATES_PER_WINDOW);
		group->poll_min_period = period;
		if (group->poll_states == 0) {
			group->polling_until = 0;
			kworker_to_destroy = rcu_dereference_protected(group->poll_kworker, 1);
			rcu_assign_pointer(group->poll_kworker, (struct kthread_worker *)nullptr);
		}
	}
	mutex_unlock(&group->trigger_lock);
	synchronize_rcu();
	if (kworker_to_destroy) {
		kthread_cancel_delayed_work_sync(&group->poll_work);
		atomic_set(&group->poll_scheduled, 0);
		kthread_destroy_worker(kworker_to_destroy);
	}
	kfree(t);
}

__poll_t psi_trigger_poll(struct psi_trigger **trigger_ptr, struct file *file, poll_table *wait)
{
	__poll_t ret = DEFAULT_POLLMASK;
	if (psi_disabled)
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	struct psi_trigger *t = smp_load_acquire(trigger_ptr);
	if (!t)
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	poll_wait(file, &t->event_wait, wait);
	if (cmpxchg(&t->event, 1, 0) == 1)
		ret |= POLLPRI;
	return ret;
}

/* --- /proc/pressure ------------------------------------------------------------------------- */

static int psi_io_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_IO); }
static int psi_memory_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_MEM); }
static int psi_cpu_show(struct seq_file *m, void *v) { return psi_show(m, &psi_system, PSI_CPU); }

static int psi_io_open(struct inode *inode, struct file *file)
{
	return single_open(file, psi_io_show, nullptr);
}
static int psi_memory_open(struct inode *inode, struct file *file)
{
	return single_open(file, psi_memory_show, nullptr);
}
static int psi_cpu_open(struct inode *inode, struct file *file)
{
	return single_open(file, psi_cpu_show, nullptr);
}

static ssize_t psi_write(struct file *file, user_ptr<const char> user_buf, size_t nbytes,
			 enum psi_res res)
{
	char buf[32];
	if (psi_disabled)
		return -EOPNOTSUPP;
	if (!nbytes)
		return -EINVAL;
	size_t buf_size = min(nbytes, sizeof(buf));
	if (copy_from_user(buf, user_buf, buf_size))
		return -EFAULT;
	buf[buf_size - 1] = '\0';
	struct seq_file *seq = (struct seq_file *)file->private_data;
	/* One trigger per open file. */
	mutex_lock(&seq->lock);
	if (seq->private_) {
		mutex_unlock(&seq->lock);
		return -EBUSY;
	}
	struct psi_trigger *new_ = psi_trigger_create(&psi_system, buf, nbytes, res);
	if (IS_ERR(new_)) {
		mutex_unlock(&seq->lock);
		return PTR_ERR(new_);
	}
	smp_store_release(&seq->private_, (void *)new_);
	mutex_unlock(&seq->lock);
	return (ssize_t)nbytes;
}

static ssize_t psi_io_write(struct file *file, user_ptr<const char> user_buf, size_t nbytes,
			    loff_t *ppos)
{
	return psi_write(file, user_buf, nbytes, PSI_IO);
}
static ssize_t psi_memory_write(struct file *file, user_ptr<const char> user_buf, size_t nbytes,
				loff_t *ppos)
{
	return psi_write(file, user_buf, nbytes, PSI_MEM);
}
static ssize_t psi_cpu_write(struct file *file, user_ptr<const char> user_buf, size_t nbytes,
			     loff_t *ppos)
{
	return psi_write(file, user_buf, nbytes, PSI_CPU);
}

static __poll_t psi_fop_poll(struct file *file, poll_table *wait)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	return psi_trigger_poll((struct psi_trigger **)&seq->private_, file, wait);
}

static int psi_fop_release(struct inode *inode, struct file *file)
{
	struct seq_file *seq = (struct seq_file *)file->private_data;
	psi_trigger_destroy((struct psi_trigger *)seq->private_);
	seq->private_ = nullptr;
	return single_release(inode, file);
}

static const struct proc_ops psi_io_proc_ops = {
	.proc_open = psi_io_open,
	.proc_read = seq_read,
	.proc_write = psi_io_write,
	.proc_lseek = seq_lseek,
	.proc_release = psi_fop_release,
	.proc_poll = psi_fop_poll,
};

static const struct proc_ops psi_memory_proc_ops = {
	.proc_open = psi_memory_open,
	.proc_read = seq_read,
	.proc_write = psi_memory_write,
	.proc_lseek = seq_lseek,
	.proc_release = psi_fop_release,
	.proc_poll = psi_fop_poll,
};

static const struct proc_ops psi_cpu_proc_ops = {
	.proc_open = psi_cpu_open,
	.proc_read = seq_read,
	.proc_write = psi_cpu_write,
	.proc_lseek = seq_lseek,
	.proc_release = psi_fop_release,
	.proc_poll = psi_fop_poll,
};

static int __init psi_proc_init(void)
{
	proc_mkdir("pressure", nullptr);
	proc_create("pressure/io", 0, nullptr, &psi_io_proc_ops);
	proc_create("pressure/memory", 0, nullptr, &psi_memory_proc_ops);
	proc_create("pressure/cpu", 0, nullptr, &psi_cpu_proc_ops);
	return 0;
}
device_initcall(psi_proc_init);
