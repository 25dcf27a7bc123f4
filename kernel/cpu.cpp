/*
 * The CPU masks, the boot CPU's hot-plug state, and the engine that moves a CPU along the
 * hot-plug ladder: prepare states on the controlling CPU, starting states on the new CPU with
 * interrupts off, online states in the CPU's own hot-plug thread, and the way back down.
 */
#define pr_fmt(fmt) "cpuhp: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/bootsteps.h>
#include <quarn/cpuhotplug.h>
#include <quarn/cpu.h>
#include <quarn/smp.h>
#include <quarn/smpboot.h>
#include <quarn/completion.h>
#include <quarn/mutex.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/irq.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <asm/irqflags.h>
#include <quarn/rcupdate.h>
#include <quarn/stop_machine.h>
#include <asm/cpu.h>
#include <quarn/cpuset.h>
#include <quarn/nmi.h>
#include <quarn/tick.h>
#include <quarn/memory_hotplug.h>
#include <quarn/cpu_smt.h>

unsigned int nr_cpu_ids = NR_CPUS;

struct cpumask __cpu_possible_mask;
struct cpumask __cpu_online_mask;
struct cpumask __cpu_present_mask;
struct cpumask __cpu_active_mask;
atomic_t __num_online_cpus;

struct cpumask cpus_booted_once_mask;
int __boot_cpu_id;
bool cpuhp_tasks_frozen;

/* The online count changes only when the bit really changes. */
void set_cpu_online(unsigned int cpu, bool online)
{
	if (online) {
		if (!cpumask_test_and_set_cpu(cpu, &__cpu_online_mask))
			atomic_inc(&__num_online_cpus);
	} else {
		if (cpumask_test_and_clear_cpu(cpu, &__cpu_online_mask))
			atomic_dec(&__num_online_cpus);
	}
}

void init_cpu_present(const struct cpumask *src)
{
	cpumask_copy(&__cpu_present_mask, src);
}

void init_cpu_possible(const struct cpumask *src)
{
	cpumask_copy(&__cpu_possible_mask, src);
}

void init_cpu_online(const struct cpumask *src)
{
	cpumask_copy(&__cpu_online_mask, src);
	atomic_set(&__num_online_cpus, (int)cpumask_weight(src));
}

/* The boot CPU is on line, active, present and possible. */
void boot_cpu_init(void)
{
	unsigned int cpu = smp_processor_id();

	set_cpu_online(cpu, true);
	set_cpu_active(cpu, true);
	set_cpu_present(cpu, true);
	set_cpu_possible(cpu, true);
	__boot_cpu_id = (int)cpu;
}

/* The boot CPU starts at the top of the hot-plug ladder. */
void boot_cpu_hotplug_init(void)
{
	cpumask_set_cpu(smp_processor_id(), &cpus_booted_once_mask);
	cpuhp_cpu_state_of(smp_processor_id())->state = CPUHP_ONLINE;
}

/* --- locks and the disable count ----------------------------------------------------------- */

static DEFINE_MUTEX(cpu_add_remove_lock);
static int cpu_hotplug_disabled;

void cpu_maps_update_begin(void)
{
	mutex_lock(&cpu_add_remove_lock);
}

void cpu_maps_update_done(void)
{
	mutex_unlock(&cpu_add_remove_lock);
}

void cpu_hotplug_disable(void)
{
	cpu_maps_update_begin();
	cpu_hotplug_disabled++;
	cpu_maps_update_done();
}

void __cpu_hotplug_enable(void)
{
	if (WARN_ONCE(!cpu_hotplug_disabled, "Unbalanced cpu hotplug enable\n"))
		return;
	cpu_hotplug_disabled--;
}

void cpu_hotplug_enable(void)
{
	cpu_maps_update_begin();
	__cpu_hotplug_enable();
	cpu_maps_update_done();
}

/* --- hooks of other subsystems (weak stand-ins in the shims file) --------------------------- */

/* --- the per-CPU hand-over ------------------------------------------------------------------ */

struct cpuhp_done {
	struct completion done_up;
	struct completion done_down;
};
static DEFINE_PER_CPU(struct cpuhp_done, cpuhp_done);

