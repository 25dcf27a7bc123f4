/*
 * CPU stopper threads and stop-machine: each CPU's "migration/N" thread runs queued functions
 * above every other task of its CPU; on top of it, running a function on one CPU, on two CPUs
 * in lock-step, on a set of CPUs, or on the whole machine with every CPU held still.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/list.h>
#include <quarn/percpu.h>
#include <quarn/spinlock.h>
#include <quarn/atomic.h>
#include <quarn/mutex.h>
#include <quarn/completion.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/preempt.h>
#include <quarn/kthread.h>
#include <quarn/smpboot.h>
#include <quarn/stop_machine.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <quarn/cpuhotplug.h>
#include <quarn/nmi.h>

/* Completion record of one or more stopper works. */
struct cpu_stop_done {
	atomic_t nr_todo; /* works still outstanding */
	int ret;          /* the last non-zero result, else 0 */
	struct completion completion;
};

struct cpu_stopper {
	struct task_struct *thread;
	raw_spinlock_t lock;         /* guards enabled and works */
	bool enabled;                /* works are accepted only while set */
	struct list_head works;      /* FIFO of cpu_stop_work */
	struct cpu_stop_work stop_work; /* the work stop_cpus queues here */
};

static DEFINE_PER_CPU(struct cpu_stopper, cpu_stopper);
static bool stop_machine_initialized;
static DEFINE_MUTEX(stop_cpus_mutex);
static bool stop_cpus_in_progress;

static void cpu_stop_init_done(struct cpu_stop_done *done, unsigned int nr_todo)
{
	memset(done, 0, sizeof(*done));
	atomic_set(&done->nr_todo, (int)nr_todo);
	init_completion(&done->completion);
}

static void cpu_stop_signal_done(struct cpu_stop_done *done)
{
	if (atomic_dec_and_test(&done->nr_todo))
		complete(&done->completion);
}

/* Caller holds stopper->lock. */
static void __cpu_stop_queue_work(struct cpu_stopper *stopper, struct cpu_stop_work *work,
				  struct wake_q_head *wakeq)
{
	lockdep_assert_held(&stopper->lock);
	list_add_tail(&work->list, &stopper->works);
	wake_q_add(wakeq, stopper->thread);
}

/* Queues work on cpu's stopper; a disabled stopper signals the work's done at once. */
static bool cpu_stop_queue_work(unsigned int cpu, struct cpu_stop_work *work)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	DEFINE_WAKE_Q(wakeq);
	unsigned long flags;
	bool enabled;

	preempt_disable();
	raw_spin_lock_irqsave(&stopper->lock, flags);
	enabled = stopper->enabled;
	if (enabled)
		__cpu_stop_queue_work(stopper, work, &wakeq);
	else if (work->done)
		cpu_stop_signal_done(work->done);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	wake_up_q(&wakeq);
	preempt_enable();
	return enabled;
}

int stop_one_cpu(unsigned int cpu, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work = { .list = LIST_HEAD_INIT(work.list), .fn = fn, .arg = arg, .done = &done };

	cpu_stop_init_done(&done, 1);
	if (!cpu_stop_queue_work(cpu, &work))
		return -ENOENT;
	_cond_resched();
	wait_for_completion(&done.completion);
	return done.ret;
}

bool stop_one_cpu_nowait(unsigned int cpu, cpu_stop_fn_t fn, void *arg, struct cpu_stop_work *work_buf)
{
	INIT_LIST_HEAD(&work_buf->list);
	work_buf->fn = fn;
	work_buf->arg = arg;
	work_buf->done = nullptr;
	return cpu_stop_queue_work(cpu, work_buf);
}

/* --- multi-CPU stop ------------------------------------------------------------------------ */

enum multi_stop_state {
	MULTI_STOP_NONE,
	MULTI_STOP_PREPARE,
	MULTI_STOP_DISABLE_IRQ,
	MULTI_STOP_RUN,
	MULTI_STOP_EXIT,
};

struct multi_stop_data {
	cpu_stop_fn_t fn;
	void *data;
	unsigned int num_threads;        /* CPUs that take part */
	const struct cpumask *active_cpus; /* where fn runs; null: the first online CPU */
	enum multi_stop_state state;
	atomic_t thread_ack;             /* CPUs yet to acknowledge the current state */
};

static void set_state(struct multi_stop_data *msdata, enum multi_stop_state newstate)
{
	atomic_set(&msdata->thread_ack, (int)msdata->num_threads);
	smp_wmb();
	WRITE_ONCE(msdata->state, newstate);
}

/* The last CPU to acknowledge a state moves everyone to the next one. */
static void ack_state(struct multi_stop_data *msdata)
{
	if (atomic_dec_and_test(&msdata->thread_ack))
		set_state(msdata, (enum multi_stop_state)(msdata->state + 1));
}

void stop_machine_yield(const struct cpumask *cpumask)
{
	cpu_relax();
}

