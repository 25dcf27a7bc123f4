/*
 * Cross-CPU function calls: call-single-data records pushed onto the target's lock-free queue,
 * one interrupt only when the queue was empty, the target draining its queue in the interrupt.
 * Also the boot-time limits on the number of CPUs and the bring-up loop of the secondary CPUs.
 */
#define pr_fmt(fmt) "smp: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/smp.h>
#include <quarn/cpu.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/preempt.h>
#include <quarn/hardirq.h>
#include <quarn/irq_work.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/smpboot.h>
#include <quarn/nodemask.h>
#include <quarn/topology.h>
#include <quarn/bootsteps.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/workqueue.h>
#include <quarn/completion.h>
#include <asm/x86_init.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/smp.h>

struct call_function_data {
	call_single_data_t *csd;   /* one record per target CPU */
	cpumask_var_t cpumask;     /* targets of the current multi-CPU call */
	cpumask_var_t cpumask_ipi; /* targets whose queue was empty */
};

static DEFINE_PER_CPU(struct call_function_data, cfd_data);
static DEFINE_PER_CPU(struct llist_head, call_single_queue);
static DEFINE_PER_CPU(call_single_data_t, csd_data);

/* --- per-CPU set-up (hot-plug steps) -------------------------------------------------------- */

int smpcfd_prepare_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	if (cfd->csd)
		return 0;
	if (!zalloc_cpumask_var_node(&cfd->cpumask, GFP_KERNEL, cpu_to_node((int)cpu)))
		return -ENOMEM;
	if (!zalloc_cpumask_var_node(&cfd->cpumask_ipi, GFP_KERNEL, cpu_to_node((int)cpu))) {
		free_cpumask_var(cfd->cpumask);
		cfd->cpumask = nullptr;
		return -ENOMEM;
	}
	cfd->csd = (call_single_data_t *)kcalloc(nr_cpu_ids, sizeof(call_single_data_t), GFP_KERNEL);
	if (!cfd->csd) {
		free_cpumask_var(cfd->cpumask);
		free_cpumask_var(cfd->cpumask_ipi);
		cfd->cpumask = cfd->cpumask_ipi = nullptr;
		return -ENOMEM;
	}
	return 0;
}

int smpcfd_dead_cpu(unsigned int cpu)
{
	struct call_function_data *cfd = &per_cpu(cfd_data, cpu);

	free_cpumask_var(cfd->cpumask);
	free_cpumask_var(cfd->cpumask_ipi);
	kfree(cfd->csd);
	cfd->cpumask = cfd->cpumask_ipi = nullptr;
	cfd->csd = nullptr;
	return 0;
}

int smpcfd_dying_cpu(unsigned int cpu)
{
	/* Interrupts that arrived late still run, without the offline warning. */
	flush_smp_call_function_queue(false);
	return 0;
}

void __init call_function_init(void)
{
	int i;

	for_each_possible_cpu(i)
		init_llist_head(&per_cpu(call_single_queue, i));
	if (smpcfd_prepare_cpu(smp_processor_id()))
		panic("smp: no memory for the boot CPU's call-function records");
}

/* --- the records ---------------------------------------------------------------------------- */

static inline void csd_lock_wait(call_single_data_t *csd)
{
	while (smp_load_acquire(&csd->flags) & CSD_FLAG_LOCK)
		cpu_relax();
}

static inline void csd_lock(call_single_data_t *csd)
{
	csd_lock_wait(csd);
	csd->flags |= CSD_FLAG_LOCK;
	/* The lock is visible before func and info change. */
	smp_wmb();
}

static inline void csd_unlock(call_single_data_t *csd)
{
	WARN_ON(!(csd->flags & CSD_FLAG_LOCK));
	/* Everything the call did is visible before the sender sees the record free. */
	smp_store_release(&csd->flags, 0U);
}

