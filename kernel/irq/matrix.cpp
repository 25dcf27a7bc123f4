/*
 * Vector allocation matrix: which vectors of each CPU are system, managed-reserved or
 * allocated, and how many remain. Callers serialise every call (the vector domain's lock).
 */
#include <quarn/kernel.h>
#include <quarn/bug.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/bitops.h>
#include <quarn/bitmap.h>
#include <quarn/cpumask.h>
#include <quarn/percpu.h>
#include <quarn/slab.h>
#include <quarn/irq_matrix.h>

namespace {

/* The CPUs of msk that the matrix has records for, in ascending order. */
template <typename F>
void for_each_matrix_cpu(const struct irq_matrix *m, const struct cpumask *msk, F f)
{
	for (unsigned long cpu = find_next_bit(cpumask_bits(msk), m->nr_maps, 0); cpu < m->nr_maps;
	     cpu = find_next_bit(cpumask_bits(msk), m->nr_maps, cpu + 1))
		f((unsigned int)cpu);
}

bool mask_empty_for(const struct irq_matrix *m, const struct cpumask *msk)
{
	return find_next_bit(cpumask_bits(msk), m->nr_maps, 0) >= m->nr_maps;
}

/*
 * Lowest vector of [alloc_start, alloc_end) free on cm (not system, not managed, not
 * allocated); marked in the managed or the allocation map. alloc_end or more when none.
 */
unsigned int matrix_alloc_area(struct irq_matrix *m, struct cpumap *cm, bool managed)
{
	unsigned int end = m->alloc_end;
	bitmap_or(m->scratch_map, cm->managed_map, m->system_map, end);
	bitmap_or(m->scratch_map, m->scratch_map, cm->alloc_map, end);
	unsigned int area = (unsigned int)find_next_zero_bit(m->scratch_map, end, m->alloc_start);
	if (area >= end)
		return area;
	__set_bit(area, managed ? cm->managed_map : cm->alloc_map);
	return area;
}

/* Online CPU of msk with the most available vectors; the lowest-numbered on ties. */
unsigned int matrix_find_best_cpu(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int best_cpu = UINT_MAX, maxavl = 0;
	for_each_matrix_cpu(m, msk, [&](unsigned int cpu) {
		struct cpumap *cm = &m->maps[cpu];
		if (!cm->online || cm->available <= maxavl)
			return;
		best_cpu = cpu;
		maxavl = cm->available;
	});
	return best_cpu;
}

/* Online CPU of msk with the fewest managed allocations; the highest-numbered on ties. */
unsigned int matrix_find_best_cpu_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int best_cpu = UINT_MAX, allocated = UINT_MAX;
	for_each_matrix_cpu(m, msk, [&](unsigned int cpu) {
		struct cpumap *cm = &m->maps[cpu];
		if (!cm->online || cm->managed_allocated > allocated)
			return;
		best_cpu = cpu;
		allocated = cm->managed_allocated;
	});
	return best_cpu;
}

} // namespace

struct irq_matrix *irq_alloc_matrix_cpus(unsigned int matrix_bits, unsigned int alloc_start,
					 unsigned int alloc_end, unsigned int nr_cpus)
{
	if (matrix_bits > IRQ_MATRIX_BITS || alloc_start > alloc_end || alloc_end > matrix_bits ||
	    !nr_cpus)
		return nullptr;
	auto *m = (struct irq_matrix *)kzalloc(sizeof(struct irq_matrix), GFP_KERNEL);
	if (!m)
		return nullptr;
	m->maps = (struct cpumap *)kcalloc(nr_cpus, sizeof(struct cpumap), GFP_KERNEL);
	if (!m->maps) {
		kfree(m);
		return nullptr;
	}
	m->nr_maps = nr_cpus;
	m->matrix_bits = matrix_bits;
	m->alloc_start = alloc_start;
	m->alloc_end = alloc_end;
	m->alloc_size = alloc_end - alloc_start;
	return m;
}

