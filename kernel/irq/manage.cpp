/*
 * Line control for drivers: synchronisation, affinity, enable/disable depth, wake-up,
 * trigger programming, chip state, and the handler threads with their one-shot protocol.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/kthread.h>
#include <quarn/bottom_half.h>
#include <asm/processor.h>
#include "internals.h"

bool force_irqthreads;

static int __init setup_forced_irqthreads(char *)
{
	force_irqthreads = true;
	return 0;
}
early_param("threadirqs", setup_forced_irqthreads);

static int __init setup_no_forced_irqthreads(char *)
{
	force_irqthreads = false;
	return 0;
}
early_param("nothreadirqs", setup_no_forced_irqthreads);

/* --- waiting for handlers ---------------------------------------------------------------- */

void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip)
{
	bool inprogress;
	do {
		while (irqd_irq_inprogress(&desc->irq_data))
			cpu_relax();

		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		inprogress = irqd_irq_inprogress(&desc->irq_data);
		if (!inprogress && sync_chip) {
			/* The chip may still have it in flight (e.g. a level line not yet EOId). */
			bool active;
			if (!__irq_get_irqchip_state(&desc->irq_data, IRQCHIP_STATE_ACTIVE, &active))
				inprogress = active;
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	} while (inprogress);
}

bool synchronize_hardirq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc) {
		__synchronize_hardirq(desc, false);
		return !atomic_read(&desc->threads_active);
	}
	return true;
}

void synchronize_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return;
	__synchronize_hardirq(desc, true);
#ifdef IRQ_DESC_HAS_WAITQUEUE
	wait_event(desc->wait_for_threads, !atomic_read(&desc->threads_active));
#else
	while (atomic_read(&desc->threads_active))
		cpu_relax();
#endif
}

/* --- affinity ---------------------------------------------------------------------------- */

static bool __irq_can_set_affinity(struct irq_desc *desc)
{
	if (!desc || !irqd_can_balance(&desc->irq_data) || !desc->irq_data.chip ||
	    !desc->irq_data.chip->irq_set_affinity)
		return false;
	return true;
}

int irq_can_set_affinity(unsigned int irq)
{
	return __irq_can_set_affinity(irq_to_desc(irq));
}

int irq_can_set_affinity_usr(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return __irq_can_set_affinity(desc) && !irqd_affinity_is_managed(&desc->irq_data);
}

void irq_set_thread_affinity(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next)
		if (action->thread)
			set_bit(IRQTF_AFFINITY, &action->thread_flags);
}

int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_data_to_desc(data);
	struct irq_chip *chip = data->chip;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	int ret = chip->irq_set_affinity(data, mask, force);
	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		cpumask_copy(desc->irq_common_data.affinity, mask);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		if (cpumask_empty(desc->irq_common_data.effective_affinity))
			pr_warn_once("genirq: irq_chip %s did not update eff. affinity mask of irq %u\n",
				     chip->name, data->irq);
		irq_set_thread_affinity(desc);
		ret = 0;
		break;
	default:
		break;
	}
	return ret;
}

/* Notifications wait here until they can be delivered outside the descriptor lock. */
static void irq_affinity_notify_queue(struct irq_desc *desc)
{
	struct irq_affinity_notify *notify = desc->affinity_notify;
	if (!notify || notify->queued)
		return;
	kref_get(&notify->kref);
	notify->queued = true;
}

/* Delivers a queued notification; called without the descriptor lock. */
static void irq_affinity_notify_deliver(struct irq_desc *desc)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irq_affinity_notify *notify = desc->affinity_notify;
	if (!notify || !notify->queued) {
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		return;
	}
	notify->queued = false;
	cpumask_var_t mask;
	bool have_mask = alloc_cpumask_var(&mask, GFP_ATOMIC);
	if (have_mask) {
		if (irqd_is_setaffinity_pending(&desc->irq_data))
			cpumask_copy(mask, desc->pending_mask);
		else
			cpumask_copy(mask, desc->irq_common_data.affinity);
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (have_mask) {
		notify->notify(notify, mask);
		free_cpumask_var(mask);
	}
	kref_put(&notify->kref, notify->release);
}