static int multi_cpu_stop(void *data)
{
	struct multi_stop_data *msdata = (struct multi_stop_data *)data;
	enum multi_stop_state newstate, curstate = MULTI_STOP_NONE;
	int cpu = smp_processor_id(), err = 0;
	const struct cpumask *cpumask;
	unsigned long flags;
	bool is_active;

	local_save_flags(flags);
	if (!msdata->active_cpus) {
		cpumask = cpu_online_mask;
		is_active = cpu == (int)cpumask_first(cpumask);
	} else {
		cpumask = msdata->active_cpus;
		is_active = cpumask_test_cpu((unsigned int)cpu, cpumask);
	}

	do {
		stop_machine_yield(cpumask);
		newstate = READ_ONCE(msdata->state);
		if (newstate != curstate) {
			curstate = newstate;
			switch (curstate) {
			case MULTI_STOP_DISABLE_IRQ:
				local_irq_disable();
				break;
			case MULTI_STOP_RUN:
				if (is_active)
					err = msdata->fn(msdata->data);
				break;
			default:
				break;
			}
			ack_state(msdata);
		} else if (curstate > MULTI_STOP_PREPARE) {
			touch_nmi_watchdog();
			touch_softlockup_watchdog();
		}
	} while (curstate != MULTI_STOP_EXIT);

	local_irq_restore(flags);
	return err;
}

static int cpu_stop_queue_two_works(int cpu1, struct cpu_stop_work *work1, int cpu2, struct cpu_stop_work *work2)
{
	struct cpu_stopper *stopper1 = &per_cpu(cpu_stopper, cpu1);
	struct cpu_stopper *stopper2 = &per_cpu(cpu_stopper, cpu2);
	DEFINE_WAKE_Q(wakeq);
	int err;

retry:
	preempt_disable();
	raw_spin_lock_irq(&stopper1->lock);
	raw_spin_lock(&stopper2->lock);

	err = -ENOENT;
	if (!stopper1->enabled || !stopper2->enabled)
		goto unlock;
	/* A stop_cpus in the middle of queueing would deadlock against us: let it finish. */
	if (unlikely(READ_ONCE(stop_cpus_in_progress))) {
		raw_spin_unlock(&stopper2->lock);
		raw_spin_unlock_irq(&stopper1->lock);
		preempt_enable();
		while (READ_ONCE(stop_cpus_in_progress))
			cpu_relax();
		goto retry;
	}
	err = 0;
	__cpu_stop_queue_work(stopper1, work1, &wakeq);
	__cpu_stop_queue_work(stopper2, work2, &wakeq);
unlock:
	raw_spin_unlock(&stopper2->lock);
	raw_spin_unlock_irq(&stopper1->lock);
	wake_up_q(&wakeq);
	preempt_enable();
	return err;
}

int stop_two_cpus(unsigned int cpu1, unsigned int cpu2, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;
	struct cpu_stop_work work1, work2;
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = arg,
		.num_threads = 2,
		.active_cpus = cpumask_of(cpu1),
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};

	INIT_LIST_HEAD(&work1.list);
	INIT_LIST_HEAD(&work2.list);
	work1.fn = work2.fn = multi_cpu_stop;
	work1.arg = work2.arg = &msdata;
	work1.done = work2.done = &done;

	cpu_stop_init_done(&done, 2);
	set_state(&msdata, MULTI_STOP_PREPARE);

	if (cpu1 > cpu2) {
		unsigned int t = cpu1;
		cpu1 = cpu2;
		cpu2 = t;
	}
	if (cpu_stop_queue_two_works((int)cpu1, &work1, (int)cpu2, &work2))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

static bool queue_stop_cpus_work(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg,
				 struct cpu_stop_done *done)
{
	unsigned int cpu;
	bool queued = false;

	preempt_disable();
	stop_cpus_in_progress = true;
	barrier();
	for_each_cpu(cpu, cpumask) {
		struct cpu_stop_work *work = &per_cpu(cpu_stopper, cpu).stop_work;
		INIT_LIST_HEAD(&work->list);
		work->fn = fn;
		work->arg = arg;
		work->done = done;
		if (cpu_stop_queue_work(cpu, work))
			queued = true;
	}
	barrier();
	stop_cpus_in_progress = false;
	preempt_enable();
	return queued;
}

static int __stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	struct cpu_stop_done done;

	cpu_stop_init_done(&done, cpumask_weight(cpumask));
	if (!queue_stop_cpus_work(cpumask, fn, arg, &done))
		return -ENOENT;
	wait_for_completion(&done.completion);
	return done.ret;
}

int stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	mutex_lock(&stop_cpus_mutex);
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

int try_stop_cpus(const struct cpumask *cpumask, cpu_stop_fn_t fn, void *arg)
{
	if (!mutex_trylock(&stop_cpus_mutex))
		return -EAGAIN;
	int ret = __stop_cpus(cpumask, fn, arg);
	mutex_unlock(&stop_cpus_mutex);
	return ret;
}

/* --- the stopper threads -------------------------------------------------------------------- */