static struct cpuhp_done *cpuhp_done_of(unsigned int cpu)
{
	return &per_cpu(cpuhp_done, cpu);
}

static inline void wait_for_ap_thread(unsigned int cpu, bool bringup)
{
	struct completion *done = bringup ? &cpuhp_done_of(cpu)->done_up : &cpuhp_done_of(cpu)->done_down;
	wait_for_completion(done);
}

static inline void complete_ap_thread(unsigned int cpu, bool bringup)
{
	struct completion *done = bringup ? &cpuhp_done_of(cpu)->done_up : &cpuhp_done_of(cpu)->done_down;
	complete(done);
}

static enum cpuhp_state cpuhp_set_state(struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;

	st->rollback = false;
	st->last = nullptr;
	st->target = target;
	st->single = false;
	st->bringup = st->state < target;
	return prev_state;
}

static void cpuhp_reset_state(struct cpuhp_cpu_state *st, enum cpuhp_state prev_state)
{
	st->rollback = true;
	/* The failed state was not completed: step back over it, unless instances remain to undo. */
	if (!st->last) {
		if (st->bringup)
			st->state = (enum cpuhp_state)(st->state - 1);
		else
			st->state = (enum cpuhp_state)(st->state + 1);
	}
	st->target = prev_state;
	st->bringup = !st->bringup;
}

static void __cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st)
{
	if (!st->single && st->state == st->target)
		return;
	st->result = 0;
	/* The thread sees the record complete before it sees should_run. */
	smp_mb();
	st->should_run = true;
	wake_up_process(st->thread);
	wait_for_ap_thread(cpu, st->bringup);
}

static int cpuhp_kick_ap(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state;
	int ret;

	prev_state = cpuhp_set_state(st, target);
	__cpuhp_kick_ap(cpu, st);
	ret = st->result;
	if (ret) {
		cpuhp_reset_state(st, prev_state);
		__cpuhp_kick_ap(cpu, st);
	}
	return ret;
}

static int cpuhp_kick_ap_work(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	return cpuhp_kick_ap(cpu, st, st->target);
}

/* --- the hot-plug thread -------------------------------------------------------------------- */

static int cpuhp_should_run(unsigned int cpu)
{
	return cpuhp_cpu_state_of(cpu)->should_run;
}

static void cpuhp_thread_fun(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	bool bringup = st->bringup;
	enum cpuhp_state state;

	if (WARN_ON_ONCE(!st->should_run))
		return;
	/* Pairs with the barrier of the kick. */
	smp_mb();

	if (st->single) {
		state = st->cb_state;
		st->should_run = false;
	} else if (bringup) {
		st->state = (enum cpuhp_state)(st->state + 1);
		state = st->state;
		st->should_run = st->state < st->target;
		WARN_ON_ONCE(st->state > st->target);
	} else {
		state = st->state;
		st->state = (enum cpuhp_state)(st->state - 1);
		st->should_run = st->state > st->target;
		WARN_ON_ONCE(st->state < st->target);
	}

	WARN_ON_ONCE(!cpuhp_is_ap_state(state));

	if (cpuhp_is_atomic_state(state)) {
		local_irq_disable();
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
		local_irq_enable();
		WARN_ON_ONCE(st->result);
	} else {
		st->result = cpuhp_invoke_callback(cpu, state, bringup, st->node, &st->last);
	}

	if (st->result) {
		/* A failing roll-back cannot be rolled back in turn. */
		WARN_ON_ONCE(st->rollback);
		st->should_run = false;
	}

	if (!st->should_run)
		complete_ap_thread(cpu, bringup);
}

static void cpuhp_create(unsigned int cpu)
{
	init_completion(&cpuhp_done_of(cpu)->done_up);
	init_completion(&cpuhp_done_of(cpu)->done_down);
}

DECLARE_PER_CPU(struct cpuhp_cpu_state, cpuhp_state);

