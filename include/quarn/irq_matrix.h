/*
 * The vector allocation matrix: bookkeeping of the per-CPU interrupt vector space (system,
 * managed-reserved and allocated vectors, available counts). It has no lock of its own: its
 * one user, the x86 vector domain, serialises every call under its vector lock.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/bitmap.h>

struct cpumask;

#define IRQ_MATRIX_BITS 256
#define IRQ_MATRIX_SIZE (BITS_TO_LONGS(IRQ_MATRIX_BITS))

struct cpumap {
	unsigned int available;
	unsigned int allocated;
	unsigned int managed;
	unsigned int managed_allocated;
	bool initialized;
	bool online;
	unsigned long alloc_map[IRQ_MATRIX_SIZE];
	unsigned long managed_map[IRQ_MATRIX_SIZE];
};

struct irq_matrix {
	unsigned int matrix_bits;
	unsigned int alloc_start;
	unsigned int alloc_end;
	unsigned int alloc_size;
	unsigned int global_available;
	unsigned int global_reserved;
	unsigned int systembits_inalloc;
	unsigned int total_allocated;
	unsigned int online_maps;
	struct cpumap *maps;     /* nr_maps records, one per CPU number */
	unsigned int nr_maps;
	unsigned long scratch_map[IRQ_MATRIX_SIZE];
	unsigned long system_map[IRQ_MATRIX_SIZE];
};

/* A matrix of matrix_bits vectors per CPU (at most 256), allocating from [alloc_start, alloc_end). */
struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end);

void irq_matrix_online(struct irq_matrix *m);
void irq_matrix_offline(struct irq_matrix *m);
void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace);
[[nodiscard]] int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk);
void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk);
[[nodiscard]] int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk,
					   unsigned int *mapped_cpu);
void irq_matrix_assign(struct irq_matrix *m, unsigned int bit);
void irq_matrix_reserve(struct irq_matrix *m);
void irq_matrix_remove_reserved(struct irq_matrix *m);
[[nodiscard]] int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
				   unsigned int *mapped_cpu);
void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(struct irq_matrix *m);
unsigned int irq_matrix_allocated(struct irq_matrix *m);

/*
 * The same operations acting for a named CPU instead of the calling one, and a matrix with
 * a chosen number of per-CPU records: the hot-plug code of other CPUs and the tests use them.
 */
struct irq_matrix *irq_alloc_matrix_cpus(unsigned int matrix_bits, unsigned int alloc_start,
					 unsigned int alloc_end, unsigned int nr_cpus);
void irq_free_matrix(struct irq_matrix *m);
void irq_matrix_online_cpu(struct irq_matrix *m, unsigned int cpu);
void irq_matrix_offline_cpu(struct irq_matrix *m, unsigned int cpu);
void irq_matrix_assign_cpu(struct irq_matrix *m, unsigned int cpu, unsigned int bit);
unsigned int irq_matrix_available_cpu(struct irq_matrix *m, unsigned int cpu, bool cpudown);
unsigned int irq_matrix_allocated_cpu(struct irq_matrix *m, unsigned int cpu);
