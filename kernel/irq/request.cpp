/*
 * Requesting and releasing interrupt lines: building and validating actions, the sharing
 * rules, forced threading, per-CPU lines and NMIs.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/kthread.h>
#include <quarn/preempt.h>
#include "internals.h"

static bool try_module_get(struct module *) { return true; }
static void module_put(struct module *) {}

static void irq_release_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	if (c->irq_release_resources)
		c->irq_release_resources(&desc->irq_data);
}

static int irq_request_resources(struct irq_desc *desc)
{
	struct irq_chip *c = desc->irq_data.chip;
	return c->irq_request_resources ? c->irq_request_resources(&desc->irq_data) : 0;
}

static bool irq_supports_nmi(struct irq_desc *desc)
{
	struct irq_data *d = &desc->irq_data;
	/* Only the root chip can deliver NMIs, and never one behind a slow bus. */
	if (d->parent_data)
		return false;
	if (d->chip->irq_bus_lock || d->chip->irq_bus_sync_unlock)
		return false;
	return d->chip->flags & IRQCHIP_SUPPORTS_NMI;
}

static int irq_setup_forced_threading(struct irqaction *new_action)
{
	if (!force_irqthreads)
		return 0;
	if (new_action->flags & (IRQ_REQ_NO_THREAD | IRQ_REQ_PERCPU | IRQ_REQ_ONESHOT))
		return 0;
	if (new_action->handler == irq_default_primary_handler)
		return 0;

	new_action->flags |= IRQ_REQ_ONESHOT;
	if (new_action->handler && new_action->thread_fn) {
		struct irqaction *sec = (struct irqaction *)kzalloc(sizeof(*sec), GFP_KERNEL);
		if (!sec)
			return -ENOMEM;
		sec->handler = irq_forced_secondary_handler;
		sec->thread_fn = new_action->thread_fn;
		sec->dev_id = new_action->dev_id;
		sec->irq = new_action->irq;
		sec->name = new_action->name;
		new_action->secondary = sec;
	}
	set_bit(IRQTF_FORCED_THREAD, &new_action->thread_flags);
	new_action->thread_fn = new_action->handler;
	new_action->handler = irq_default_primary_handler;
	return 0;
}

static void stop_action_thread(struct irqaction *action)
{
	if (!action || !action->thread)
		return;
	struct task_struct *t = action->thread;
	action->thread = nullptr;
	kthread_stop(t);
	put_task_struct(t);
}

