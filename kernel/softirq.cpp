/*
 * Soft interrupts, tasklets, bottom-half disabling, hard-interrupt and NMI entry/exit
 * bookkeeping, and the per-CPU "ksoftirqd/N" threads that take over when there is too much.
 */
#define pr_fmt(fmt) "softirq: " fmt

#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/printk.h>
#include <quarn/percpu.h>
#include <quarn/cpumask.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/softirq.h>
#include <quarn/kthread.h>
#include <quarn/smpboot.h>
#include <quarn/irq.h>
#include <quarn/irq_insn_count.h>
#include <quarn/tick.h>
#include <asm/irqflags.h>
#include <asm/idtentry.h>
#include "softirq_internal.h"

/* One pass after another for at most one tick, and at most this many passes per call. */
#define MAX_SOFTIRQ_TIME 1
#define MAX_SOFTIRQ_RESTART 10

/* The pending mask lives in the architecture's interrupt statistics (irq_stat). */

DEFINE_PER_CPU(struct task_struct *, ksoftirqd);

static struct softirq_action softirq_vec[NR_SOFTIRQS];

/* Handler invocations per vector and CPU. */
static DEFINE_PER_CPU(unsigned int, softirq_counts[NR_SOFTIRQS]);

const char *const softirq_to_name[NR_SOFTIRQS] = {
	"HI", "TIMER", "NET_TX", "NET_RX", "BLOCK", "IRQ_POLL", "TASKLET", "SCHED", "HRTIMER", "RCU",
};

unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	if (irq >= NR_SOFTIRQS)
		return 0;
	return per_cpu(softirq_counts[irq], cpu);
}

/* Wake this CPU's ksoftirqd unless it is already runnable (or does not exist yet). */
static void wakeup_softirqd(void)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);

	if (tsk && READ_ONCE(tsk->state) != TASK_RUNNING)
		wake_up_process(tsk);
}

/*
 * Whether the pending work can be left to ksoftirqd: it exists, is runnable and is not being
 * parked. Tasklets are never deferred this way; they run at once.
 */
static bool ksoftirqd_running(unsigned long pending)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);

	if (pending & SOFTIRQ_NOW_MASK)
		return false;
	return tsk && READ_ONCE(tsk->state) == TASK_RUNNING && !__kthread_should_park(tsk);
}

/*
 * Whether this CPU's ksoftirqd is parked or on its way there (CPU hot-plug parks it while the
 * CPU is still online, before it goes down and until it is fully back): a wake-up then does
 * not make it run, so work left to it stays pending until some later interrupt.
 */
static bool ksoftirqd_parked(void)
{
	struct task_struct *tsk = this_cpu_read(ksoftirqd);

	return tsk && (READ_ONCE(tsk->state) == TASK_PARKED || __kthread_should_park(tsk));
}

/*
 * Called by the idle task with interrupts disabled before it lets the CPU sleep: when a pass
 * ran out of time and left work to a parked ksoftirqd, the idle task takes the thread's place
 * instead of sleeping (and keeping the tick for it) with soft interrupts pending.
 */
void softirq_run_for_parked_thread(void)
{
	while (local_softirq_pending() && !need_resched() && !in_interrupt() && ksoftirqd_parked())
		do_softirq_own_stack();
}

/* --- bottom-half disabling ------------------------------------------------------------------ */

void __local_bh_disable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	preempt_count_add((int)cnt);
	barrier();
}

static void __local_bh_enable(unsigned int cnt)
{
	preempt_count_sub((int)cnt);
}

void _local_bh_enable(void)
{
	WARN_ON_ONCE(in_irq());
	__local_bh_enable(SOFTIRQ_DISABLE_OFFSET);
}

void __local_bh_enable_ip(unsigned long ip, unsigned int cnt)
{
	(void)ip;
	WARN_ON_ONCE(in_irq());
	/* Keep one preemption level while the pending work runs. */
	preempt_count_sub((int)cnt - 1);
	if (unlikely(!in_interrupt() && local_softirq_pending()))
		do_softirq();
	preempt_count_dec();
	barrier();
}

void local_bh_disable(void)
{
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}

void local_bh_enable(void)
{
	__local_bh_enable_ip(_RET_IP_, SOFTIRQ_DISABLE_OFFSET);
}

void local_bh_enable_ip(unsigned long ip)
{
	__local_bh_enable_ip(ip, SOFTIRQ_DISABLE_OFFSET);
}

/* --- the worker loop -------------------------------------------------------------------------- */