int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force)
{
	lockdep_assert_held(&irq_data_to_desc(data)->lock);
	struct irq_chip *chip = data->chip;
	struct irq_desc *desc = irq_data_to_desc(data);
	int ret = 0;

	if (!chip || !chip->irq_set_affinity)
		return -EINVAL;

	/* A chip that routes only at activation takes the mask then. */
	if (!irqd_is_activated(data) && irqd_affinity_on_activate(data)) {
		cpumask_copy(desc->irq_common_data.affinity, mask);
		cpumask_copy(desc->irq_common_data.effective_affinity, mask);
		irqd_set(data, IRQD_AFFINITY_SET);
		return 0;
	}

	bool defer = true;
	if (irqd_can_move_in_process_context(data) && !irqd_is_setaffinity_pending(data)) {
		ret = irq_do_set_affinity(data, mask, force);
		if (ret == -EBUSY && !force)
			ret = 0;
		else
			defer = false;
	}
	if (defer) {
		irqd_set(data, IRQD_SETAFFINITY_PENDING);
		cpumask_copy(desc->pending_mask, mask);
	}
	irq_affinity_notify_queue(desc);
	irqd_set(data, IRQD_AFFINITY_SET);
	return ret;
}

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	int ret = irq_set_affinity_locked(&desc->irq_data, mask, force);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	irq_affinity_notify_deliver(desc);
	return ret;
}

int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	desc->affinity_hint = m;
	irq_put_desc_unlock(desc, flags);
	if (m)
		(void)__irq_set_affinity(irq, m, false);
	return 0;
}

int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || (desc->istate & IRQS_NMI))
		return -EINVAL;

	if (notify) {
		notify->irq = irq;
		kref_init(&notify->kref);
		notify->queued = false;
	}

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irq_affinity_notify *old = desc->affinity_notify;
	desc->affinity_notify = notify;
	bool old_queued = old && old->queued;
	if (old)
		old->queued = false;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	if (old) {
		if (old_queued)
			kref_put(&old->kref, old->release);
		kref_put(&old->kref, old->release);
	}
	return 0;
}

int irq_setup_affinity(struct irq_desc *desc)
{
	static DEFINE_RAW_SPINLOCK(mask_lock);
	static struct cpumask mask;
	const struct cpumask *set = irq_default_affinity;
	int node = (int)desc->irq_common_data.node;

	if (!__irq_can_set_affinity(desc))
		return 0;

	raw_spin_lock(&mask_lock);
	if (irqd_affinity_is_managed(&desc->irq_data) || irqd_has(desc, IRQD_AFFINITY_SET)) {
		if (cpumask_intersects(desc->irq_common_data.affinity, cpu_online_mask))
			set = desc->irq_common_data.affinity;
		else
			irqd_clr_bits(desc, IRQD_AFFINITY_SET);
	}

	cpumask_and(&mask, cpu_online_mask, set);
	if (cpumask_empty(&mask))
		cpumask_copy(&mask, cpu_online_mask);

	if (node != NUMA_NO_NODE && (unsigned int)node != ~0u) {
		const struct cpumask *nodemask = cpumask_of_node(node);
		if (nodemask && cpumask_intersects(&mask, nodemask))
			cpumask_and(&mask, &mask, nodemask);
	}
	int ret = irq_do_set_affinity(&desc->irq_data, &mask, false);
	raw_spin_unlock(&mask_lock);
	return ret;
}

int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int ret = -ENOSYS;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		if (data->chip && data->chip->irq_set_vcpu_affinity) {
			ret = data->chip->irq_set_vcpu_affinity(data, vcpu_info);
			break;
		}
	}
	irq_put_desc_unlock(desc, flags);
	return ret;
}

/* --- disable / enable depth --------------------------------------------------------------- */

void __disable_irq(struct irq_desc *desc)
{
	if (!desc->depth++)
		irq_disable(desc);
}

static int __disable_irq_nosync(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return -EINVAL;
	__disable_irq(desc);
	irq_put_desc_busunlock(desc, flags);
	return 0;
}

void disable_irq_nosync(unsigned int irq)
{
	(void)__disable_irq_nosync(irq);
}

void disable_irq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		synchronize_irq(irq);
}

bool disable_hardirq(unsigned int irq)
{
	if (!__disable_irq_nosync(irq))
		return synchronize_hardirq(irq);
	return false;
}

