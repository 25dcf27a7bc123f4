/*
 * Per-CPU hot-plug threads (one kernel thread per CPU around an owner's hooks, parked while its
 * CPU is away), the idle tasks of all CPUs, and the CPU-death hand-shake.
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/cpumask.h>
#include <quarn/topology.h>
#include <quarn/delay.h>
#include <quarn/jiffies.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/smpboot.h>
#include <quarn/cpuhotplug.h>

/* --- idle tasks --------------------------------------------------------------------------- */

static DEFINE_PER_CPU(struct task_struct *, idle_threads);

struct task_struct *idle_thread_get(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk)
		return ERR_PTR<struct task_struct>(-ENOMEM);
	init_idle(tsk, (int)cpu);
	return tsk;
}

void idle_thread_set_boot_cpu(void)
{
	this_cpu_write(idle_threads, current);
}

static void idle_init(unsigned int cpu)
{
	struct task_struct *tsk = per_cpu(idle_threads, cpu);

	if (!tsk) {
		tsk = fork_idle((int)cpu);
		if (IS_ERR(tsk))
			pr_err("SMP: fork_idle() failed for CPU %u\n", cpu);
		else
			per_cpu(idle_threads, cpu) = tsk;
	}
}

void idle_threads_init(void)
{
	unsigned int boot_cpu = smp_processor_id();
	int cpu;

	for_each_possible_cpu(cpu) {
		if ((unsigned int)cpu != boot_cpu)
			idle_init((unsigned int)cpu);
	}
}

/* --- per-CPU hot-plug threads -------------------------------------------------------------- */

static LIST_HEAD(hotplug_threads);
static DEFINE_MUTEX(smpboot_threads_lock);

enum {
	HP_THREAD_NONE = 0,
	HP_THREAD_ACTIVE,
	HP_THREAD_PARKED,
};

struct smpboot_thread_data {
	unsigned int cpu;
	unsigned int status;
	struct smp_hotplug_thread *ht;
};

/* The generic loop of every per-CPU hot-plug thread. */
static int smpboot_thread_fn(void *data)
{
	struct smpboot_thread_data *td = (struct smpboot_thread_data *)data;
	struct smp_hotplug_thread *ht = td->ht;

	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			__set_current_state(TASK_RUNNING);
			if (ht->cleanup && td->status != HP_THREAD_NONE)
				ht->cleanup(td->cpu, cpu_online(td->cpu));
			kfree(td);
			return 0;
		}

		if (kthread_should_park()) {
			__set_current_state(TASK_RUNNING);
			if (ht->park && td->status == HP_THREAD_ACTIVE) {
				BUG_ON(td->cpu != (unsigned int)smp_processor_id());
				ht->park(td->cpu);
				td->status = HP_THREAD_PARKED;
			}
			kthread_parkme();
			continue;
		}

		BUG_ON(td->cpu != (unsigned int)smp_processor_id());

		switch (td->status) {
		case HP_THREAD_NONE:
			__set_current_state(TASK_RUNNING);
			if (ht->setup)
				ht->setup(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		case HP_THREAD_PARKED:
			__set_current_state(TASK_RUNNING);
			if (ht->unpark)
				ht->unpark(td->cpu);
			td->status = HP_THREAD_ACTIVE;
			continue;
		default:
			break;
		}

		if (!ht->thread_should_run(td->cpu)) {
			schedule();
		} else {
			__set_current_state(TASK_RUNNING);
			ht->thread_fn(td->cpu);
		}
	}
}

static int __smpboot_create_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);
	struct smpboot_thread_data *td;

	if (tsk)
		return 0;

	td = (struct smpboot_thread_data *)kzalloc_node(sizeof(*td), GFP_KERNEL, cpu_to_node(cpu));
	if (!td)
		return -ENOMEM;
	td->cpu = cpu;
	td->ht = ht;

	tsk = kthread_create_on_cpu(smpboot_thread_fn, td, cpu, ht->thread_comm);
	if (IS_ERR(tsk)) {
		kfree(td);
		return (int)PTR_ERR(tsk);
	}
	kthread_set_per_cpu(tsk, (int)cpu);
	/* It starts running on its CPU when that CPU is available: park it until then. */
	kthread_park(tsk);
	get_task_struct(tsk);
	*per_cpu_ptr(ht->store, cpu) = tsk;

	if (ht->create) {
		if (!wait_task_inactive(tsk, TASK_PARKED))
			WARN_ON(1);
		else
			ht->create(cpu);
	}
	return 0;
}

int smpboot_create_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;
	int ret = 0;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list) {
		ret = __smpboot_create_thread(cur, cpu);
		if (ret)
			break;
	}
	mutex_unlock(&smpboot_threads_lock);
	return ret;
}

static void smpboot_unpark_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	if (!ht->selfparking)
		kthread_unpark(tsk);
}

