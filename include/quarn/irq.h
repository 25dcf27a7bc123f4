/*
 * Interrupt lines as the controllers see them: the per-level irq_data, the shared per-line
 * data, the irq_chip operations record, the state/settings bits, flow handlers and the
 * helpers that install them, and the generic register-based chips.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/spinlock.h>
#include <quarn/cpumask.h>
#include <quarn/irqhandler.h>
#include <quarn/irqreturn.h>
#include <quarn/irqnr.h>
#include <quarn/list.h>
#include <asm/irq.h>

struct seq_file;
struct module;
struct msi_msg;
struct msi_desc;
struct irq_domain;
struct irq_affinity_desc;
struct device;

typedef unsigned long irq_hw_number_t;

/* Trigger types: the low four state bits of a line. */
enum {
	IRQ_TYPE_NONE = 0x00000000,
	IRQ_TYPE_EDGE_RISING = 0x00000001,
	IRQ_TYPE_EDGE_FALLING = 0x00000002,
	IRQ_TYPE_EDGE_BOTH = (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_EDGE_RISING),
	IRQ_TYPE_LEVEL_HIGH = 0x00000004,
	IRQ_TYPE_LEVEL_LOW = 0x00000008,
	IRQ_TYPE_LEVEL_MASK = (IRQ_TYPE_LEVEL_LOW | IRQ_TYPE_LEVEL_HIGH),
	IRQ_TYPE_SENSE_MASK = 0x0000000f,
	IRQ_TYPE_DEFAULT = IRQ_TYPE_SENSE_MASK,
	IRQ_TYPE_PROBE = 0x00000010,

	/* Settings (status_use_accessors of irq_desc); the _IRQ_* internal names are equal. */
	IRQ_LEVEL = (1 << 8),
	IRQ_PER_CPU = (1 << 9),
	IRQ_NOPROBE = (1 << 10),
	IRQ_NOREQUEST = (1 << 11),
	IRQ_NOAUTOEN = (1 << 12),
	IRQ_NO_BALANCING = (1 << 13),
	IRQ_MOVE_PCNTXT = (1 << 14),
	IRQ_NESTED_THREAD = (1 << 15),
	IRQ_NOTHREAD = (1 << 16),
	IRQ_PER_CPU_DEVID = (1 << 17),
	IRQ_IS_POLLED = (1 << 18),
	IRQ_DISABLE_UNLAZY = (1 << 19),
};

#define IRQF_MODIFY_MASK                                                                        \
	(IRQ_TYPE_SENSE_MASK | IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOAUTOEN | IRQ_MOVE_PCNTXT |  \
	 IRQ_LEVEL | IRQ_NO_BALANCING | IRQ_PER_CPU | IRQ_NESTED_THREAD | IRQ_NOTHREAD |       \
	 IRQ_PER_CPU_DEVID | IRQ_IS_POLLED | IRQ_DISABLE_UNLAZY)
#define _IRQF_MODIFY_MASK 0x000FFF0Fu
static_assert(IRQF_MODIFY_MASK == _IRQF_MODIFY_MASK, "modifiable settings");

#define IRQ_NO_BALANCING_MASK (IRQ_PER_CPU | IRQ_NO_BALANCING)

/* Results of irq_set_affinity and irq_set_type. */
enum {
	IRQ_SET_MASK_OK = 0,
	IRQ_SET_MASK_OK_NOCOPY,
	IRQ_SET_MASK_OK_DONE,
};

/* Shared per-line data, embedded at the start of every descriptor. */
struct irq_common_data {
	unsigned int state_use_accessors; /* IRQD_* bits; guarded by the descriptor lock */
	unsigned int node;
	void *handler_data;
	struct msi_desc *msi_desc;
	cpumask_var_t affinity;
	cpumask_var_t effective_affinity;
};

/* One controller level of a line. */
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	struct irq_common_data *common;
	struct irq_chip *chip;
	struct irq_domain *domain;
	struct irq_data *parent_data;
	void *chip_data;
};