void disable_nmi_nosync(unsigned int irq)
{
	disable_irq_nosync(irq);
}

void __enable_irq(struct irq_desc *desc)
{
	switch (desc->depth) {
	case 0:
 err_out:
		WARN(1, KERN_WARNING "Unbalanced enable for IRQ %d\n", irq_desc_get_irq(desc));
		break;
	case 1:
		if (desc->istate & IRQS_SUSPENDED)
			goto err_out;
		/* No autoprobing any more; start rather than enable covers never-started lines. */
		irq_settings_set(desc, _IRQ_NOPROBE);
		irq_startup(desc, true, true);
		break;
	default:
		desc->depth--;
	}
}

void enable_irq(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	if (!desc)
		return;
	if (WARN(!desc->irq_data.chip, KERN_ERR "enable_irq before setup/request_irq: irq %u\n", irq))
		goto out;
	__enable_irq(desc);
out:
	irq_put_desc_busunlock(desc, flags);
}

void enable_nmi(unsigned int irq)
{
	enable_irq(irq);
}

/* --- wake-up ------------------------------------------------------------------------------ */

static int set_irq_wake_real(struct irq_desc *desc, unsigned int on)
{
	struct irq_chip *chip = desc->irq_data.chip;
	if (chip->flags & IRQCHIP_SKIP_SET_WAKE)
		return 0;
	if (chip->irq_set_wake)
		return chip->irq_set_wake(&desc->irq_data, on);
	return -ENXIO;
}

int irq_set_irq_wake(unsigned int irq, unsigned int on)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, IRQ_GET_DESC_CHECK_GLOBAL);
	int ret = 0;
	if (!desc)
		return -EINVAL;

	if (desc->istate & IRQS_NMI) {
		ret = -EINVAL;
		goto out_unlock;
	}
	if (on) {
		if (desc->wake_depth++ == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 0;
			else
				irqd_set_bits(desc, IRQD_WAKEUP_STATE);
		}
	} else {
		if (desc->wake_depth == 0) {
			WARN(1, "Unbalanced IRQ %d wake disable\n", irq);
		} else if (--desc->wake_depth == 0) {
			ret = set_irq_wake_real(desc, on);
			if (ret)
				desc->wake_depth = 1;
			else
				irqd_clr_bits(desc, IRQD_WAKEUP_STATE);
		}
	}
out_unlock:
	irq_put_desc_busunlock(desc, flags);
	return ret;
}

/* --- request checks and trigger programming ----------------------------------------------- */

int can_request_irq(unsigned int irq, unsigned long irqflags)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, 0);
	int canrequest = 0;
	if (!desc)
		return 0;
	if (!irq_settings_has(desc, _IRQ_NOREQUEST)) {
		if (!desc->action || (irqflags & desc->action->flags & IRQ_REQ_SHARED))
			canrequest = 1;
	}
	irq_put_desc_unlock(desc, flags);
	return canrequest;
}

int __irq_set_trigger(struct irq_desc *desc, unsigned long flags)
{
	struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;

	if (!chip || !chip->irq_set_type) {
		pr_debug("genirq: No set_type function for IRQ %d (%s)\n", irq_desc_get_irq(desc),
			 chip && chip->name ? chip->name : "unknown");
		return 0;
	}

	if (chip->flags & IRQCHIP_SET_TYPE_MASKED) {
		if (!irqd_irq_masked(&desc->irq_data))
			mask_irq(desc);
		if (!irqd_irq_disabled(&desc->irq_data))
			unmask = true;
	}

	flags &= IRQ_TYPE_SENSE_MASK;
	int ret = chip->irq_set_type(&desc->irq_data, (unsigned int)flags);

	switch (ret) {
	case IRQ_SET_MASK_OK:
	case IRQ_SET_MASK_OK_DONE:
		irqd_clr_bits(desc, IRQD_TRIGGER_MASK);
		irqd_set_bits(desc, (unsigned int)flags);
		[[fallthrough]];
	case IRQ_SET_MASK_OK_NOCOPY:
		flags = irqd_get_trigger_type(&desc->irq_data);
		irq_settings_set_trigger_mask(desc, (u32)flags);
		irqd_clr_bits(desc, IRQD_LEVEL);
		irq_settings_clr(desc, _IRQ_LEVEL);
		if (flags & IRQ_TYPE_LEVEL_MASK) {
			irq_settings_set(desc, _IRQ_LEVEL);
			irqd_set_bits(desc, IRQD_LEVEL);
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", flags,
		       irq_desc_get_irq(desc), chip->irq_set_type);
	}
	if (unmask)
		unmask_irq(desc);
	return ret;
}

