/*
 * The interrupt descriptor: one per interrupt number, holding the outermost irq_data, the
 * flow handler, the action list, the state words and the per-CPU occurrence counts.
 */
#pragma once
#include <quarn/kobject.h>
#include <quarn/mutex.h>
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/irq.h>

#if __has_include(<quarn/wait.h>)
#include <quarn/wait.h>
#define IRQ_DESC_HAS_WAITQUEUE 1
#endif

struct irqaction;
struct irq_affinity_notify;
struct module;
struct proc_dir_entry;

/* The sleeping locks of the interrupt core (line requests, the descriptor table, domains). */
struct irq_mutex {
	struct mutex m;
};
#define DEFINE_IRQ_MUTEX(name) struct irq_mutex name = { __MUTEX_INITIALIZER(name.m) }
static inline void irq_mutex_init(struct irq_mutex *m) { mutex_init(&m->m); }
void irq_mutex_lock(struct irq_mutex *m);
void irq_mutex_unlock(struct irq_mutex *m);
bool irq_mutex_is_locked(struct irq_mutex *m);

struct irq_desc {
	struct irq_common_data irq_common_data;
	struct irq_data irq_data;
	unsigned int *kstat_irqs;           /* per-CPU counter */
	irq_flow_handler_t handle_irq;
	struct irqaction *action;           /* guarded by lock; readers run under INPROGRESS */
	unsigned int status_use_accessors;  /* IRQ_* settings; guarded by lock */
	unsigned int core_internal_state__do_not_mess_with_it; /* IRQS_*; guarded by lock */
	unsigned int depth;                 /* nested disables; guarded by lock */
	unsigned int wake_depth;
	unsigned int tot_count;
	unsigned int irq_count;             /* spurious detection window */
	unsigned long last_unhandled;
	unsigned int irqs_unhandled;
	atomic_t threads_handled;
	int threads_handled_last;
	raw_spinlock_t lock;
	struct cpumask *percpu_enabled;
	const struct cpumask *percpu_affinity;
	const struct cpumask *affinity_hint;
	struct irq_affinity_notify *affinity_notify;
	cpumask_var_t pending_mask;
	unsigned long threads_oneshot;      /* guarded by lock */
	atomic_t threads_active;
#ifdef IRQ_DESC_HAS_WAITQUEUE
	wait_queue_head_t wait_for_threads;
#endif
	unsigned int nr_actions;
	unsigned int no_suspend_depth;
	unsigned int cond_suspend_depth;
	unsigned int force_resume_depth;
	struct proc_dir_entry *dir;
	struct irq_mutex request_mutex;
	int parent_irq;
	struct module *owner;
	const char *name;
	struct kobject kobj; /* /sys/kernel/irq/<irq>; its release frees the descriptor */
};

/* Internal state bits (core_internal_state__do_not_mess_with_it). */
enum {
	IRQS_AUTODETECT = 0x00000001,
	IRQS_SPURIOUS_DISABLED = 0x00000002,
	IRQS_POLL_INPROGRESS = 0x00000008,
	IRQS_ONESHOT = 0x00000020,
	IRQS_REPLAY = 0x00000040,
	IRQS_WAITING = 0x00000080,
	IRQS_PENDING = 0x00000200,
	IRQS_SUSPENDED = 0x00000800,
	IRQS_TIMINGS = 0x00001000,
	IRQS_NMI = 0x00002000,
};

/* The settings bits under their internal names. */
enum {
	_IRQ_DEFAULT_INIT_FLAGS = 0,
	_IRQ_PER_CPU = IRQ_PER_CPU,
	_IRQ_LEVEL = IRQ_LEVEL,
	_IRQ_NOPROBE = IRQ_NOPROBE,
	_IRQ_NOREQUEST = IRQ_NOREQUEST,
	_IRQ_NOTHREAD = IRQ_NOTHREAD,
	_IRQ_NOAUTOEN = IRQ_NOAUTOEN,
	_IRQ_MOVE_PCNTXT = IRQ_MOVE_PCNTXT,
	_IRQ_NO_BALANCING = IRQ_NO_BALANCING,
	_IRQ_NESTED_THREAD = IRQ_NESTED_THREAD,
	_IRQ_PER_CPU_DEVID = IRQ_PER_CPU_DEVID,
	_IRQ_IS_POLLED = IRQ_IS_POLLED,
	_IRQ_DISABLE_UNLAZY = IRQ_DISABLE_UNLAZY,
};

#define istate core_internal_state__do_not_mess_with_it

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data->common, struct irq_desc, irq_common_data);
}
static inline unsigned int irq_desc_get_irq(struct irq_desc *desc) { return desc->irq_data.irq; }
static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc) { return &desc->irq_data; }
static inline struct irq_chip *irq_desc_get_chip(struct irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_chip_data(struct irq_desc *desc) { return desc->irq_data.chip_data; }
static inline void *irq_desc_get_handler_data(struct irq_desc *desc)
{
	return desc->irq_common_data.handler_data;
}

static inline void generic_handle_irq_desc(struct irq_desc *desc) { desc->handle_irq(desc); }
int generic_handle_irq(unsigned int irq);

static inline bool irq_desc_has_action(struct irq_desc *desc) { return desc->action != nullptr; }
static inline bool irq_has_action(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && desc->action;
}

static inline bool irq_settings_is_per_cpu_devid(struct irq_desc *desc)
{
	return desc->status_use_accessors & _IRQ_PER_CPU_DEVID;
}
static inline bool irq_is_percpu(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & _IRQ_PER_CPU);
}
static inline bool irq_is_percpu_devid(unsigned int irq)
{
	struct irq_desc *desc = irq_to_desc(irq);
	return desc && (desc->status_use_accessors & _IRQ_PER_CPU_DEVID);
}

static inline void irq_set_lockdep_class(unsigned int, void *, void *) {}

/* Locked lookup: check bit 1 = check the per-CPU kind, bit 2 = want a per-CPU-devid line. */
enum {
	_IRQ_DESC_CHECK = (1 << 0),
	_IRQ_DESC_PERCPU = (1 << 1),
};
#define IRQ_GET_DESC_CHECK_GLOBAL (_IRQ_DESC_CHECK)
#define IRQ_GET_DESC_CHECK_PERCPU (_IRQ_DESC_CHECK | _IRQ_DESC_PERCPU)

struct irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus,
				     unsigned int check);
void __irq_put_desc_unlock(struct irq_desc *desc, unsigned long flags, bool bus);

/* Occurrence counts. */
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs(unsigned int irq);
unsigned int kstat_irqs_usr(unsigned int irq);
/* All device interrupt occurrences counted on one CPU. */
u64 kstat_cpu_irqs_sum(unsigned int cpu);