/* Per-line state bits (state_use_accessors); values shared with the x86 chips. */
enum {
	IRQD_TRIGGER_MASK = 0xf,
	IRQD_SETAFFINITY_PENDING = (1 << 8),
	IRQD_ACTIVATED = (1 << 9),
	IRQD_NO_BALANCING = (1 << 10),
	IRQD_PER_CPU = (1 << 11),
	IRQD_AFFINITY_SET = (1 << 12),
	IRQD_LEVEL = (1 << 13),
	IRQD_WAKEUP_STATE = (1 << 14),
	IRQD_MOVE_PCNTXT = (1 << 15),
	IRQD_IRQ_DISABLED = (1 << 16),
	IRQD_IRQ_MASKED = (1 << 17),
	IRQD_IRQ_INPROGRESS = (1 << 18),
	IRQD_WAKEUP_ARMED = (1 << 19),
	IRQD_FORWARDED_TO_VCPU = (1 << 20),
	IRQD_AFFINITY_MANAGED = (1 << 21),
	IRQD_IRQ_STARTED = (1 << 22),
	IRQD_MANAGED_SHUTDOWN = (1 << 23),
	IRQD_SINGLE_TARGET = (1 << 24),
	IRQD_DEFAULT_TRIGGER_SET = (1 << 25),
	IRQD_CAN_RESERVE = (1 << 26),
	IRQD_MSI_NOMASK_QUIRK = (1 << 27),
	IRQD_AFFINITY_ON_ACTIVATE = (1 << 29),
};

#define __irqd_to_state(d) ((d)->common->state_use_accessors)

static inline bool irqd_test(const struct irq_data *d, unsigned int bit) { return __irqd_to_state(d) & bit; }
static inline void irqd_set(struct irq_data *d, unsigned int bit) { __irqd_to_state(d) |= bit; }
static inline void irqd_clear(struct irq_data *d, unsigned int bit) { __irqd_to_state(d) &= ~bit; }

#define IRQD_ACCESSORS(name, bit)                                                                 \
	static inline bool irqd_##name(const struct irq_data *d) { return irqd_test(d, bit); }
IRQD_ACCESSORS(is_setaffinity_pending, IRQD_SETAFFINITY_PENDING)
IRQD_ACCESSORS(is_per_cpu, IRQD_PER_CPU)
IRQD_ACCESSORS(affinity_was_set, IRQD_AFFINITY_SET)
IRQD_ACCESSORS(is_level_type, IRQD_LEVEL)
IRQD_ACCESSORS(is_wakeup_set, IRQD_WAKEUP_STATE)
IRQD_ACCESSORS(can_move_in_process_context, IRQD_MOVE_PCNTXT)
IRQD_ACCESSORS(irq_disabled, IRQD_IRQ_DISABLED)
IRQD_ACCESSORS(irq_masked, IRQD_IRQ_MASKED)
IRQD_ACCESSORS(irq_inprogress, IRQD_IRQ_INPROGRESS)
IRQD_ACCESSORS(is_wakeup_armed, IRQD_WAKEUP_ARMED)
IRQD_ACCESSORS(is_forwarded_to_vcpu, IRQD_FORWARDED_TO_VCPU)
IRQD_ACCESSORS(affinity_is_managed, IRQD_AFFINITY_MANAGED)
IRQD_ACCESSORS(is_activated, IRQD_ACTIVATED)
IRQD_ACCESSORS(is_started, IRQD_IRQ_STARTED)
IRQD_ACCESSORS(is_managed_and_shutdown, IRQD_MANAGED_SHUTDOWN)
IRQD_ACCESSORS(is_single_target, IRQD_SINGLE_TARGET)
IRQD_ACCESSORS(can_reserve, IRQD_CAN_RESERVE)
IRQD_ACCESSORS(msi_nomask_quirk, IRQD_MSI_NOMASK_QUIRK)
IRQD_ACCESSORS(affinity_on_activate, IRQD_AFFINITY_ON_ACTIVATE)
IRQD_ACCESSORS(can_balance_neg, IRQD_PER_CPU | IRQD_NO_BALANCING)
#undef IRQD_ACCESSORS