static int generic_exec_single(int cpu, call_single_data_t *csd, smp_call_func_t func, void *info)
{
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;

		csd_unlock(csd);
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
		return 0;
	}

	if ((unsigned int)cpu >= nr_cpu_ids || !cpu_online(cpu)) {
		csd_unlock(csd);
		return -ENXIO;
	}

	csd->func = func;
	csd->info = info;
	if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
		arch_send_call_function_single_ipi(cpu);
	return 0;
}

/*
 * A CPU that waits for another with interrupts off can't answer that CPU's own wait: two of
 * them deadlock. Only the boot before interrupts run and an oops may do it.
 */
static bool sync_call_irqs_off(void)
{
	return cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress &&
	       !early_boot_irqs_disabled;
}

static void check_call_context(bool wait)
{
	if (!wait)
		WARN_ON_ONCE(cpu_online(smp_processor_id()) && irqs_disabled() && !oops_in_progress &&
			     !early_boot_irqs_disabled);
	WARN_ON_ONCE(!in_task());
}

/* --- the entry points ----------------------------------------------------------------------- */

int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	call_single_data_t csd_stack = { { nullptr }, nullptr, nullptr, CSD_FLAG_LOCK | CSD_FLAG_SYNCHRONOUS };
	call_single_data_t *csd;
	int this_cpu, err;

	this_cpu = get_cpu();
	check_call_context(wait);
	if (wait && cpu != this_cpu && WARN_ONCE(sync_call_irqs_off(),
				"synchronous cross-CPU call with interrupts disabled refused\n")) {
		put_cpu();
		return -EDEADLK;
	}

	csd = &csd_stack;
	if (!wait) {
		csd = this_cpu_ptr(&csd_data);
		csd_lock(csd);
	}
	err = generic_exec_single(cpu, csd, func, info);
	if (wait)
		csd_lock_wait(csd);
	put_cpu();
	return err;
}

int smp_call_function_single_async(int cpu, call_single_data_t *csd)
{
	int err;

	preempt_disable();
	if (WARN_ON_ONCE(csd->flags & CSD_FLAG_LOCK))
		csd_lock_wait(csd);
	csd->flags = CSD_FLAG_LOCK;
	smp_wmb();
	err = generic_exec_single(cpu, csd, csd->func, csd->info);
	preempt_enable();
	return err;
}

int smp_call_function_any(const struct cpumask *mask, smp_call_func_t func, void *info, int wait)
{
	unsigned int cpu;
	int ret;

	cpu = get_cpu();
	if (cpumask_test_cpu(cpu, mask))
		goto call;

	{
		const struct cpumask *nodemask = cpumask_of_node(cpu_to_node((int)cpu));
		for (cpu = cpumask_first_and(mask, nodemask); cpu < nr_cpu_ids; cpu = cpumask_next_and((int)cpu, mask, nodemask))
			if (cpu_online(cpu))
				goto call;
	}
	cpu = cpumask_any_and(mask, cpu_online_mask);
call:
	ret = smp_call_function_single((int)cpu, func, info, wait);
	put_cpu();
	return ret;
}

void smp_call_function_many(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	struct call_function_data *cfd;
	unsigned int cpu, next_cpu, this_cpu = smp_processor_id();

	check_call_context(wait);

	cpu = cpumask_first_and(mask, cpu_online_mask);
	if (cpu == this_cpu)
		cpu = cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (cpu >= nr_cpu_ids)
		return;

	if (wait && WARN_ONCE(sync_call_irqs_off(),
			      "synchronous cross-CPU call with interrupts disabled refused\n"))
		return;

	next_cpu = cpumask_next_and((int)cpu, mask, cpu_online_mask);
	if (next_cpu == this_cpu)
		next_cpu = cpumask_next_and((int)next_cpu, mask, cpu_online_mask);
	if (next_cpu >= nr_cpu_ids) {
		(void)smp_call_function_single((int)cpu, func, info, wait);
		return;
	}

	cfd = this_cpu_ptr(&cfd_data);
	cpumask_and(cfd->cpumask, mask, cpu_online_mask);
	__cpumask_clear_cpu(this_cpu, cfd->cpumask);
	if (cpumask_empty(cfd->cpumask))
		return;

	cpumask_clear(cfd->cpumask_ipi);
	for_each_cpu(cpu, cfd->cpumask) {
		call_single_data_t *csd = &cfd->csd[cpu];

		csd_lock(csd);
		if (wait)
			csd->flags |= CSD_FLAG_SYNCHRONOUS;
		csd->func = func;
		csd->info = info;
		if (llist_add(&csd->llist, &per_cpu(call_single_queue, cpu)))
			__cpumask_set_cpu(cpu, cfd->cpumask_ipi);
	}

	arch_send_call_function_ipi_mask(cfd->cpumask_ipi);

	if (wait) {
		for_each_cpu(cpu, cfd->cpumask)
			csd_lock_wait(&cfd->csd[cpu]);
	}
}