int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	int ret;
	bool shared = false;
	unsigned long flags, thread_mask = 0;

	if (!desc)
		return -EINVAL;
	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	if (!try_module_get(desc->owner))
		return -ENODEV;

	new_action->irq = irq;
	if (!(new_action->flags & IRQ_REQ_TRIGGER_MASK))
		new_action->flags |= irqd_get_trigger_type(&desc->irq_data);

	bool nested = irq_settings_has(desc, _IRQ_NESTED_THREAD);
	if (nested) {
		if (!new_action->thread_fn) {
			ret = -EINVAL;
			goto out_mput;
		}
		/* The parent's thread calls the thread function; no thread of our own. */
		new_action->handler = irq_nested_primary_handler;
	} else if (!irq_settings_has(desc, _IRQ_NOTHREAD)) {
		ret = irq_setup_forced_threading(new_action);
		if (ret)
			goto out_mput;
	}

	if (new_action->thread_fn && !nested) {
		ret = setup_irq_thread(new_action, irq, false);
		if (ret)
			goto out_mput;
		if (new_action->secondary) {
			ret = setup_irq_thread(new_action->secondary, irq, true);
			if (ret)
				goto out_thread;
		}
	}

	if (desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)
		new_action->flags &= ~IRQ_REQ_ONESHOT;

	irq_mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);

	if (!desc->action) {
		ret = irq_request_resources(desc);
		if (ret) {
			pr_err("genirq: Failed to request resources for %s (irq %d) on irqchip %s\n",
			       new_action->name, irq, desc->irq_data.chip->name);
			goto out_bus_unlock;
		}
	}

	raw_spin_lock_irqsave(&desc->lock, flags);
	{
		struct irqaction *old = desc->action, **old_ptr = &desc->action;
		if (old) {
			if (desc->istate & IRQS_NMI) {
				pr_err("genirq: Invalid attempt to share NMI for %s (irq %d) on irqchip %s.\n",
				       new_action->name, irq, desc->irq_data.chip->name);
				ret = -EINVAL;
				goto out_unlock;
			}

			unsigned int oldtype;
			if (irqd_has(desc, IRQD_DEFAULT_TRIGGER_SET)) {
				oldtype = irqd_get_trigger_type(&desc->irq_data);
			} else {
				oldtype = new_action->flags & IRQ_REQ_TRIGGER_MASK;
				irqd_set_trigger_type(&desc->irq_data, oldtype);
			}

			if (!((old->flags & new_action->flags) & IRQ_REQ_SHARED) ||
			    (oldtype != (new_action->flags & IRQ_REQ_TRIGGER_MASK)) ||
			    ((old->flags ^ new_action->flags) & IRQ_REQ_ONESHOT) ||
			    ((old->flags ^ new_action->flags) & IRQ_REQ_PERCPU)) {
				if (!(new_action->flags & IRQ_REQ_PROBE_SHARED))
					pr_err("genirq: Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
					       new_action->flags, new_action->name, old->flags, old->name);
				ret = -EBUSY;
				goto out_unlock;
			}

			do {
				thread_mask |= old->thread_mask;
				old_ptr = &old->next;
				old = *old_ptr;
			} while (old);
			shared = true;
		}

		if (new_action->flags & IRQ_REQ_ONESHOT) {
			if (thread_mask == ~0UL) {
				ret = -EBUSY;
				goto out_unlock;
			}
			new_action->thread_mask = 1UL << ffz(thread_mask);
		} else if (new_action->handler == irq_default_primary_handler &&
			   !(desc->irq_data.chip->flags & IRQCHIP_ONESHOT_SAFE)) {
			/*
			 * Without one-shot a level line would fire again as soon as the primary
			 * handler returns, before the thread could quiet the device.
			 */
			pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for irq %d\n", irq);
			ret = -EINVAL;
			goto out_unlock;
		}

		if (!shared) {
#ifdef IRQ_DESC_HAS_WAITQUEUE
			init_waitqueue_head(&desc->wait_for_threads);
#endif
			if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
				ret = __irq_set_trigger(desc, new_action->flags & IRQ_REQ_TRIGGER_MASK);
				if (ret)
					goto out_unlock;
			}
			ret = irq_activate(desc);
			if (ret)
				goto out_unlock;

			desc->istate &= ~(IRQS_AUTODETECT | IRQS_SPURIOUS_DISABLED | IRQS_ONESHOT | IRQS_WAITING);
			irqd_clr_bits(desc, IRQD_IRQ_INPROGRESS);

			if (new_action->flags & IRQ_REQ_PERCPU) {
				irqd_set_bits(desc, IRQD_PER_CPU);
				irq_settings_set(desc, _IRQ_PER_CPU);
			}
			if (new_action->flags & IRQ_REQ_ONESHOT)
				desc->istate |= IRQS_ONESHOT;
			if (new_action->flags & IRQ_REQ_NOBALANCING) {
				irq_settings_set(desc, _IRQ_NO_BALANCING);
				irqd_set_bits(desc, IRQD_NO_BALANCING);
			}

			if (!irq_settings_has(desc, _IRQ_NOAUTOEN)) {
				irq_startup(desc, true, false);
			} else {
				/* A shared line that nobody may start is a contradiction. */
				WARN_ON_ONCE(new_action->flags & IRQ_REQ_SHARED);
				desc->depth = 1;
			}
		} else if (new_action->flags & IRQ_REQ_TRIGGER_MASK) {
			unsigned int nmsk = new_action->flags & IRQ_REQ_TRIGGER_MASK;
			unsigned int omsk = irqd_get_trigger_type(&desc->irq_data);
			if (nmsk != omsk)
				pr_warn("genirq: irq %d uses trigger mode %u; requested %u\n", irq, omsk, nmsk);
		}

		*old_ptr = new_action;
	}

	irq_pm_install_action(desc, new_action);
	desc->irq_count = 0;
	desc->irqs_unhandled = 0;

	/* A new action on a line the detector switched off gets a new chance. */
	if (shared && (desc->istate & IRQS_SPURIOUS_DISABLED)) {
		desc->istate &= ~IRQS_SPURIOUS_DISABLED;
		__enable_irq(desc);
	}

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	chip_bus_sync_unlock(desc);
	irq_mutex_unlock(&desc->request_mutex);

	if (new_action->thread)
		wake_up_process(new_action->thread);
	if (new_action->secondary && new_action->secondary->thread)
		wake_up_process(new_action->secondary->thread);

	register_irq_proc(irq, desc);
	new_action->dir = nullptr;
	register_handler_proc(irq, new_action);
	return 0;