static struct smp_hotplug_thread cpuhp_threads = {
	.store = &cpuhp_state.thread,
	.list = LIST_HEAD_INIT(cpuhp_threads.list),
	.thread_should_run = cpuhp_should_run,
	.thread_fn = cpuhp_thread_fun,
	.create = cpuhp_create,
	.setup = nullptr,
	.cleanup = nullptr,
	.park = nullptr,
	.unpark = nullptr,
	.selfparking = true,
	.thread_comm = "cpuhp/%u",
};

void __init cpuhp_threads_init(void)
{
	/* The boot CPU's thread is created parked: its completions must exist before. */
	cpuhp_create(smp_processor_id());
	BUG_ON(smpboot_register_percpu_thread(&cpuhp_threads));
	kthread_unpark(this_cpu_read(cpuhp_state.thread));
}

/* An AP state's callback for one CPU, run in that CPU's hot-plug thread. */
int cpuhp_invoke_ap_callback(int cpu, enum cpuhp_state state, bool bringup, struct hlist_node *node)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of((unsigned int)cpu);
	int ret;

	if (!cpu_online(cpu))
		return 0;
	/* Without a thread (early boot) only the CPU itself can run it. */
	if (!st->thread) {
		if (cpu != (int)smp_processor_id())
			return -ENODEV;
		return cpuhp_invoke_callback((unsigned int)cpu, state, bringup, node, nullptr);
	}

	st->rollback = false;
	st->last = nullptr;
	st->node = node;
	st->bringup = bringup;
	st->cb_state = state;
	st->single = true;
	__cpuhp_kick_ap((unsigned int)cpu, st);

	/* A failing instance is undone at once. */
	if ((ret = st->result) && st->last) {
		st->rollback = true;
		st->bringup = !bringup;
		__cpuhp_kick_ap((unsigned int)cpu, st);
	}

	st->node = st->last = nullptr;
	return ret;
}

/* --- climbing and descending on the controlling CPU ----------------------------------------- */

static void undo_cpu_up(unsigned int cpu, struct cpuhp_cpu_state *st)
{
	st->state = (enum cpuhp_state)(st->state - 1);
	for (; st->state > st->target; st->state = (enum cpuhp_state)(st->state - 1))
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr));
}

static int cpuhp_up_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	int ret = 0;

	while (st->state < target) {
		st->state = (enum cpuhp_state)(st->state + 1);
		ret = cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			undo_cpu_up(cpu, st);
			break;
		}
	}
	return ret;
}

static void undo_cpu_down(unsigned int cpu, struct cpuhp_cpu_state *st)
{
	for (st->state = (enum cpuhp_state)(st->state + 1); st->state < st->target;
	     st->state = (enum cpuhp_state)(st->state + 1))
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr));
}

static int cpuhp_down_callbacks(unsigned int cpu, struct cpuhp_cpu_state *st, enum cpuhp_state target)
{
	enum cpuhp_state prev_state = st->state;
	int ret = 0;

	for (; st->state > target; st->state = (enum cpuhp_state)(st->state - 1)) {
		ret = cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr);
		if (ret) {
			st->target = prev_state;
			if (st->state < prev_state)
				undo_cpu_down(cpu, st);
			break;
		}
	}
	return ret;
}

/* --- bringing a CPU up ---------------------------------------------------------------------- */

/* Start-up of CPUHP_BRINGUP_CPU: start the CPU and wait until its idle loop runs. */
int bringup_cpu(unsigned int cpu)
{
	struct task_struct *idle = idle_thread_get(cpu);
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	int ret;

	if (IS_ERR(idle))
		return (int)PTR_ERR(idle);

	irq_lock_sparse();
	ret = __cpu_up(cpu, idle);
	irq_unlock_sparse();
	if (ret)
		return ret;

	wait_for_ap_thread(cpu, true);
	if (WARN_ON_ONCE(!cpu_online(cpu)))
		return -ECANCELED;

	kthread_unpark(st->thread);

	if (!cpu_smt_allowed(cpu))
		return -ECANCELED;
	if (st->target <= CPUHP_AP_ONLINE_IDLE)
		return 0;
	return cpuhp_kick_ap(cpu, st, st->target);
}