/* --- chip state ------------------------------------------------------------------------------ */

int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state)
{
	for (; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_get_irqchip_state)
			return chip->irq_get_irqchip_state(data, which, state);
	}
	return -EINVAL;
}

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int err = __irq_get_irqchip_state(&desc->irq_data, which, state);
	irq_put_desc_busunlock(desc, flags);
	return err;
}

int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_buslock(irq, &flags, 0);
	if (!desc)
		return -EINVAL;
	int err = -EINVAL;
	for (struct irq_data *data = &desc->irq_data; data; data = data->parent_data) {
		struct irq_chip *chip = data->chip;
		if (chip && chip->irq_set_irqchip_state) {
			err = chip->irq_set_irqchip_state(data, which, val);
			break;
		}
	}
	irq_put_desc_busunlock(desc, flags);
	return err;
}

/* --- handler threads ------------------------------------------------------------------------ */

irqreturn_t irq_default_primary_handler(int, void *)
{
	return IRQ_WAKE_THREAD;
}

irqreturn_t irq_nested_primary_handler(int irq, void *)
{
	WARN(1, "Primary handler called for nested irq %d\n", irq);
	return IRQ_NONE;
}

irqreturn_t irq_forced_secondary_handler(int irq, void *)
{
	WARN(1, "Secondary action handler called for irq %d\n", irq);
	return IRQ_NONE;
}

void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action)
{
	if (!(desc->istate & IRQS_ONESHOT) || action->handler == irq_forced_secondary_handler)
		return;
again:
	chip_bus_lock(desc);
	raw_spin_lock_irq(&desc->lock);

	/* A primary handler still runs elsewhere and may set our bit again: wait for it. */
	if (unlikely(irqd_irq_inprogress(&desc->irq_data))) {
		raw_spin_unlock_irq(&desc->lock);
		chip_bus_sync_unlock(desc);
		cpu_relax();
		goto again;
	}

	/* Fired again meanwhile: keep the line masked until the next pass. */
	if (test_bit(IRQTF_RUNTHREAD, &action->thread_flags))
		goto out_unlock;

	desc->threads_oneshot &= ~action->thread_mask;
	if (!desc->threads_oneshot && !irqd_irq_disabled(&desc->irq_data) && irqd_irq_masked(&desc->irq_data))
		unmask_threaded_irq(desc);

out_unlock:
	raw_spin_unlock_irq(&desc->lock);
	chip_bus_sync_unlock(desc);
}

static irqreturn_t irq_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
	if (ret == IRQ_HANDLED)
		atomic_inc(&desc->threads_handled);
	irq_finalize_oneshot(desc, action);
	return ret;
}

static irqreturn_t irq_forced_thread_fn(struct irq_desc *desc, struct irqaction *action)
{
	local_bh_disable();
	local_irq_disable();
	irqreturn_t ret = irq_thread_fn(desc, action);
	local_irq_enable();
	local_bh_enable();
	return ret;
}

static void wake_threads_waitq(struct irq_desc *desc)
{
	if (atomic_dec_and_test(&desc->threads_active)) {
#ifdef IRQ_DESC_HAS_WAITQUEUE
		wake_up(&desc->wait_for_threads);
#endif
	}
}

static void irq_wake_secondary(struct irq_desc *desc, struct irqaction *action)
{
	struct irqaction *secondary = action->secondary;
	if (WARN_ON_ONCE(!secondary))
		return;
	raw_spin_lock_irq(&desc->lock);
	__irq_wake_thread(desc, secondary);
	raw_spin_unlock_irq(&desc->lock);
}