static inline bool irqd_can_balance(const struct irq_data *d)
{
	return !(__irqd_to_state(d) & (IRQD_PER_CPU | IRQD_NO_BALANCING));
}
static inline u32 irqd_get_trigger_type(const struct irq_data *d)
{
	return __irqd_to_state(d) & IRQD_TRIGGER_MASK;
}
/* Record a trigger type (the chip's irq_set_type may do this itself). */
static inline void irqd_set_trigger_type(struct irq_data *d, u32 type)
{
	__irqd_to_state(d) &= ~IRQD_TRIGGER_MASK;
	__irqd_to_state(d) |= type & IRQD_TRIGGER_MASK;
	__irqd_to_state(d) |= IRQD_DEFAULT_TRIGGER_SET;
}
static inline void irqd_set_single_target(struct irq_data *d) { irqd_set(d, IRQD_SINGLE_TARGET); }
static inline void irqd_set_can_reserve(struct irq_data *d) { irqd_set(d, IRQD_CAN_RESERVE); }
static inline void irqd_clr_can_reserve(struct irq_data *d) { irqd_clear(d, IRQD_CAN_RESERVE); }
static inline void irqd_set_msi_nomask_quirk(struct irq_data *d) { irqd_set(d, IRQD_MSI_NOMASK_QUIRK); }
static inline void irqd_clr_msi_nomask_quirk(struct irq_data *d) { irqd_clear(d, IRQD_MSI_NOMASK_QUIRK); }
static inline void irqd_set_affinity_on_activate(struct irq_data *d) { irqd_set(d, IRQD_AFFINITY_ON_ACTIVATE); }
static inline void irqd_set_activated(struct irq_data *d) { irqd_set(d, IRQD_ACTIVATED); }
static inline void irqd_clr_activated(struct irq_data *d) { irqd_clear(d, IRQD_ACTIVATED); }
static inline void irqd_set_forwarded_to_vcpu(struct irq_data *d) { irqd_set(d, IRQD_FORWARDED_TO_VCPU); }
static inline void irqd_clr_forwarded_to_vcpu(struct irq_data *d) { irqd_clear(d, IRQD_FORWARDED_TO_VCPU); }

static inline irq_hw_number_t irqd_to_hwirq(const struct irq_data *d) { return d->hwirq; }

/* Hardware state a chip can be asked about. */
enum irqchip_irq_state {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE,
	IRQCHIP_STATE_MASKED,
	IRQCHIP_STATE_LINE_LEVEL,
};