out_unlock:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	if (!desc->action)
		irq_release_resources(desc);
out_bus_unlock:
	chip_bus_sync_unlock(desc);
	irq_mutex_unlock(&desc->request_mutex);
out_thread:
	stop_action_thread(new_action);
	stop_action_thread(new_action->secondary);
out_mput:
	module_put(desc->owner);
	return ret;
}

int setup_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;
	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		return retval;
	retval = __setup_irq(irq, desc, act);
	if (retval)
		irq_chip_pm_put(&desc->irq_data);
	return retval;
}

struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id)
{
	unsigned int irq = irq_desc_get_irq(desc);
	unsigned long flags;

	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);

	irq_mutex_lock(&desc->request_mutex);
	chip_bus_lock(desc);
	raw_spin_lock_irqsave(&desc->lock, flags);

	struct irqaction *action, **action_ptr = &desc->action;
	for (;;) {
		action = *action_ptr;
		if (!action) {
			WARN(1, "Trying to free already-free IRQ %d\n", irq);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			chip_bus_sync_unlock(desc);
			irq_mutex_unlock(&desc->request_mutex);
			return nullptr;
		}
		if (action->dev_id == dev_id)
			break;
		action_ptr = &action->next;
	}

	*action_ptr = action->next;
	irq_pm_remove_action(desc, action);

	if (!desc->action) {
		irq_settings_clr(desc, _IRQ_DISABLE_UNLAZY);
		irq_shutdown(desc);
	}

	if (WARN_ON_ONCE(desc->affinity_hint))
		desc->affinity_hint = nullptr;

	raw_spin_unlock_irqrestore(&desc->lock, flags);
	/* Chip changes reach a slow bus before we wait. */
	chip_bus_sync_unlock(desc);
	unregister_handler_proc(irq, action);

	__synchronize_hardirq(desc, true);

	stop_action_thread(action);
	stop_action_thread(action->secondary);

	/* Work the removed action's thread left pending must not hold the line masked. */
	if (!action->thread && test_and_clear_bit(IRQTF_RUNTHREAD, &action->thread_flags)) {
		irq_finalize_oneshot(desc, action);
		atomic_dec(&desc->threads_active);
	}

	if (!desc->action) {
		chip_bus_lock(desc);
		raw_spin_lock_irqsave(&desc->lock, flags);
		irq_domain_deactivate_irq(&desc->irq_data);
		raw_spin_unlock_irqrestore(&desc->lock, flags);
		irq_release_resources(desc);
		chip_bus_sync_unlock(desc);
	}

	irq_mutex_unlock(&desc->request_mutex);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	kfree(action->secondary);
	action->secondary = nullptr;
	return action;
}

void remove_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && !WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		__free_irq(desc, act->dev_id);
}

const void *free_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;

	if (WARN_ON(desc->affinity_notify))
		desc->affinity_notify = nullptr;

	struct irqaction *action = __free_irq(desc, dev_id);
	if (!action)
		return nullptr;
	const char *devname = action->name;
	kfree(action);
	return devname;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long irqflags, const char *devname, void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	/* A shared line identifies each action by its cookie. */
	if ((irqflags & IRQ_REQ_SHARED) && !dev_id)
		return -EINVAL;
	if ((irqflags & IRQ_REQ_COND_SUSPEND) && !(irqflags & IRQ_REQ_SHARED))
		return -EINVAL;
	if ((irqflags & IRQ_REQ_NO_SUSPEND) && (irqflags & IRQ_REQ_COND_SUSPEND))
		return -EINVAL;

	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_has(desc, _IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return -EINVAL;

	if (!handler) {
		if (!thread_fn)
			return -EINVAL;
		handler = irq_default_primary_handler;
	}

	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->thread_fn = thread_fn;
	action->flags = (unsigned int)irqflags;
	action->name = devname;
	action->dev_id = dev_id;

	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0) {
		kfree(action);
		return retval;
	}
	retval = __setup_irq(irq, desc, action);
	if (retval) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action->secondary);
		kfree(action);
	}
	return retval;
}

int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			    const char *name, void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc)
		return -EINVAL;
	if (irq_settings_has(desc, _IRQ_NESTED_THREAD)) {
		int ret = request_threaded_irq(irq, nullptr, handler, flags, name, dev_id);
		return ret ? ret : IRQC_IS_NESTED;
	}
	int ret = request_irq(irq, handler, flags, name, dev_id);
	return ret ? ret : IRQC_IS_HARDIRQ;
}