static void irq_thread_check_affinity(struct irq_desc *desc, struct irqaction *action)
{
	if (!test_and_clear_bit(IRQTF_AFFINITY, &action->thread_flags))
		return;
	cpumask_var_t mask;
	if (!alloc_cpumask_var(&mask, GFP_KERNEL)) {
		set_bit(IRQTF_AFFINITY, &action->thread_flags);
		return;
	}
	bool valid = true;
	raw_spin_lock_irq(&desc->lock);
	if (desc->irq_common_data.affinity)
		cpumask_copy(mask, desc->irq_common_data.effective_affinity);
	else
		valid = false;
	raw_spin_unlock_irq(&desc->lock);
	if (valid && !cpumask_empty(mask))
		set_cpus_allowed_ptr(current, mask);
	free_cpumask_var(mask);
}

/* One pass of a thread over its pending work. */
static void irq_thread_pass(struct irq_desc *desc, struct irqaction *action)
{
	irqreturn_t (*fn)(struct irq_desc *, struct irqaction *) = irq_thread_fn;
	if (force_irqthreads && test_bit(IRQTF_FORCED_THREAD, &action->thread_flags))
		fn = irq_forced_thread_fn;
	irqreturn_t ret = fn(desc, action);
	if (ret == IRQ_WAKE_THREAD)
		irq_wake_secondary(desc, action);
	wake_threads_waitq(desc);
}

static int irq_wait_for_interrupt(struct irqaction *action)
{
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (kthread_should_stop()) {
			/* Asked to stop with work pending: run it once more before leaving. */
			if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
				__set_current_state(TASK_RUNNING);
				return 0;
			}
			__set_current_state(TASK_RUNNING);
			return -1;
		}
		if (test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
		schedule();
	}
}

static int irq_thread(void *data)
{
	struct irqaction *action = (struct irqaction *)data;
	struct irq_desc *desc = irq_to_desc(action->irq);

	irq_thread_check_affinity(desc, action);
	while (!irq_wait_for_interrupt(action)) {
		irq_thread_check_affinity(desc, action);
		irq_thread_pass(desc, action);
		if (kthread_should_stop() && !test_bit(IRQTF_RUNTHREAD, &action->thread_flags))
			break;
	}
	return 0;
}

/*
 * An action set up before kthreadd runs has no thread: its thread function runs right after
 * the flow handler that woke it returns (still in interrupt context, locks released).
 */
static DEFINE_PER_CPU(bool, irq_inline_threads_pending);

void irq_thread_run_inline(struct irq_desc *desc)
{
	for (struct irqaction *action = desc->action; action; action = action->next) {
		struct irqaction *acts[2] = { action, action->secondary };
		for (struct irqaction *a : acts) {
			if (a && !a->thread && a->thread_fn &&
			    test_and_clear_bit(IRQTF_RUNTHREAD, &a->thread_flags))
				irq_thread_pass(desc, a);
		}
	}
}

void irq_run_inline_threads(void)
{
	if (!this_cpu_read(irq_inline_threads_pending))
		return;
	this_cpu_write(irq_inline_threads_pending, false);
	for (unsigned int irq = irq_get_next_irq(0); irq < (unsigned int)nr_irqs; irq = irq_get_next_irq(irq + 1)) {
		struct irq_desc *desc = irq_to_desc(irq);
		if (desc && desc->action && atomic_read(&desc->threads_active))
			irq_thread_run_inline(desc);
	}
}

/* Called by __irq_wake_thread's callers for actions that have no thread of their own. */
void irq_note_inline_thread(void)
{
	this_cpu_write(irq_inline_threads_pending, true);
}

int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary)
{
	struct task_struct *t;

	/* Threads are forked by kthreadd: before it runs, the thread function runs inline. */
	if (!READ_ONCE(kthreadd_task))
		return 0;
	if (!secondary)
		t = kthread_create(irq_thread, new_action, "irq/%d-%s", irq, new_action->name);
	else
		t = kthread_create(irq_thread, new_action, "irq/%d-s-%s", irq, new_action->name);

	if (IS_ERR(t)) {
		/* No kernel threads yet: the thread function runs inline after the flow handler. */
		if (PTR_ERR(t) == -ENOSYS)
			return 0;
		return (int)PTR_ERR(t);
	}
	new_action->thread = get_task_struct(t);
	set_bit(IRQTF_AFFINITY, &new_action->thread_flags);
	return 0;
}

void irq_wake_thread(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return;
	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		if (action->dev_id == dev_id) {
			if (action->thread_fn)
				__irq_wake_thread(desc, action);
			break;
		}
	}
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	irq_run_inline_threads();
}