void __do_softirq(void)
{
	unsigned long end = jiffies + MAX_SOFTIRQ_TIME;
	unsigned int old_flags = current->flags;
	int max_restart = MAX_SOFTIRQ_RESTART;
	unsigned int pending;

	/* Soft interrupts must not take memory reserved for the task they interrupted. */
	current->flags &= ~PF_MEMALLOC;
	pending = local_softirq_pending();
	__local_bh_disable_ip(_RET_IP_, SOFTIRQ_OFFSET);

restart:
	set_softirq_pending(0);
	local_irq_enable();

	for (unsigned int vec_nr = 0; pending; vec_nr++, pending >>= 1) {
		if (!(pending & 1))
			continue;
		struct softirq_action *h = &softirq_vec[vec_nr];
		int prev_count = preempt_count();

		this_cpu_inc(softirq_counts[vec_nr]);
		if (h->action)
			h->action(h);
		if (unlikely(prev_count != preempt_count())) {
			pr_err("huh, entered softirq %u %s %p with preempt_count %08x, exited with %08x?\n",
			       vec_nr, softirq_to_name[vec_nr], (void *)h->action, prev_count, preempt_count());
			preempt_count_set(prev_count);
		}
	}

	if (this_cpu_read(ksoftirqd) == current)
		rcu_softirq_qs();
	local_irq_disable();

	pending = local_softirq_pending();
	if (pending) {
		if (time_before(jiffies, end) && !need_resched() && --max_restart)
			goto restart;
		wakeup_softirqd();
	}

	__local_bh_enable(SOFTIRQ_OFFSET);
	WARN_ON_ONCE(in_interrupt());
	current->flags = (current->flags & ~PF_MEMALLOC) | (old_flags & PF_MEMALLOC);
}

void do_softirq(void)
{
	unsigned long flags;

	if (in_interrupt())
		return;
	local_irq_save(flags);
	unsigned int pending = local_softirq_pending();
	if (pending && !ksoftirqd_running(pending))
		do_softirq_own_stack();
	local_irq_restore(flags);
}

/* --- interrupt entry and exit ------------------------------------------------------------------ */

void irq_enter(void)
{
	irq_insn_count_enter();
	rcu_irq_enter();
	if (is_idle_task(current) && !in_interrupt()) {
		/* The tick catch-up may raise soft interrupts; exit runs them, ksoftirqd need not. */
		local_bh_disable();
		tick_irq_enter();
		_local_bh_enable();
	}
	__irq_enter();
}

static void invoke_softirq(void)
{
	if (ksoftirqd_running(local_softirq_pending()))
		return;
	if (!force_irqthreads)
		__do_softirq();
	else
		wakeup_softirqd();
}

static void tick_irq_exit(void)
{
	int cpu = smp_processor_id();

	if (idle_cpu(cpu) && !need_resched() && !in_irq())
		tick_nohz_irq_exit();
}

void irq_exit(void)
{
	local_irq_disable();
	preempt_count_sub(HARDIRQ_OFFSET);
	if (!in_interrupt() && local_softirq_pending())
		invoke_softirq();
	tick_irq_exit();
	rcu_irq_exit();
	irq_insn_count_exit();
}

void nmi_enter(void)
{
	printk_nmi_enter();
	BUG_ON(in_nmi());
	preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	rcu_nmi_enter();
}

void nmi_exit(void)
{
	BUG_ON(!in_nmi());
	rcu_nmi_exit();
	preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
	printk_nmi_exit();
}

/* --- raising ---------------------------------------------------------------------------------- */

void __raise_softirq_irqoff(unsigned int nr)
{
	or_softirq_pending((u16)(1U << nr));
}

void raise_softirq_irqoff(unsigned int nr)
{
	__raise_softirq_irqoff(nr);
	/*
	 * In interrupt (or with bottom halves disabled) the exit path runs it; otherwise only the
	 * thread will, so wake it.
	 */
	if (!in_interrupt())
		wakeup_softirqd();
}

void raise_softirq(unsigned int nr)
{
	unsigned long flags;

	local_irq_save(flags);
	raise_softirq_irqoff(nr);
	local_irq_restore(flags);
}

void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	if (WARN_ON_ONCE(nr < 0 || nr >= NR_SOFTIRQS))
		return;
	softirq_vec[nr].action = action;
}

void (*softirq_handler(unsigned int nr))(struct softirq_action *)
{
	return nr < NR_SOFTIRQS ? softirq_vec[nr].action : nullptr;
}

/* --- tasklets --------------------------------------------------------------------------------- */

struct tasklet_head {
	struct tasklet_struct *head;
	struct tasklet_struct **tail;
};

static DEFINE_PER_CPU(struct tasklet_head, tasklet_vec);
static DEFINE_PER_CPU(struct tasklet_head, tasklet_hi_vec);

static void __tasklet_schedule_common(struct tasklet_struct *t, struct tasklet_head *headp,
				      unsigned int softirq_nr)
{
	unsigned long flags;

	local_irq_save(flags);
	struct tasklet_head *head = this_cpu_ptr(headp);
	t->next = nullptr;
	*head->tail = t;
	head->tail = &t->next;
	raise_softirq_irqoff(softirq_nr);
	local_irq_restore(flags);
}

void __tasklet_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, &tasklet_vec, TASKLET_SOFTIRQ);
}

void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	__tasklet_schedule_common(t, &tasklet_hi_vec, HI_SOFTIRQ);
}

