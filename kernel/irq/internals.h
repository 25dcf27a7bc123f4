/* Helpers shared by the files of the interrupt core; not for drivers. */
#pragma once
#include <quarn/kernel.h>
#include <quarn/irq.h>
#include <quarn/irqdesc.h>
#include <quarn/interrupt.h>
#include <quarn/irqdomain.h>
#include <quarn/bitops.h>

/* Settings (status_use_accessors) accessors. */
static inline unsigned int irq_settings(const struct irq_desc *d) { return d->status_use_accessors; }
static inline bool irq_settings_has(const struct irq_desc *d, unsigned int bit)
{
	return d->status_use_accessors & bit;
}
static inline void irq_settings_set(struct irq_desc *d, unsigned int bit) { d->status_use_accessors |= bit; }
static inline void irq_settings_clr(struct irq_desc *d, unsigned int bit) { d->status_use_accessors &= ~bit; }
static inline void irq_settings_clr_and_set(struct irq_desc *d, unsigned int clr, unsigned int set)
{
	d->status_use_accessors &= ~(clr & _IRQF_MODIFY_MASK);
	d->status_use_accessors |= set & _IRQF_MODIFY_MASK;
}
static inline u32 irq_settings_get_trigger_mask(const struct irq_desc *d)
{
	return d->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set_trigger_mask(struct irq_desc *d, u32 mask)
{
	d->status_use_accessors &= ~IRQ_TYPE_SENSE_MASK;
	d->status_use_accessors |= mask & IRQ_TYPE_SENSE_MASK;
}

/* Per-line state word (IRQD_*) on the descriptor. */
static inline unsigned int irqd_state(const struct irq_desc *d) { return d->irq_common_data.state_use_accessors; }
static inline bool irqd_has(const struct irq_desc *d, unsigned int bit) { return irqd_state(d) & bit; }
static inline void irqd_set_bits(struct irq_desc *d, unsigned int bit) { d->irq_common_data.state_use_accessors |= bit; }
static inline void irqd_clr_bits(struct irq_desc *d, unsigned int bit) { d->irq_common_data.state_use_accessors &= ~bit; }

/* Locked lookups. */
static inline struct irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, true);
}
static inline struct irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, false);
}

static inline void chip_bus_lock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}
static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
	if (desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

/* The kstat increments of the flow handlers. */
void __kstat_incr_irqs_this_cpu(struct irq_desc *desc);
static inline void kstat_incr_irqs_this_cpu(struct irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
	desc->tot_count++;
}

/* Descriptor table. */
extern struct irq_mutex sparse_irq_lock;
void irq_mark_irq(unsigned int irq);

/* Flow and action layer. */
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(struct irq_desc *desc, unsigned int *flags);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);
void check_irq_resend(struct irq_desc *desc);
bool irq_may_run(struct irq_desc *desc);
void __irq_do_set_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained, const char *name);
int __irq_startup(struct irq_desc *desc);
void __irq_disable(struct irq_desc *desc, bool mask);
void mask_ack_irq(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
extern struct irqaction chained_action;

/* Request path and line control. */
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action);
struct irqaction *__free_irq(struct irq_desc *desc, void *dev_id);
void __disable_irq(struct irq_desc *desc);
void __enable_irq(struct irq_desc *desc);
void __synchronize_hardirq(struct irq_desc *desc, bool sync_chip);
int __irq_set_trigger(struct irq_desc *desc, unsigned long flags);
int __irq_get_irqchip_state(struct irq_data *data, enum irqchip_irq_state which, bool *state);
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id);
int setup_irq_thread(struct irqaction *new_action, unsigned int irq, bool secondary);
void irq_finalize_oneshot(struct irq_desc *desc, struct irqaction *action);
void irq_thread_run_inline(struct irq_desc *desc);
void irq_note_inline_thread(void);
const char *__cleanup_nmi(unsigned int irq, struct irq_desc *desc);

/* Spurious detection. */
void note_interrupt(struct irq_desc *desc, irqreturn_t action_ret);
void __report_bad_irq(struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);

/* Suspend accounting. */
void irq_pm_install_action(struct irq_desc *desc, struct irqaction *action);
void irq_pm_remove_action(struct irq_desc *desc, struct irqaction *action);
bool irq_pm_check_wakeup(struct irq_desc *desc);

/* /proc glue (provided by the proc files once they exist). */
void register_irq_proc(unsigned int irq, struct irq_desc *desc);
void unregister_irq_proc(unsigned int irq, struct irq_desc *desc);
void register_handler_proc(unsigned int irq, struct irqaction *action);
void unregister_handler_proc(unsigned int irq, struct irqaction *action);
void irq_sysfs_add(int irq, struct irq_desc *desc);
/* Descriptor objects: initialised at allocation, their release frees the descriptor. */
void irq_desc_kobj_init(struct irq_desc *desc);
void irq_sysfs_del(struct irq_desc *desc);
void irq_desc_free_parts(struct irq_desc *desc);

/* The descriptor's bad-interrupt report, shared by handle_bad_irq and ack_bad. */
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

/* Nesting level of a line's primary handlers, for the domain free path. */
static inline bool irq_desc_is_chained(struct irq_desc *desc)
{
	return desc->action && desc->action == &chained_action;
}
