/*
 * The driver side of interrupts: actions, request flags, requesting and releasing lines,
 * enable/disable with nesting, synchronisation, affinity and wake-up control.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/atomic.h>
#include <quarn/bitops.h>
#include <quarn/cpumask.h>
#include <quarn/kref.h>
#include <quarn/irqreturn.h>
#include <quarn/irqhandler.h>
#include <quarn/irqnr.h>
#include <quarn/irq.h>
#include <quarn/hardirq.h>
#if __has_include(<quarn/softirq.h>)
#include <quarn/softirq.h>
#endif

struct task_struct;
struct device;
struct proc_dir_entry;
struct irq_desc;

/* Request flags of an action; the low four bits are a trigger type. */
#define IRQ_REQ_TRIGGER_NONE     0x00000000u
#define IRQ_REQ_TRIGGER_RISING   0x00000001u
#define IRQ_REQ_TRIGGER_FALLING  0x00000002u
#define IRQ_REQ_TRIGGER_HIGH     0x00000004u
#define IRQ_REQ_TRIGGER_LOW      0x00000008u
#define IRQ_REQ_TRIGGER_MASK     0x0000000fu
#define IRQ_REQ_SHARED           0x00000080u
#define IRQ_REQ_PROBE_SHARED     0x00000100u
#define IRQ_REQ_TIMER_BIT        0x00000200u
#define IRQ_REQ_PERCPU           0x00000400u
#define IRQ_REQ_NOBALANCING      0x00000800u
#define IRQ_REQ_NO_BALANCING     IRQ_REQ_NOBALANCING
#define IRQ_REQ_IRQPOLL          0x00001000u
#define IRQ_REQ_ONESHOT          0x00002000u
#define IRQ_REQ_NO_SUSPEND       0x00004000u
#define IRQ_REQ_FORCE_RESUME     0x00008000u
#define IRQ_REQ_NO_THREAD        0x00010000u
#define IRQ_REQ_EARLY_RESUME     0x00020000u
#define IRQ_REQ_COND_SUSPEND     0x00040000u
#define IRQ_REQ_TIMER            (IRQ_REQ_TIMER_BIT | IRQ_REQ_NO_SUSPEND | IRQ_REQ_NO_THREAD)

/* The customary short names of the same flags. */
#define IRQF_TRIGGER_NONE    IRQ_REQ_TRIGGER_NONE
#define IRQF_TRIGGER_RISING  IRQ_REQ_TRIGGER_RISING
#define IRQF_TRIGGER_FALLING IRQ_REQ_TRIGGER_FALLING
#define IRQF_TRIGGER_HIGH    IRQ_REQ_TRIGGER_HIGH
#define IRQF_TRIGGER_LOW     IRQ_REQ_TRIGGER_LOW
#define IRQF_TRIGGER_MASK    IRQ_REQ_TRIGGER_MASK
#define IRQF_SHARED          IRQ_REQ_SHARED
#define IRQF_PROBE_SHARED    IRQ_REQ_PROBE_SHARED
#define __IRQF_TIMER         IRQ_REQ_TIMER_BIT
#define IRQF_PERCPU          IRQ_REQ_PERCPU
#define IRQF_NOBALANCING     IRQ_REQ_NOBALANCING
#define IRQF_IRQPOLL         IRQ_REQ_IRQPOLL
#define IRQF_ONESHOT         IRQ_REQ_ONESHOT
#define IRQF_NO_SUSPEND      IRQ_REQ_NO_SUSPEND
#define IRQF_FORCE_RESUME    IRQ_REQ_FORCE_RESUME
#define IRQF_NO_THREAD       IRQ_REQ_NO_THREAD
#define IRQF_EARLY_RESUME    IRQ_REQ_EARLY_RESUME
#define IRQF_COND_SUSPEND    IRQ_REQ_COND_SUSPEND
#define IRQF_TIMER           IRQ_REQ_TIMER

/* A line that exists on the board but is not wired. */
#define IRQ_UNCONNECTED 0x80000000u