void smp_call_function(smp_call_func_t func, void *info, int wait)
{
	preempt_disable();
	smp_call_function_many(cpu_online_mask, func, info, wait);
	preempt_enable();
}

void on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;

	preempt_disable();
	smp_call_function(func, info, wait);
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	preempt_enable();
}

void on_each_cpu_mask(const struct cpumask *mask, smp_call_func_t func, void *info, bool wait)
{
	unsigned int cpu = get_cpu();

	smp_call_function_many(mask, func, info, wait);
	if (cpumask_test_cpu(cpu, mask)) {
		unsigned long flags;
		local_irq_save(flags);
		func(info);
		local_irq_restore(flags);
	}
	put_cpu();
}

void on_each_cpu_cond_mask(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait,
			   gfp_t gfp_flags, const struct cpumask *mask)
{
	cpumask_var_t cpus;
	int cpu, ret;

	if (gfpflags_allow_blocking(gfp_flags))
		cond_resched();

	if (likely(zalloc_cpumask_var(&cpus, gfp_flags | __GFP_NOWARN))) {
		preempt_disable();
		for_each_cpu(cpu, mask)
			if (cond_func(cpu, info))
				__cpumask_set_cpu((unsigned int)cpu, cpus);
		on_each_cpu_mask(cpus, func, info, wait);
		preempt_enable();
		free_cpumask_var(cpus);
	} else {
		/* No memory for the mask: one CPU at a time. */
		preempt_disable();
		for_each_cpu(cpu, mask)
			if (cond_func(cpu, info)) {
				ret = smp_call_function_single(cpu, func, info, wait);
				WARN_ONCE(ret, "Error %d cross-CPU call\n", ret);
			}
		preempt_enable();
	}
}

void on_each_cpu_cond(smp_cond_func_t cond_func, smp_call_func_t func, void *info, bool wait, gfp_t gfp_flags)
{
	on_each_cpu_cond_mask(cond_func, func, info, wait, gfp_flags, cpu_online_mask);
}

static void do_nothing(void *unused)
{
}

void kick_all_cpus_sync(void)
{
	smp_mb();
	smp_call_function(do_nothing, nullptr, 1);
}

/* Lives on the caller's stack until done completes. */
struct smp_call_on_cpu_struct {
	struct work_struct work;
	struct completion done;
	int (*func)(void *);
	void *data;
	int ret;
	int cpu; /* physical CPU to pin the virtual one to, or -1 */
};

static void smp_call_on_cpu_callback(struct work_struct *work)
{
	struct smp_call_on_cpu_struct *sscs = container_of(work, struct smp_call_on_cpu_struct, work);

	if (sscs->cpu >= 0)
		x86_platform.hyper.pin_vcpu(sscs->cpu);
	sscs->ret = sscs->func(sscs->data);
	if (sscs->cpu >= 0)
		x86_platform.hyper.pin_vcpu(-1);
	complete(&sscs->done);
}