/* --- per-CPU lines ------------------------------------------------------------------------- */

void enable_percpu_irq(unsigned int irq, unsigned int type)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;

	type &= IRQ_TYPE_SENSE_MASK;
	if (type == IRQ_TYPE_NONE)
		type = irqd_get_trigger_type(&desc->irq_data);
	if (type != IRQ_TYPE_NONE) {
		int ret = __irq_set_trigger(desc, type);
		if (ret) {
			WARN(1, "failed to set type for IRQ%d\n", irq);
			goto out;
		}
	}
	irq_percpu_enable(desc, cpu);
out:
	irq_put_desc_unlock(desc, flags);
}

void enable_percpu_nmi(unsigned int irq, unsigned int type)
{
	enable_percpu_irq(irq, type);
}

bool irq_percpu_is_enabled(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return false;
	bool is_enabled = cpumask_test_cpu((int)cpu, desc->percpu_enabled);
	irq_put_desc_unlock(desc, flags);
	return is_enabled;
}

void disable_percpu_irq(unsigned int irq)
{
	unsigned int cpu = smp_processor_id();
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	irq_percpu_disable(desc, cpu);
	irq_put_desc_unlock(desc, flags);
}

void disable_percpu_nmi(unsigned int irq)
{
	disable_percpu_irq(irq);
}

static struct irqaction *__free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	WARN(in_interrupt(), "Trying to free IRQ %d from IRQ context!\n", irq);
	if (!desc)
		return nullptr;

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	struct irqaction *action = desc->action;
	if (!action || action->percpu_dev_id != dev_id) {
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		goto bad;
	}
	if (!cpumask_empty(desc->percpu_enabled)) {
		WARN(1, "percpu IRQ %d still enabled on CPU%d!\n", irq, cpumask_first(desc->percpu_enabled));
		goto bad;
	}
	desc->action = nullptr;
	desc->istate &= ~IRQS_NMI;
	raw_spin_unlock_irqrestore(&desc->lock, flags);

	unregister_handler_proc(irq, action);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return action;
bad:
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return nullptr;
}

void remove_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (desc && irq_settings_is_per_cpu_devid(desc))
		__free_percpu_irq(irq, act->percpu_dev_id);
}

void free_percpu_irq(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	chip_bus_lock(desc);
	kfree(__free_percpu_irq(irq, dev_id));
	chip_bus_sync_unlock(desc);
}

int setup_percpu_irq(unsigned int irq, struct irqaction *act)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		return retval;
	retval = __setup_irq(irq, desc, act);
	if (retval)
		irq_chip_pm_put(&desc->irq_data);
	return retval;
}

int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
			 const char *devname, void *dev_id)
{
	if (!dev_id)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_has(desc, _IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc))
		return -EINVAL;
	if (flags && flags != IRQ_REQ_TIMER)
		return -EINVAL;

	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = (unsigned int)flags | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND;
	action->name = devname;
	action->percpu_dev_id = dev_id;

	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0) {
		kfree(action);
		return retval;
	}
	retval = __setup_irq(irq, desc, action);
	if (retval) {
		irq_chip_pm_put(&desc->irq_data);
		kfree(action);
	}
	return retval;
}

/* --- NMIs --------------------------------------------------------------------------------- */

const char *__cleanup_nmi(unsigned int irq, struct irq_desc *desc)
{
	const char *devname = nullptr;
	desc->istate &= ~IRQS_NMI;
	if (!WARN_ON(desc->action == nullptr)) {
		irq_pm_remove_action(desc, desc->action);
		devname = desc->action->name;
		unregister_handler_proc(irq, desc->action);
		kfree(desc->action);
		desc->action = nullptr;
	}
	irq_settings_clr(desc, _IRQ_DISABLE_UNLAZY);
	irq_shutdown_and_deactivate(desc);
	irq_release_resources(desc);
	irq_chip_pm_put(&desc->irq_data);
	module_put(desc->owner);
	return devname;
}

const void *free_nmi(unsigned int irq, void *dev_id)
{
	(void)dev_id;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || WARN_ON(!(desc->istate & IRQS_NMI)))
		return nullptr;
	if (WARN_ON(irq_settings_is_per_cpu_devid(desc)))
		return nullptr;
	/* NMI still enabled: disable without waiting (NMI handlers cannot be waited for). */
	if (WARN_ON(desc->depth == 0))
		disable_nmi_nosync(irq);

	unsigned long flags;
	raw_spin_lock_irqsave(&desc->lock, flags);
	if (desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	const char *devname = __cleanup_nmi(irq, desc);
	raw_spin_unlock_irqrestore(&desc->lock, flags);
	return devname;
}

