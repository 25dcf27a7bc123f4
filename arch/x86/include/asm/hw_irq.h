/*
 * x86 interrupt hardware glue shared by the dispatcher and the interrupt domains: the
 * per-CPU vector table with its markers, the vector/destination record every source writes
 * into its hardware, and the allocation argument passed down every x86 domain hierarchy.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>
#include <quarn/err.h>
#include <asm/irq_vectors.h>
#include <asm/irq.h>

struct irq_desc;
struct irq_data;
struct cpumask;
struct IO_APIC_route_entry;
struct pci_dev;
struct msi_desc;

/* Markers in a vector_irq slot: anything in the top 4,095 pointer values is a marker. */
#define VECTOR_SLOT_FREE        ((struct irq_desc *)nullptr)
#define VECTOR_SLOT_SHUTDOWN    ((struct irq_desc *)ERR_PTR(-1))
#define VECTOR_SLOT_RETRIGGERED ((struct irq_desc *)ERR_PTR(-2))
/* The customary names of the same markers. */
#define VECTOR_UNUSED      VECTOR_SLOT_FREE
#define VECTOR_SHUTDOWN    VECTOR_SLOT_SHUTDOWN
#define VECTOR_RETRIGGERED VECTOR_SLOT_RETRIGGERED

typedef struct irq_desc *vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_irq);

/* A slot holding a marker (free included) rather than a descriptor. */
static inline bool vector_slot_is_marker(const struct irq_desc *desc)
{
	return IS_ERR_OR_NULL(desc);
}

/* The vector and destination of an interrupt, as its source hardware needs them. */
struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

struct irq_cfg *irq_cfg(unsigned int irq);
struct irq_cfg *irqd_cfg(struct irq_data *irq_data);
void lock_vector_lock(void);
void unlock_vector_lock(void);

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_MSI,
	X86_IRQ_ALLOC_TYPE_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_UV,
};

#define X86_IRQ_ALLOC_CONTIGUOUS_VECTORS 0x1
#define X86_IRQ_ALLOC_LEGACY             0x2

struct irq_alloc_info {
	enum irq_alloc_type type;
	u32 flags;
	const struct cpumask *mask;
	union {
		struct {
			int ioapic_id;
			int ioapic_pin;
			int ioapic_node;
			u32 ioapic_trigger : 1;
			u32 ioapic_polarity : 1;
			u32 ioapic_valid : 1;
			struct IO_APIC_route_entry *ioapic_entry;
		};
		struct {
			int hpet_id;
			int hpet_index;
			void *hpet_data;
		};
		struct {
			struct pci_dev *msi_dev;
			unsigned long msi_hwirq;
		};
		struct {
			int dmar_id;
			void *dmar_data;
		};
		struct {
			int uv_limit;
			int uv_blade;
			unsigned long uv_offset;
			char *uv_name;
		};
		struct {
			struct msi_desc *desc;
		};
	};
};

void init_irq_alloc_info(struct irq_alloc_info *info, const struct cpumask *mask);
void copy_irq_alloc_info(struct irq_alloc_info *dst, struct irq_alloc_info *src);

/* The x86 default domain at the root of every hierarchy. */
struct irq_domain;
extern struct irq_domain *x86_vector_domain;

/* Bit set for every vector that carries a system handler. */
extern unsigned long system_vectors[];