/* The operations of one controller kind; every operation takes the chip's own level. */
struct irq_chip {
	struct device *parent_device;
	const char *name;
	unsigned int (*irq_startup)(struct irq_data *data);
	void (*irq_shutdown)(struct irq_data *data);
	void (*irq_enable)(struct irq_data *data);
	void (*irq_disable)(struct irq_data *data);
	void (*irq_ack)(struct irq_data *data);
	void (*irq_mask)(struct irq_data *data);
	void (*irq_mask_ack)(struct irq_data *data);
	void (*irq_unmask)(struct irq_data *data);
	void (*irq_eoi)(struct irq_data *data);
	int (*irq_set_affinity)(struct irq_data *data, const struct cpumask *dest, bool force);
	int (*irq_retrigger)(struct irq_data *data);
	int (*irq_set_type)(struct irq_data *data, unsigned int flow_type);
	int (*irq_set_wake)(struct irq_data *data, unsigned int on);
	void (*irq_bus_lock)(struct irq_data *data);
	void (*irq_bus_sync_unlock)(struct irq_data *data);
	void (*irq_cpu_online)(struct irq_data *data);
	void (*irq_cpu_offline)(struct irq_data *data);
	void (*irq_suspend)(struct irq_data *data);
	void (*irq_resume)(struct irq_data *data);
	void (*irq_pm_shutdown)(struct irq_data *data);
	void (*irq_calc_mask)(struct irq_data *data);
	void (*irq_print_chip)(struct irq_data *data, struct seq_file *p);
	int (*irq_request_resources)(struct irq_data *data);
	void (*irq_release_resources)(struct irq_data *data);
	void (*irq_compose_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	void (*irq_write_msi_msg)(struct irq_data *data, struct msi_msg *msg);
	int (*irq_get_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool *state);
	int (*irq_set_irqchip_state)(struct irq_data *data, enum irqchip_irq_state which, bool state);
	int (*irq_set_vcpu_affinity)(struct irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(struct irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(struct irq_data *data, const struct cpumask *dest);
	int (*irq_nmi_setup)(struct irq_data *data);
	void (*irq_nmi_teardown)(struct irq_data *data);
	unsigned long flags;
};

enum {
	IRQCHIP_SET_TYPE_MASKED = (1 << 0),
	IRQCHIP_EOI_IF_HANDLED = (1 << 1),
	IRQCHIP_MASK_ON_SUSPEND = (1 << 2),
	IRQCHIP_ONOFFLINE_ENABLED = (1 << 3),
	IRQCHIP_SKIP_SET_WAKE = (1 << 4),
	IRQCHIP_ONESHOT_SAFE = (1 << 5),
	IRQCHIP_EOI_THREADED = (1 << 6),
	IRQCHIP_SUPPORTS_LEVEL_MSI = (1 << 7),
	IRQCHIP_SUPPORTS_NMI = (1 << 8),
	IRQCHIP_AFFINITY_PRE_STARTUP = (1 << 10),
};

extern struct irq_chip no_irq_chip;
extern struct irq_chip dummy_irq_chip;

/* Flow handlers. */
void handle_level_irq(struct irq_desc *desc);
void handle_edge_irq(struct irq_desc *desc);
void handle_fasteoi_irq(struct irq_desc *desc);
void handle_fasteoi_nmi(struct irq_desc *desc);
void handle_simple_irq(struct irq_desc *desc);
void handle_untracked_irq(struct irq_desc *desc);
void handle_percpu_irq(struct irq_desc *desc);
void handle_percpu_devid_irq(struct irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(struct irq_desc *desc);
void handle_bad_irq(struct irq_desc *desc);
void handle_nested_irq(unsigned int irq);

/* Parent forwarding for stacked chips. */
void irq_chip_enable_parent(struct irq_data *data);
void irq_chip_disable_parent(struct irq_data *data);
void irq_chip_ack_parent(struct irq_data *data);
void irq_chip_mask_parent(struct irq_data *data);
void irq_chip_mask_ack_parent(struct irq_data *data);
void irq_chip_unmask_parent(struct irq_data *data);
void irq_chip_eoi_parent(struct irq_data *data);
int irq_chip_set_affinity_parent(struct irq_data *data, const struct cpumask *dest, bool force);
int irq_chip_set_type_parent(struct irq_data *data, unsigned int type);
int irq_chip_set_wake_parent(struct irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(struct irq_data *data);
void irq_chip_release_resources_parent(struct irq_data *data);
int irq_chip_set_vcpu_affinity_parent(struct irq_data *data, void *vcpu_info);
int irq_chip_retrigger_hierarchy(struct irq_data *data);
int irq_chip_compose_msi_msg(struct irq_data *data, struct msi_msg *msg);
int irq_chip_pm_get(struct irq_data *data);
int irq_chip_pm_put(struct irq_data *data);

void irq_cpu_online(void);
void irq_cpu_offline(void);

/* Installing chips and flow handlers. */
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}
static inline void irq_set_chained_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 1, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, struct irq_chip *chip,
					    irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}

int irq_set_chip(unsigned int irq, struct irq_chip *chip);
int irq_set_handler_data(unsigned int irq, void *data);
int irq_set_chip_data(unsigned int irq, void *data);
int irq_set_irq_type(unsigned int irq, unsigned int type);
int irq_set_msi_desc(unsigned int irq, struct msi_desc *entry);
int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, struct msi_desc *entry);
struct irq_data *irq_get_irq_data(unsigned int irq);
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);

static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nothread(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOTHREAD); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_modify_status(irq, 0, IRQ_NESTED_THREAD);
	else
		irq_modify_status(irq, IRQ_NESTED_THREAD, 0);
}
static inline void irq_set_percpu_devid_flags(unsigned int irq)
{
	irq_set_status_flags(irq, IRQ_NOAUTOEN | IRQ_PER_CPU | IRQ_NOTHREAD | IRQ_NOPROBE |
					  IRQ_PER_CPU_DEVID);
}