/* Called on the new CPU with interrupts off: run the starting states. */
void notify_cpu_starting(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	enum cpuhp_state target = st->target < CPUHP_AP_ONLINE ? st->target : CPUHP_AP_ONLINE;

	rcu_cpu_starting(cpu);
	cpumask_set_cpu(cpu, &cpus_booted_once_mask);
	while (st->state < target) {
		st->state = (enum cpuhp_state)(st->state + 1);
		/* Starting callbacks must not fail. */
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, true, nullptr, nullptr));
	}
}

/* Called by the new CPU's idle task as it enters its idle loop. */
void cpuhp_online_idle(enum cpuhp_state state)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);

	if (state != CPUHP_AP_ONLINE_IDLE)
		return;
	/* Only once per bring-up: the boot CPU and a CPU already past the hand-over are done. */
	if (st->state >= CPUHP_AP_ONLINE_IDLE)
		return;

	stop_machine_unpark((int)smp_processor_id());
	st->state = CPUHP_AP_ONLINE_IDLE;
	complete_ap_thread(smp_processor_id(), true);
}

static int _cpu_up(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	struct task_struct *idle;
	int ret = 0;

	cpus_write_lock();

	if (!cpu_present(cpu)) {
		ret = -EINVAL;
		goto out;
	}
	if (st->state >= target)
		goto out;

	if (st->state == CPUHP_OFFLINE) {
		idle = idle_thread_get(cpu);
		if (IS_ERR(idle)) {
			ret = (int)PTR_ERR(idle);
			goto out;
		}
	}

	cpuhp_tasks_frozen = tasks_frozen;
	(void)cpuhp_set_state(st, target);

	/* Stopped half-way in the thread's section: let the thread finish the climb. */
	if (st->state > CPUHP_BRINGUP_CPU) {
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
	}

	if (target > CPUHP_BRINGUP_CPU)
		target = CPUHP_BRINGUP_CPU;
	ret = cpuhp_up_callbacks(cpu, st, target);
out:
	cpus_write_unlock();
	arch_smt_update();
	if (!tasks_frozen)
		cpuset_wait_for_hotplug();
	return ret;
}

int do_cpu_up(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	if (cpu >= nr_cpu_ids || !cpu_possible(cpu)) {
		pr_err("can't online cpu %d because it is not configured as may-hotadd at boot time\n", cpu);
		return -EINVAL;
	}

	err = try_online_node(cpu_to_node((int)cpu));
	if (err)
		return err;

	cpu_maps_update_begin();
	if (cpu_hotplug_disabled) {
		err = -EBUSY;
		goto out;
	}
	if (!cpu_smt_allowed(cpu)) {
		err = -EPERM;
		goto out;
	}
	err = _cpu_up(cpu, 0, target);
out:
	cpu_maps_update_done();
	return err;
}

int cpu_up(unsigned int cpu)
{
	return do_cpu_up(cpu, CPUHP_ONLINE);
}

int add_cpu(unsigned int cpu)
{
	return cpu_up(cpu);
}

void __init bringup_nonboot_cpus(unsigned int setup_max_cpus)
{
	unsigned int cpu;

	for_each_present_cpu(cpu) {
		if (num_online_cpus() >= setup_max_cpus)
			break;
		if (!cpu_online(cpu))
			(void)cpu_up(cpu);
	}
}

/* --- taking a CPU down ---------------------------------------------------------------------- */

/* Runs on the dying CPU with every other CPU held by stop-machine and interrupts off. */
static int take_cpu_down(void *_param)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	enum cpuhp_state target = st->target > CPUHP_AP_OFFLINE ? st->target : CPUHP_AP_OFFLINE;
	unsigned int cpu = smp_processor_id();
	int err;

	err = __cpu_disable();
	if (err < 0)
		return err;

	WARN_ON(st->state != CPUHP_TEARDOWN_CPU);
	st->state = (enum cpuhp_state)(st->state - 1);
	for (; st->state > target; st->state = (enum cpuhp_state)(st->state - 1))
		WARN_ON_ONCE(cpuhp_invoke_callback(cpu, st->state, false, nullptr, nullptr));

	tick_handover_do_timer();
	tick_offline_cpu(cpu);
	stop_machine_park((int)cpu);
	return 0;
}