static int cpu_stop_should_run(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	unsigned long flags;

	raw_spin_lock_irqsave(&stopper->lock, flags);
	int run = !list_empty(&stopper->works);
	raw_spin_unlock_irqrestore(&stopper->lock, flags);
	return run;
}

static void cpu_stopper_thread(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);

	for (;;) {
		struct cpu_stop_work *work = nullptr;

		raw_spin_lock_irq(&stopper->lock);
		if (!list_empty(&stopper->works)) {
			work = list_first_entry(&stopper->works, struct cpu_stop_work, list);
			list_del_init(&work->list);
		}
		raw_spin_unlock_irq(&stopper->lock);
		if (!work)
			return;

		cpu_stop_fn_t fn = work->fn;
		void *arg = work->arg;
		struct cpu_stop_done *done = work->done;

		/* The function must not sleep: it owns the CPU until it returns. */
		preempt_count_inc();
		int ret = fn(arg);
		if (done) {
			if (ret)
				done->ret = ret;
			cpu_stop_signal_done(done);
		}
		preempt_count_dec();
		WARN_ONCE(preempt_count(), "cpu_stop: %ps(%p) leaked preempt count\n", (void *)fn, arg);
	}
}

static void cpu_stop_create(unsigned int cpu)
{
	sched_set_stop_task((int)cpu, per_cpu(cpu_stopper, cpu).thread);
}

static void cpu_stop_park(unsigned int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	WARN_ON(!list_empty(&stopper->works));
}

void stop_machine_park(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	/* Works queued from now on are signalled done without running. */
	stopper->enabled = false;
	kthread_park(stopper->thread);
}

void stop_machine_unpark(int cpu)
{
	struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
	stopper->enabled = true;
	kthread_unpark(stopper->thread);
}

/* True once cpu's stopper accepts work (its CPU has come up). */
bool cpu_stopper_enabled(int cpu)
{
	return READ_ONCE(per_cpu(cpu_stopper, cpu).enabled);
}

static struct smp_hotplug_thread cpu_stop_threads = {
	.store = nullptr, /* set at init: the per-CPU thread slot */
	.list = LIST_HEAD_INIT(cpu_stop_threads.list),
	.thread_should_run = cpu_stop_should_run,
	.thread_fn = cpu_stopper_thread,
	.create = cpu_stop_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = cpu_stop_park,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "migration/%u",
};

static int __init cpu_stop_init(void)
{
	unsigned int cpu;

	for_each_possible_cpu(cpu) {
		struct cpu_stopper *stopper = &per_cpu(cpu_stopper, cpu);
		raw_spin_lock_init(&stopper->lock);
		INIT_LIST_HEAD(&stopper->works);
	}
	cpu_stop_threads.store = (struct task_struct **)&cpu_stopper.thread;
	BUG_ON(smpboot_register_percpu_thread(&cpu_stop_threads));
	stop_machine_unpark(smp_processor_id());
	stop_machine_initialized = true;
	return 0;
}
early_initcall(cpu_stop_init);

/* --- stop-machine -------------------------------------------------------------------------- */

int stop_machine_cpuslocked(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = data,
		.num_threads = num_online_cpus(),
		.active_cpus = cpus,
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};

	if (!stop_machine_initialized) {
		/* Early boot: nothing else runs yet, so interrupts off is as good as stopped. */
		unsigned long flags;
		WARN_ON_ONCE(msdata.num_threads != 1);
		local_irq_save(flags);
		int ret = fn(data);
		local_irq_restore(flags);
		return ret;
	}

	set_state(&msdata, MULTI_STOP_PREPARE);
	return stop_cpus(cpu_online_mask, multi_cpu_stop, &msdata);
}

int stop_machine(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	cpus_read_lock();
	int ret = stop_machine_cpuslocked(fn, data, cpus);
	cpus_read_unlock();
	return ret;
}

int stop_machine_from_inactive_cpu(cpu_stop_fn_t fn, void *data, const struct cpumask *cpus)
{
	struct multi_stop_data msdata = {
		.fn = fn,
		.data = data,
		.num_threads = 0,
		.active_cpus = cpus,
		.state = MULTI_STOP_NONE,
		.thread_ack = ATOMIC_INIT(0),
	};
	struct cpu_stop_done done;
	int ret;

	BUG_ON(cpu_active(smp_processor_id()));
	msdata.num_threads = cpumask_weight(cpu_active_mask) + 1;

	/* This CPU cannot sleep yet: spin for the mutex. */
	while (!mutex_trylock(&stop_cpus_mutex))
		cpu_relax();

	set_state(&msdata, MULTI_STOP_PREPARE);
	cpu_stop_init_done(&done, cpumask_weight(cpu_active_mask));
	queue_stop_cpus_work(cpu_active_mask, multi_cpu_stop, &msdata, &done);
	ret = multi_cpu_stop(&msdata);

	while (!completion_done(&done.completion))
		cpu_relax();

	mutex_unlock(&stop_cpus_mutex);
	return ret ?: done.ret;
}