static inline struct irq_chip *irq_data_get_irq_chip(struct irq_data *d) { return d->chip; }
static inline void *irq_data_get_irq_chip_data(struct irq_data *d) { return d->chip_data; }
static inline void *irq_data_get_irq_handler_data(struct irq_data *d) { return d->common->handler_data; }
static inline struct msi_desc *irq_data_get_msi_desc(struct irq_data *d) { return d->common->msi_desc; }
static inline struct cpumask *irq_data_get_affinity_mask(struct irq_data *d) { return d->common->affinity; }
static inline struct cpumask *irq_data_get_effective_affinity_mask(struct irq_data *d)
{
	return d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(struct irq_data *d, const struct cpumask *m)
{
	cpumask_copy(d->common->effective_affinity, m);
}
static inline int irq_data_get_node(struct irq_data *d) { return (int)d->common->node; }
struct irq_chip *irq_get_chip(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
void *irq_get_handler_data(unsigned int irq);
struct msi_desc *irq_get_msi_desc(unsigned int irq);
u32 irq_get_trigger_type(unsigned int irq);

/* Line start-up and masking, called with the descriptor lock held. */
int irq_activate(struct irq_desc *desc);
int irq_activate_and_startup(struct irq_desc *desc, bool resend);
int irq_startup(struct irq_desc *desc, bool resend, bool force);
void irq_shutdown(struct irq_desc *desc);
void irq_shutdown_and_deactivate(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);

/* Descriptor number allocation. */
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);
#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 0, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)
#define irq_alloc_descs_from(from, cnt, node) irq_alloc_descs(-1, from, cnt, node)
static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

void irq_lock_sparse(void);
void irq_unlock_sparse(void);

int irq_set_percpu_devid(unsigned int irq);
int irq_set_percpu_devid_partition(unsigned int irq, const struct cpumask *affinity);
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);

extern cpumask_var_t irq_default_affinity;
extern bool noirqdebug;
extern bool force_irqthreads;
extern int irqfixup;

/* Architecture hooks. */
int arch_early_irq_init(void);
int arch_probe_nr_irqs(void);
unsigned int arch_dynirq_lower_bound(unsigned int from);
void ack_bad_irq(unsigned int irq);
int arch_show_interrupts(struct seq_file *p, int prec);

/* Deferred affinity changes carried out by chips at the end of an interrupt. */
void irq_move_irq(struct irq_data *data);
void __irq_move_irq(struct irq_data *data);
void irq_move_masked_irq(struct irq_data *data);
bool irq_fixup_move_pending(struct irq_desc *desc, bool force_clear);
void irq_migrate_all_off_this_cpu(void);
int irq_affinity_online_cpu(unsigned int cpu);
int irq_set_affinity_locked(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_do_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int irq_setup_affinity(struct irq_desc *desc);
int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);

/* Generic register-based chips. */
struct irq_chip_regs {
	unsigned long enable;
	unsigned long disable;
	unsigned long mask;
	unsigned long ack;
	unsigned long eoi;
	unsigned long type;
	unsigned long polarity;
};