/* Results of request_any_context_irq. */
enum {
	IRQC_IS_HARDIRQ = 0,
	IRQC_IS_NESTED,
};

/* thread_flags bits of an action (atomic bit operations). */
enum {
	IRQTF_RUNTHREAD = 0,
	IRQTF_WARNED = 1,
	IRQTF_AFFINITY = 2,
	IRQTF_FORCED_THREAD = 3,
};

struct irqaction {
	irq_handler_t handler;
	void *dev_id;
	void *percpu_dev_id;
	struct irqaction *next;
	irq_handler_t thread_fn;
	struct task_struct *thread;
	struct irqaction *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_flags;
	unsigned long thread_mask;
	const char *name;
	struct proc_dir_entry *dir;
};

irqreturn_t no_action(int cpl, void *dev_id);

[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				       unsigned long flags, const char *name, void *dev);
[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					    const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					  const char *name, void *dev_id);
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				       const char *devname, void *percpu_dev_id);
[[nodiscard]] static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler,
						   const char *devname, void *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
[[nodiscard]] int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long flags,
			      const char *name, void *dev);
[[nodiscard]] int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *devname,
				     void *dev);
const void *free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *percpu_dev_id);
const void *free_nmi(unsigned int irq, void *dev_id);
void free_percpu_nmi(unsigned int irq, void *percpu_dev_id);

int setup_irq(unsigned int irq, struct irqaction *act);
void remove_irq(unsigned int irq, struct irqaction *act);
int setup_percpu_irq(unsigned int irq, struct irqaction *act);
void remove_percpu_irq(unsigned int irq, struct irqaction *act);

int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);

void disable_irq_nosync(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void disable_irq(unsigned int irq);
void disable_percpu_irq(unsigned int irq);
void enable_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
bool irq_percpu_is_enabled(unsigned int irq);
void irq_wake_thread(unsigned int irq, void *dev_id);
void disable_nmi_nosync(unsigned int irq);
void disable_percpu_nmi(unsigned int irq);
void enable_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);

void suspend_device_irqs(void);
void resume_device_irqs(void);
void rearm_wake_irq(unsigned int irq);

void synchronize_irq(unsigned int irq);
bool synchronize_hardirq(unsigned int irq);

int can_request_irq(unsigned int irq, unsigned long irqflags);

int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

int irq_get_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool *state);
int irq_set_irqchip_state(unsigned int irq, enum irqchip_irq_state which, bool val);

/* Affinity. */
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	void (*notify)(struct irq_affinity_notify *notify, const struct cpumask *mask);
	void (*release)(struct kref *ref);
	bool queued; /* a notification is waiting to be delivered */
	struct irq_affinity_notify *next_queued;
};

#define IRQ_AFFINITY_MAX_SETS 4

struct irq_affinity {
	unsigned int pre_vectors;
	unsigned int post_vectors;
	unsigned int nr_sets;
	unsigned int set_size[IRQ_AFFINITY_MAX_SETS];
	void (*calc_sets)(struct irq_affinity *affd, unsigned int nvecs);
	void *priv;
};

struct irq_affinity_desc {
	struct cpumask mask;
	unsigned int is_managed : 1;
};

extern cpumask_var_t irq_default_affinity;

int __irq_set_affinity(unsigned int irq, const struct cpumask *mask, bool force);
static inline int irq_set_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, false);
}
static inline int irq_force_affinity(unsigned int irq, const struct cpumask *cpumask)
{
	return __irq_set_affinity(irq, cpumask, true);
}
int irq_can_set_affinity(unsigned int irq);
int irq_can_set_affinity_usr(unsigned int irq);
int irq_set_affinity_hint(unsigned int irq, const struct cpumask *m);
int irq_set_affinity_notifier(unsigned int irq, struct irq_affinity_notify *notify);
void irq_set_thread_affinity(struct irq_desc *desc);

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvec, struct irq_affinity *affd);
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec,
				       const struct irq_affinity *affd);

/* Autoprobing. */
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);
