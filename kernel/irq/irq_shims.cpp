/*
 * Weak stand-ins for what the interrupt core needs from subsystems that are not there yet;
 * each owner's definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include "internals.h"

/* The x86 vector domain's boot hooks. */
__weak int arch_early_irq_init(void) { return 0; }
/* The legacy PIC's sixteen lines. */
__weak int arch_probe_nr_irqs(void) { return 16; }
__weak unsigned int arch_dynirq_lower_bound(unsigned int from) { return from; }
__weak void irq_force_complete_move(struct irq_desc *) {}

/* /proc/irq and /sys/kernel/irq entries: created once those file systems exist. */
__weak void register_irq_proc(unsigned int, struct irq_desc *) {}
__weak void unregister_irq_proc(unsigned int, struct irq_desc *) {}
__weak void register_handler_proc(unsigned int, struct irqaction *) {}
__weak void unregister_handler_proc(unsigned int, struct irqaction *) {}
__weak void irq_sysfs_add(int, struct irq_desc *) {}

__weak void add_interrupt_randomness(int, int) {}
__weak void pm_system_irq_wakeup(unsigned int) {}

/*
 * Services of the scheduler, kernel threads, wait queues, timers and soft interrupts that
 * are being written alongside. Until kernel threads exist, kthread_create reports -ENOSYS
 * and handler thread functions run right after the flow handler that woke them.
 */
#include <quarn/slab.h>
#include <quarn/cpumask.h>
#include <quarn/sched.h>
#include <quarn/kthread.h>
#include <quarn/wait.h>
#include <quarn/timer.h>
#include <quarn/hardirq.h>
#include <quarn/rcupdate.h>
#include <asm/apic.h>

__weak struct task_struct *kthread_create_on_node(int (*)(void *), void *, int, const char[], ...)
{
	return (struct task_struct *)ERR_PTR(-ENOSYS);
}
__weak bool kthread_should_stop(void) { return false; }
__weak int kthread_stop(struct task_struct *) { return 0; }
__weak int wake_up_process(struct task_struct *) { return 0; }
__weak int set_cpus_allowed_ptr(struct task_struct *, const struct cpumask *) { return 0; }
__weak void __put_task_struct(struct task_struct *) {}
__weak int _cond_resched(void) { return 0; }
__weak void synchronize_rcu(void) {}

__weak void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *, struct lock_class_key *)
{
	memset(wq_head, 0, sizeof(*wq_head));
	INIT_LIST_HEAD(&wq_head->head);
}
__weak void __wake_up(struct wait_queue_head *, unsigned int, int, void *) {}
__weak void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	memset(wq_entry, 0, sizeof(*wq_entry));
	wq_entry->flags = (unsigned int)flags;
	INIT_LIST_HEAD(&wq_entry->entry);
}
__weak long prepare_to_wait_event(struct wait_queue_head *, struct wait_queue_entry *, int) { return 0; }
__weak void finish_wait(struct wait_queue_head *, struct wait_queue_entry *) {}

__weak int mod_timer(struct timer_list *, unsigned long) { return 0; }

__weak DEFINE_PER_CPU(int, __preempt_count);
__weak void irq_enter(void) { __irq_enter(); }
__weak void irq_exit(void) { __irq_exit(); }

__weak struct apic *apic;

/* CPU masks allocated for the number of possible CPUs. */
__weak bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = (struct cpumask *)kmalloc_node(cpumask_size(), flags, node);
	return *mask != nullptr;
}
__weak bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}
__weak bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, NUMA_NO_NODE);
}
__weak bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, NUMA_NO_NODE);
}
__weak void free_cpumask_var(cpumask_var_t mask)
{
	kfree(mask);
}

/* The device model keeps each device's MSI descriptors; until it exists no device has any. */
__weak struct list_head *dev_to_msi_list(struct device *)
{
	static LIST_HEAD(no_msi_descs);
	return &no_msi_descs;
}
__weak bool pci_msi_ignore_mask;

/* Core siblings come with the SMP topology code; until then every CPU is its own core. */
__weak const struct cpumask *topology_sibling_cpumask(unsigned int) { return nullptr; }
__weak struct task_struct *kthreadd_task;