void free_percpu_nmi(unsigned int irq, void *dev_id)
{
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_is_per_cpu_devid(desc))
		return;
	if (WARN_ON(!(desc->istate & IRQS_NMI)))
		return;
	kfree(__free_percpu_irq(irq, dev_id));
}

int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name, void *dev_id)
{
	if (irq == IRQ_UNCONNECTED)
		return -ENOTCONN;
	/* NMIs cannot be shared or used for polling. */
	if (irqflags & (IRQ_REQ_SHARED | IRQ_REQ_COND_SUSPEND | IRQ_REQ_IRQPOLL))
		return -EINVAL;
	if (!(irqflags & IRQ_REQ_PERCPU))
		return -EINVAL;
	if (!handler)
		return -EINVAL;

	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || !irq_settings_has(desc, _IRQ_NOAUTOEN) || irq_settings_has(desc, _IRQ_NOREQUEST) ||
	    WARN_ON(irq_settings_is_per_cpu_devid(desc)) || !irq_supports_nmi(desc))
		return -EINVAL;

	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = (unsigned int)irqflags | IRQ_REQ_NO_THREAD | IRQ_REQ_NOBALANCING;
	action->name = name;
	action->dev_id = dev_id;

	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		goto err_out;
	retval = __setup_irq(irq, desc, action);
	if (retval)
		goto err_irq_setup;

	{
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		desc->istate |= IRQS_NMI;
		if (!desc->irq_data.chip->irq_nmi_setup || desc->irq_data.chip->irq_nmi_setup(&desc->irq_data)) {
			__cleanup_nmi(irq, desc);
			raw_spin_unlock_irqrestore(&desc->lock, flags);
			return -EINVAL;
		}
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	return 0;

err_irq_setup:
	irq_chip_pm_put(&desc->irq_data);
err_out:
	kfree(action);
	return retval;
}

int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name, void *dev_id)
{
	if (!handler)
		return -EINVAL;
	struct irq_desc *desc = irq_to_desc(irq);
	if (!desc || irq_settings_has(desc, _IRQ_NOREQUEST) || !irq_settings_is_per_cpu_devid(desc) ||
	    !irq_settings_has(desc, _IRQ_NOAUTOEN) || !irq_supports_nmi(desc) || (desc->istate & IRQS_NMI))
		return -EINVAL;

	struct irqaction *action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = IRQ_REQ_PERCPU | IRQ_REQ_NOBALANCING | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD;
	action->name = name;
	action->percpu_dev_id = dev_id;

	int retval = irq_chip_pm_get(&desc->irq_data);
	if (retval < 0)
		goto err_out;
	retval = __setup_irq(irq, desc, action);
	if (retval)
		goto err_irq_setup;
	{
		unsigned long flags;
		raw_spin_lock_irqsave(&desc->lock, flags);
		desc->istate |= IRQS_NMI;
		raw_spin_unlock_irqrestore(&desc->lock, flags);
	}
	return 0;

err_irq_setup:
	irq_chip_pm_put(&desc->irq_data);
err_out:
	kfree(action);
	return retval;
}

int prepare_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return -EINVAL;
	int ret = 0;
	if (WARN(!(desc->istate & IRQS_NMI), KERN_ERR "prepare_percpu_nmi called for a non-NMI interrupt: irq %u\n",
		 irq)) {
		ret = -EINVAL;
		goto out;
	}
	ret = desc->irq_data.chip->irq_nmi_setup ? desc->irq_data.chip->irq_nmi_setup(&desc->irq_data) : -EINVAL;
	if (ret)
		pr_err("genirq: Failed to setup NMI delivery: irq %u\n", irq);
out:
	irq_put_desc_unlock(desc, flags);
	return ret;
}

void teardown_percpu_nmi(unsigned int irq)
{
	unsigned long flags;
	struct irq_desc *desc = irq_get_desc_lock(irq, &flags, IRQ_GET_DESC_CHECK_PERCPU);
	if (!desc)
		return;
	if (!WARN_ON(!(desc->istate & IRQS_NMI)) && desc->irq_data.chip->irq_nmi_teardown)
		desc->irq_data.chip->irq_nmi_teardown(&desc->irq_data);
	irq_put_desc_unlock(desc, flags);
}