/* Tear-down of CPUHP_TEARDOWN_CPU, on the controlling CPU. */
int takedown_cpu(unsigned int cpu)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	int err;

	kthread_park(st->thread);
	irq_lock_sparse();

	err = stop_machine_cpuslocked(take_cpu_down, nullptr, cpumask_of(cpu));
	if (err) {
		irq_unlock_sparse();
		kthread_unpark(st->thread);
		return err;
	}
	BUG_ON(cpu_online(cpu));

	wait_for_ap_thread(cpu, false);
	BUG_ON(st->state != CPUHP_AP_IDLE_DEAD);

	irq_unlock_sparse();
	hotplug_cpu__broadcast_tick_pull((int)cpu);
	__cpu_die(cpu);
	tick_cleanup_dead_cpu((int)cpu);
	rcutree_migrate_callbacks((int)cpu);
	return 0;
}

static void cpuhp_complete_idle_dead(void *arg)
{
	complete(&cpuhp_done_of((unsigned int)(unsigned long)arg)->done_down);
}

static DEFINE_PER_CPU(call_single_data_t, cpuhp_dead_csd);

/* Called by the dying CPU's idle loop: it may no longer complete anything itself. */
void cpuhp_report_idle_dead(void)
{
	struct cpuhp_cpu_state *st = this_cpu_ptr(&cpuhp_state);
	unsigned int cpu = smp_processor_id();
	call_single_data_t *csd = this_cpu_ptr(&cpuhp_dead_csd);

	BUG_ON(st->state != CPUHP_AP_OFFLINE);
	rcu_report_dead(cpu);
	st->state = CPUHP_AP_IDLE_DEAD;
	csd->func = cpuhp_complete_idle_dead;
	csd->info = (void *)(unsigned long)cpu;
	(void)smp_call_function_single_async((int)cpumask_first(cpu_online_mask), csd);
}

static int _cpu_down(unsigned int cpu, int tasks_frozen, enum cpuhp_state target)
{
	struct cpuhp_cpu_state *st = cpuhp_cpu_state_of(cpu);
	enum cpuhp_state prev_state;
	int ret = 0;

	if (num_online_cpus() == 1)
		return -EBUSY;
	if (!cpu_present(cpu))
		return -EINVAL;

	cpus_write_lock();
	cpuhp_tasks_frozen = tasks_frozen;
	prev_state = cpuhp_set_state(st, target);

	if (st->state > CPUHP_TEARDOWN_CPU) {
		st->target = target > CPUHP_TEARDOWN_CPU ? target : CPUHP_TEARDOWN_CPU;
		ret = cpuhp_kick_ap_work(cpu);
		if (ret)
			goto out;
		if (st->state > CPUHP_TEARDOWN_CPU)
			goto out;
		st->target = target;
	}

	ret = cpuhp_down_callbacks(cpu, st, target);
	if (ret && st->state == CPUHP_TEARDOWN_CPU && st->state < prev_state) {
		/* The CPU refused to die: its thread climbs it back to where it was. */
		cpuhp_reset_state(st, prev_state);
		__cpuhp_kick_ap(cpu, st);
	}
out:
	cpus_write_unlock();
	lockup_detector_cleanup();
	arch_smt_update();
	if (!tasks_frozen)
		cpuset_wait_for_hotplug();
	return ret;
}

int do_cpu_down(unsigned int cpu, enum cpuhp_state target)
{
	int err;

	cpu_maps_update_begin();
	if (cpu_hotplug_disabled)
		err = -EBUSY;
	else
		err = _cpu_down(cpu, 0, target);
	cpu_maps_update_done();
	return err;
}

int cpu_down(unsigned int cpu)
{
	return do_cpu_down(cpu, CPUHP_OFFLINE);
}

int remove_cpu(unsigned int cpu)
{
	return cpu_down(cpu);
}

/* Tear-down of CPUHP_BRINGUP_CPU: the dead CPU's idle task lets go of its address space. */
int finish_cpu(unsigned int cpu)
{
	return 0;
}