int smpboot_unpark_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry(cur, &hotplug_threads, list)
		smpboot_unpark_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_park_thread(struct smp_hotplug_thread *ht, unsigned int cpu)
{
	struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

	if (tsk && !ht->selfparking)
		kthread_park(tsk);
}

int smpboot_park_threads(unsigned int cpu)
{
	struct smp_hotplug_thread *cur;

	mutex_lock(&smpboot_threads_lock);
	list_for_each_entry_reverse(cur, &hotplug_threads, list)
		smpboot_park_thread(cur, cpu);
	mutex_unlock(&smpboot_threads_lock);
	return 0;
}

static void smpboot_destroy_threads(struct smp_hotplug_thread *ht)
{
	int cpu;

	for_each_possible_cpu(cpu) {
		struct task_struct *tsk = *per_cpu_ptr(ht->store, cpu);

		if (tsk) {
			kthread_stop(tsk);
			put_task_struct(tsk);
			*per_cpu_ptr(ht->store, cpu) = nullptr;
		}
	}
}

int smpboot_register_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	int cpu, ret = 0;

	/* No CPU comes or goes while the threads of the online ones are created. */
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	for_each_online_cpu(cpu) {
		ret = __smpboot_create_thread(plug_thread, (unsigned int)cpu);
		if (ret) {
			smpboot_destroy_threads(plug_thread);
			goto out;
		}
		smpboot_unpark_thread(plug_thread, (unsigned int)cpu);
	}
	list_add(&plug_thread->list, &hotplug_threads);
out:
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
	return ret;
}

void smpboot_unregister_percpu_thread(struct smp_hotplug_thread *plug_thread)
{
	cpus_read_lock();
	mutex_lock(&smpboot_threads_lock);
	list_del(&plug_thread->list);
	smpboot_destroy_threads(plug_thread);
	mutex_unlock(&smpboot_threads_lock);
	cpus_read_unlock();
}

/* --- CPU-death hand-shake ------------------------------------------------------------------ */

static DEFINE_PER_CPU(atomic_t, cpu_hotplug_state) = ATOMIC_INIT(CPU_POST_DEAD_STATE);

int cpu_report_state(int cpu)
{
	return atomic_read(&per_cpu(cpu_hotplug_state, cpu));
}

int cpu_check_up_prepare(int cpu)
{
	switch (atomic_read(&per_cpu(cpu_hotplug_state, cpu))) {
	case CPU_POST_DEAD_STATE:
		atomic_set(&per_cpu(cpu_hotplug_state, cpu), CPU_UP_PREPARE_STATE);
		return 0;
	case CPU_DEAD_FROZEN_STATE:
		/* The previous death was late but complete; the caller may go on. */
		return -EBUSY;
	case CPU_BROKEN_STATE:
		/* The previous death never completed: try later. */
		return -EAGAIN;
	default:
		return -EIO;
	}
}

void cpu_set_state_online(int cpu)
{
	(void)atomic_xchg(&per_cpu(cpu_hotplug_state, cpu), CPU_ONLINE_STATE);
}

bool cpu_wait_death(unsigned int cpu, int seconds)
{
	long jf_left = (long)seconds * 250;
	long sleep_jf = 1;
	int oldstate;
	bool ret = true;
	atomic_t *state = &per_cpu(cpu_hotplug_state, cpu);

	if (atomic_read(state) == CPU_DEAD_STATE)
		goto update_state;
	udelay(5);

	while (atomic_read(state) != CPU_DEAD_STATE) {
		schedule_timeout_uninterruptible(sleep_jf);
		jf_left -= sleep_jf;
		if (jf_left <= 0)
			break;
		sleep_jf = DIV_ROUND_UP(sleep_jf * 11, 10);
	}
update_state:
	oldstate = atomic_read(state);
	if (oldstate == CPU_DEAD_STATE) {
		smp_mb();
		atomic_set(state, CPU_POST_DEAD_STATE);
	} else {
		/* The outgoing CPU did not report in time: mark it broken. */
		while (!atomic_try_cmpxchg(state, &oldstate, CPU_BROKEN_STATE)) {
			if (oldstate == CPU_DEAD_STATE) {
				smp_mb();
				atomic_set(state, CPU_POST_DEAD_STATE);
				return true;
			}
		}
		ret = false;
	}
	return ret;
}

bool cpu_report_death(void)
{
	int oldstate, newstate;
	atomic_t *state = this_cpu_ptr(&cpu_hotplug_state);

	oldstate = atomic_read(state);
	do {
		newstate = oldstate == CPU_BROKEN_STATE ? CPU_DEAD_FROZEN_STATE : CPU_DEAD_STATE;
	} while (!atomic_try_cmpxchg(state, &oldstate, newstate));
	return newstate == CPU_DEAD_STATE;
}