struct irq_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start,
				    unsigned int alloc_end)
{
	return irq_alloc_matrix_cpus(matrix_bits, alloc_start, alloc_end, nr_cpu_ids);
}

void irq_free_matrix(struct irq_matrix *m)
{
	if (!m)
		return;
	kfree(m->maps);
	kfree(m);
}

void irq_matrix_online_cpu(struct irq_matrix *m, unsigned int cpu)
{
	BUG_ON(cpu >= m->nr_maps);
	struct cpumap *cm = &m->maps[cpu];
	BUG_ON(cm->online);
	if (!cm->initialized) {
		cm->available = m->alloc_size - cm->managed - m->systembits_inalloc;
		cm->initialized = true;
	}
	m->global_available += cm->available;
	cm->online = true;
	m->online_maps++;
}

void irq_matrix_online(struct irq_matrix *m)
{
	irq_matrix_online_cpu(m, smp_processor_id());
}

void irq_matrix_offline_cpu(struct irq_matrix *m, unsigned int cpu)
{
	BUG_ON(cpu >= m->nr_maps);
	struct cpumap *cm = &m->maps[cpu];
	if (WARN_ON_ONCE(!cm->online))
		return;
	/* Its maps and counts stay: the CPU picks them up when it returns. */
	m->global_available -= cm->available;
	cm->online = false;
	m->online_maps--;
}

void irq_matrix_offline(struct irq_matrix *m)
{
	irq_matrix_offline_cpu(m, smp_processor_id());
}

void irq_matrix_assign_system(struct irq_matrix *m, unsigned int bit, bool replace)
{
	struct cpumap *cm = &m->maps[smp_processor_id()];

	BUG_ON(bit > m->matrix_bits || bit >= IRQ_MATRIX_BITS);
	BUG_ON(m->online_maps > 1 || (m->online_maps && !replace));

	__set_bit(bit, m->system_map);
	if (replace) {
		BUG_ON(!__test_and_clear_bit(bit, cm->alloc_map));
		cm->allocated--;
		m->total_allocated--;
	}
	if (bit >= m->alloc_start && bit < m->alloc_end)
		m->systembits_inalloc++;
}

int irq_matrix_reserve_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int failed_cpu = UINT_MAX;

	for_each_matrix_cpu(m, msk, [&](unsigned int cpu) {
		if (failed_cpu != UINT_MAX)
			return;
		struct cpumap *cm = &m->maps[cpu];
		unsigned int bit = matrix_alloc_area(m, cm, true);
		if (bit >= m->alloc_end) {
			failed_cpu = cpu;
			return;
		}
		cm->managed++;
		if (cm->online) {
			cm->available--;
			m->global_available--;
		}
	});
	if (failed_cpu == UINT_MAX)
		return 0;

	/* Undo the CPUs before the one that had no room. */
	for_each_matrix_cpu(m, msk, [&](unsigned int cpu) {
		if (cpu >= failed_cpu)
			return;
		struct cpumask one = {};
		__set_bit(cpu, cpumask_bits(&one));
		irq_matrix_remove_managed(m, &one);
	});
	return -ENOSPC;
}

void irq_matrix_remove_managed(struct irq_matrix *m, const struct cpumask *msk)
{
	unsigned int end = m->alloc_end;

	for_each_matrix_cpu(m, msk, [&](unsigned int cpu) {
		struct cpumap *cm = &m->maps[cpu];
		if (WARN_ON_ONCE(!cm->managed))
			return;
		/* The lowest reservation that is not allocated goes, not necessarily the last. */
		bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, end);
		unsigned int bit = (unsigned int)find_next_bit(m->scratch_map, end, 0);
		if (WARN_ON_ONCE(bit >= end))
			return;
		__clear_bit(bit, cm->managed_map);
		cm->managed--;
		if (cm->online) {
			cm->available++;
			m->global_available++;
		}
	});
}