struct irq_chip_type {
	struct irq_chip chip;
	struct irq_chip_regs regs;
	irq_flow_handler_t handler;
	u32 type;
	u32 mask_cache_priv;
	u32 *mask_cache;
};

struct irq_chip_generic {
	raw_spinlock_t lock; /* guards the registers and caches */
	void __iomem *reg_base;
	u32 (*reg_readl)(void __iomem *addr);
	void (*reg_writel)(u32 val, void __iomem *addr);
	void (*suspend)(struct irq_chip_generic *gc);
	void (*resume)(struct irq_chip_generic *gc);
	unsigned int irq_base;
	unsigned int irq_cnt;
	u32 mask_cache;
	u32 type_cache;
	u32 polarity_cache;
	u32 wake_enabled;
	u32 wake_active;
	unsigned int num_ct;
	void *private_data;
	unsigned long installed;
	unsigned long unused;
	struct irq_domain *domain;
	struct list_head list; /* in gc_list, guarded by gc_lock */
	struct irq_chip_type chip_types[];
};

enum irq_gc_flags {
	IRQ_GC_INIT_MASK_CACHE = 1 << 0,
	IRQ_GC_INIT_NESTED_LOCK = 1 << 1,
	IRQ_GC_MASK_CACHE_PER_TYPE = 1 << 2,
	IRQ_GC_NO_MASK = 1 << 3,
	IRQ_GC_BE_IO = 1 << 4,
};

struct irq_domain_chip_generic {
	unsigned int irqs_per_chip;
	unsigned int num_chips;
	unsigned int irq_flags_to_clear;
	unsigned int irq_flags_to_set;
	enum irq_gc_flags gc_flags;
	struct irq_chip_generic *gc[];
};

void irq_gc_noop(struct irq_data *d);
void irq_gc_mask_disable_reg(struct irq_data *d);
void irq_gc_mask_set_bit(struct irq_data *d);
void irq_gc_mask_clr_bit(struct irq_data *d);
void irq_gc_unmask_enable_reg(struct irq_data *d);
void irq_gc_ack_set_bit(struct irq_data *d);
void irq_gc_ack_clr_bit(struct irq_data *d);
void irq_gc_mask_disable_and_ack_set(struct irq_data *d);
void irq_gc_eoi(struct irq_data *d);
int irq_gc_set_wake(struct irq_data *d, unsigned int on);
u32 irq_readl_be(void __iomem *addr);
void irq_writel_be(u32 val, void __iomem *addr);

void irq_init_generic_chip(struct irq_chip_generic *gc, const char *name, int num_ct,
			   unsigned int irq_base, void __iomem *reg_base, irq_flow_handler_t handler);
struct irq_chip_generic *irq_alloc_generic_chip(const char *name, int num_ct, unsigned int irq_base,
						void __iomem *reg_base, irq_flow_handler_t handler);
void irq_setup_generic_chip(struct irq_chip_generic *gc, u32 msk, enum irq_gc_flags flags,
			    unsigned int clr, unsigned int set);
int irq_setup_alt_chip(struct irq_data *d, unsigned int type);
void irq_remove_generic_chip(struct irq_chip_generic *gc, u32 msk, unsigned int clr, unsigned int set);
int __irq_alloc_domain_generic_chips(struct irq_domain *d, int irqs_per_chip, int num_ct,
				     const char *name, irq_flow_handler_t handler, unsigned int clr,
				     unsigned int set, enum irq_gc_flags flags);
struct irq_chip_generic *irq_get_domain_generic_chip(struct irq_domain *d, unsigned int hw_irq);
int irq_gc_suspend(void);
void irq_gc_resume(void);
void irq_gc_shutdown(void);

static inline struct irq_chip_type *irq_data_get_chip_type(struct irq_data *d)
{
	return container_of(d->chip, struct irq_chip_type, chip);
}

void irq_run_inline_threads(void);