static void tasklet_action_common(struct tasklet_head *headp, unsigned int softirq_nr)
{
	struct tasklet_head *tl_head = this_cpu_ptr(headp);
	struct tasklet_struct *list;

	local_irq_disable();
	list = tl_head->head;
	tl_head->head = nullptr;
	tl_head->tail = &tl_head->head;
	local_irq_enable();

	while (list) {
		struct tasklet_struct *t = list;

		list = list->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				t->func(t->data);
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}

		/* Disabled, or running on another CPU: queue it again behind the others. */
		local_irq_disable();
		t->next = nullptr;
		*tl_head->tail = t;
		tl_head->tail = &t->next;
		__raise_softirq_irqoff(softirq_nr);
		local_irq_enable();
	}
}

static void tasklet_action(struct softirq_action *a)
{
	(void)a;
	tasklet_action_common(&tasklet_vec, TASKLET_SOFTIRQ);
}

static void tasklet_hi_action(struct softirq_action *a)
{
	(void)a;
	tasklet_action_common(&tasklet_hi_vec, HI_SOFTIRQ);
}

void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		pr_notice("Attempt to kill tasklet from interrupt\n");

	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		for (;;) {
			/*
			 * The tasklet may be queued on this very CPU: run pending soft interrupts
			 * here too, so that a CPU without a runnable ksoftirqd cannot wait forever.
			 */
			if (!in_interrupt())
				do_softirq();
			if (!test_bit(TASKLET_STATE_SCHED, &t->state))
				break;
			yield();
		}
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void tasklet_kill_immediate(struct tasklet_struct *t, unsigned int cpu)
{
	BUG_ON(cpu_online(cpu));
	BUG_ON(test_bit(TASKLET_STATE_RUN, &t->state));

	if (!test_bit(TASKLET_STATE_SCHED, &t->state))
		return;

	struct tasklet_head *head = &per_cpu(tasklet_vec, cpu);
	for (struct tasklet_struct **i = &head->head; *i; i = &(*i)->next) {
		if (*i == t) {
			*i = t->next;
			if (*i == nullptr)
				head->tail = i;
			return;
		}
	}
	BUG();
}

/* Teardown of a dead CPU, run on a surviving one: its tasklets run here, after ours. */
int takeover_tasklets(unsigned int cpu)
{
	local_irq_disable();

	struct tasklet_head *dead = &per_cpu(tasklet_vec, cpu);
	if (dead->head) {
		struct tasklet_head *mine = this_cpu_ptr(&tasklet_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(TASKLET_SOFTIRQ);

	dead = &per_cpu(tasklet_hi_vec, cpu);
	if (dead->head) {
		struct tasklet_head *mine = this_cpu_ptr(&tasklet_hi_vec);
		*mine->tail = dead->head;
		mine->tail = dead->tail;
		dead->head = nullptr;
		dead->tail = &dead->head;
	}
	raise_softirq_irqoff(HI_SOFTIRQ);

	local_irq_enable();
	return 0;
}

void __init softirq_init(void)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		per_cpu(tasklet_vec, cpu).tail = &per_cpu(tasklet_vec, cpu).head;
		per_cpu(tasklet_hi_vec, cpu).tail = &per_cpu(tasklet_hi_vec, cpu).head;
	}
	open_softirq(TASKLET_SOFTIRQ, tasklet_action);
	open_softirq(HI_SOFTIRQ, tasklet_hi_action);
}

/* --- ksoftirqd -------------------------------------------------------------------------------- */

static int ksoftirqd_should_run(unsigned int cpu)
{
	(void)cpu;
	return local_softirq_pending() != 0;
}

static void run_ksoftirqd(unsigned int cpu)
{
	(void)cpu;
	local_irq_disable();
	if (local_softirq_pending()) {
		__do_softirq();
		local_irq_enable();
		cond_resched();
		return;
	}
	local_irq_enable();
}

static struct smp_hotplug_thread softirq_threads = {
	.store = &ksoftirqd,
	.list = LIST_HEAD_INIT(softirq_threads.list),
	.thread_should_run = ksoftirqd_should_run,
	.thread_fn = run_ksoftirqd,
	.create = nullptr,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = false,
	.thread_comm = "ksoftirqd/%u",
};

static bool softirq_threads_registered;

int softirq_spawn_threads(void)
{
	if (softirq_threads_registered)
		return 0;
	/*
	 * Threads are forked by kthreadd, and the creator sleeps until it did: impossible while
	 * the boot task itself still runs the start-up. Until then soft interrupts raised
	 * outside interrupts wait for the next interrupt exit or bottom-half enable.
	 */
	if (is_idle_task(current))
		return -EAGAIN;
	int ret = smpboot_register_percpu_thread(&softirq_threads);
	if (!ret)
		softirq_threads_registered = true;
	return ret;
}

static int __init spawn_ksoftirqd(void)
{
	/*
	 * The dead-CPU teardown (takeover_tasklets) belongs to the CPU hot-plug state machine,
	 * which installs it once it exists; with CPUs that never go down there is nothing to do.
	 */
	int ret = softirq_spawn_threads();
	BUG_ON(ret && ret != -EAGAIN);
	return 0;
}
early_initcall(spawn_ksoftirqd);