int irq_matrix_alloc_managed(struct irq_matrix *m, const struct cpumask *msk, unsigned int *mapped_cpu)
{
	unsigned int end = m->alloc_end;

	if (mask_empty_for(m, msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu_managed(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = &m->maps[cpu];
	bitmap_andnot(m->scratch_map, cm->managed_map, cm->alloc_map, end);
	unsigned int bit = (unsigned int)find_next_bit(m->scratch_map, end, 0);
	if (bit >= end)
		return -ENOSPC;
	__set_bit(bit, cm->alloc_map);
	cm->allocated++;
	cm->managed_allocated++;
	m->total_allocated++;
	*mapped_cpu = cpu;
	return (int)bit;
}

void irq_matrix_assign_cpu(struct irq_matrix *m, unsigned int cpu, unsigned int bit)
{
	struct cpumap *cm = &m->maps[cpu];

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(__test_and_set_bit(bit, cm->alloc_map)))
		return;
	cm->allocated++;
	m->total_allocated++;
	cm->available--;
	m->global_available--;
}

void irq_matrix_assign(struct irq_matrix *m, unsigned int bit)
{
	irq_matrix_assign_cpu(m, smp_processor_id(), bit);
}

void irq_matrix_reserve(struct irq_matrix *m)
{
	/* Only the first reservation that cannot be backed is worth a warning. */
	if (m->global_reserved <= m->global_available && m->global_reserved + 1 > m->global_available)
		pr_warn("Interrupt reservation exceeds available resources\n");
	m->global_reserved++;
}

void irq_matrix_remove_reserved(struct irq_matrix *m)
{
	m->global_reserved--;
}

int irq_matrix_alloc(struct irq_matrix *m, const struct cpumask *msk, bool reserved,
		     unsigned int *mapped_cpu)
{
	if (mask_empty_for(m, msk))
		return -EINVAL;
	unsigned int cpu = matrix_find_best_cpu(m, msk);
	if (cpu == UINT_MAX)
		return -ENOSPC;
	struct cpumap *cm = &m->maps[cpu];
	unsigned int bit = matrix_alloc_area(m, cm, false);
	if (bit >= m->alloc_end)
		return -ENOSPC;
	cm->allocated++;
	cm->available--;
	m->total_allocated++;
	m->global_available--;
	if (reserved)
		m->global_reserved--;
	*mapped_cpu = cpu;
	return (int)bit;
}

void irq_matrix_free(struct irq_matrix *m, unsigned int cpu, unsigned int bit, bool managed)
{
	if (WARN_ON_ONCE(cpu >= m->nr_maps))
		return;
	struct cpumap *cm = &m->maps[cpu];

	if (WARN_ON_ONCE(bit < m->alloc_start || bit >= m->alloc_end))
		return;
	if (WARN_ON_ONCE(!__test_and_clear_bit(bit, cm->alloc_map)))
		return;
	cm->allocated--;
	if (managed)
		cm->managed_allocated--;
	if (cm->online)
		m->total_allocated--;
	if (!managed) {
		/* A managed vector stays reserved for its interrupt. */
		cm->available++;
		if (cm->online)
			m->global_available++;
	}
}

unsigned int irq_matrix_available_cpu(struct irq_matrix *m, unsigned int cpu, bool cpudown)
{
	struct cpumap *cm = &m->maps[cpu];
	return cpudown ? m->global_available - cm->available : m->global_available;
}

unsigned int irq_matrix_available(struct irq_matrix *m, bool cpudown)
{
	return irq_matrix_available_cpu(m, smp_processor_id(), cpudown);
}

unsigned int irq_matrix_reserved(struct irq_matrix *m)
{
	return m->global_reserved;
}

unsigned int irq_matrix_allocated_cpu(struct irq_matrix *m, unsigned int cpu)
{
	return m->maps[cpu].allocated;
}

unsigned int irq_matrix_allocated(struct irq_matrix *m)
{
	return irq_matrix_allocated_cpu(m, smp_processor_id());
}