int smp_call_on_cpu(unsigned int cpu, int (*func)(void *), void *par, bool phys)
{
	struct smp_call_on_cpu_struct sscs = {
		.work = __WORK_INITIALIZER(sscs.work, smp_call_on_cpu_callback),
		.done = COMPLETION_INITIALIZER_ONSTACK(sscs.done),
		.func = func,
		.data = par,
		.ret = 0,
		.cpu = phys ? (int)cpu : -1,
	};

	if (cpu >= nr_cpu_ids || !cpu_online(cpu))
		return -ENXIO;
	queue_work_on((int)cpu, system_wq, &sscs.work);
	wait_for_completion(&sscs.done);
	destroy_work_on_stack(&sscs.work);
	return sscs.ret;
}

void wake_up_all_idle_cpus(void)
{
	int cpu;

	preempt_disable();
	for_each_online_cpu(cpu) {
		if (cpu == (int)smp_processor_id())
			continue;
		wake_up_if_idle(cpu);
	}
	preempt_enable();
}

/* --- the receiving side --------------------------------------------------------------------- */

void flush_smp_call_function_queue(bool warn_cpu_offline)
{
	static bool warned;
	struct llist_node *entry;
	call_single_data_t *csd, *csd_next;

	entry = llist_del_all(this_cpu_ptr(&call_single_queue));
	entry = llist_reverse_order(entry);

	if (unlikely(warn_cpu_offline && !cpu_online(smp_processor_id()) && !warned && entry)) {
		warned = true;
		WARN(1, "IPI on offline CPU %d\n", smp_processor_id());
		llist_for_each_entry(csd, entry, llist)
			pr_warn("IPI callback %pS sent to offline CPU\n", (void *)csd->func);
	}

	llist_for_each_entry_safe(csd, csd_next, entry, llist) {
		smp_call_func_t func = csd->func;
		void *info = csd->info;

		if (csd->flags & CSD_FLAG_SYNCHRONOUS) {
			func(info);
			csd_unlock(csd);
		} else {
			/* The sender may reuse the record as soon as it is free. */
			csd_unlock(csd);
			func(info);
		}
	}

	irq_work_run();
}

void generic_smp_call_function_single_interrupt(void)
{
	flush_smp_call_function_queue(true);
}

/* --- boot-time limits and bring-up ---------------------------------------------------------- */

unsigned int setup_max_cpus = NR_CPUS;

static int __init nosmp(char *str)
{
	setup_max_cpus = 0;
	arch_disable_smp_support();
	return 0;
}
early_param("nosmp", nosmp);

static int __init nrcpus(char *str)
{
	int nr_cpus;

	if (get_option(&str, &nr_cpus) && nr_cpus > 0 && (unsigned int)nr_cpus < nr_cpu_ids)
		nr_cpu_ids = (unsigned int)nr_cpus;
	return 0;
}
early_param("nr_cpus", nrcpus);

static int __init maxcpus(char *str)
{
	int n = 0;

	(void)get_option(&str, &n);
	if (n < 0)
		n = 0;
	setup_max_cpus = (unsigned int)n;
	if (setup_max_cpus == 0)
		arch_disable_smp_support();
	return 0;
}
early_param("maxcpus", maxcpus);

void __init setup_nr_cpu_ids(void)
{
	nr_cpu_ids = (unsigned int)find_last_bit(cpumask_bits(cpu_possible_mask), NR_CPUS) + 1;
}

void __init smp_init(void)
{
	int num_nodes, num_cpus;

	idle_threads_init();
	cpuhp_threads_init();

	pr_info("Bringing up secondary CPUs ...\n");
	bringup_nonboot_cpus(setup_max_cpus);

	num_nodes = (int)num_online_nodes();
	num_cpus = (int)num_online_cpus();
	pr_info("Brought up %d node%s, %d CPU%s\n", num_nodes, num_nodes > 1 ? "s" : "", num_cpus,
		num_cpus > 1 ? "s" : "");

	smp_ops.smp_cpus_done(setup_max_cpus);
}
