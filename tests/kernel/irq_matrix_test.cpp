/*
 * Vector allocation matrix on private matrices of a few CPUs: choice of CPU and vector for
 * ordinary and managed allocations, the available/allocated/reserved counts through every
 * operation, roll-back of a failed managed reservation, and CPUs going offline and back.
 */
#include <quarn/ktest.h>
#include <quarn/cpumask.h>
#include <quarn/bitops.h>
#include <quarn/errno.h>
#include <quarn/irq_matrix.h>

namespace {

/* A small vector space: 16 vectors per CPU, allocation from [4, 12): 8 allocatable. */
constexpr unsigned int BITS = 16, START = 4, END = 12;

template <typename... C> struct cpumask mask_of(C... cpus)
{
	struct cpumask m = {};
	(__set_bit((long)cpus, cpumask_bits(&m)), ...);
	return m;
}

struct irq_matrix *online_matrix(unsigned int ncpus, unsigned int nonline)
{
	struct irq_matrix *m = irq_alloc_matrix_cpus(BITS, START, END, ncpus);
	if (m)
		for (unsigned int c = 0; c < nonline; c++)
			irq_matrix_online_cpu(m, c);
	return m;
}

} // namespace

static void matrix_alloc_prefers_most_available_lowest_on_tie(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(3, 3);
	KASSERT_TRUE(t, m != nullptr);
	KEXPECT_EQ(t, m->global_available, 24u);

	struct cpumask all = mask_of(0, 1, 2);
	unsigned int cpu = 99;
	/* Equal room everywhere: the lowest CPU wins, the lowest vector of the range. */
	KEXPECT_EQ(t, irq_matrix_alloc(m, &all, false, &cpu), (int)START);
	KEXPECT_EQ(t, cpu, 0u);
	/* CPU 0 now has less: CPU 1 is chosen, then CPU 2. */
	KEXPECT_EQ(t, irq_matrix_alloc(m, &all, false, &cpu), (int)START);
	KEXPECT_EQ(t, cpu, 1u);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &all, false, &cpu), (int)START);
	KEXPECT_EQ(t, cpu, 2u);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &all, false, &cpu), (int)START + 1);
	KEXPECT_EQ(t, cpu, 0u);
	KEXPECT_EQ(t, m->total_allocated, 4u);
	KEXPECT_EQ(t, m->global_available, 20u);
	KEXPECT_EQ(t, irq_matrix_allocated_cpu(m, 0), 2u);

	/* An offline CPU of the mask is never chosen; a mask without records is invalid. */
	irq_matrix_offline_cpu(m, 1);
	struct cpumask one = mask_of(1);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &one, false, &cpu), -ENOSPC);
	struct cpumask none = mask_of();
	KEXPECT_EQ(t, irq_matrix_alloc(m, &none, false, &cpu), -EINVAL);
	struct cpumask beyond = mask_of(7);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &beyond, false, &cpu), -EINVAL);
	irq_free_matrix(m);
}

static void matrix_exhaustion_and_free(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(1, 1);
	KASSERT_TRUE(t, m != nullptr);
	struct cpumask c0 = mask_of(0);
	unsigned int cpu;
	for (unsigned int v = START; v < END; v++)
		KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), (int)v);
	/* Full: no CPU has room. */
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), -ENOSPC);
	KEXPECT_EQ(t, irq_matrix_available_cpu(m, 0, true), 0u);
	KEXPECT_EQ(t, m->global_available, 0u);

	/* A freed vector is handed out again, and the counts return. */
	irq_matrix_free(m, 0, START + 3, false);
	KEXPECT_EQ(t, m->global_available, 1u);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), (int)START + 3);
	irq_free_matrix(m);
}

static void matrix_system_vectors_are_never_allocated(struct ktest *t)
{
	struct irq_matrix *m = irq_alloc_matrix_cpus(BITS, START, END, 1);
	KASSERT_TRUE(t, m != nullptr);
	/* One inside the allocation range and one outside: only the first costs room. */
	irq_matrix_assign_system(m, START, false);
	irq_matrix_assign_system(m, 14, false);
	KEXPECT_EQ(t, m->systembits_inalloc, 1u);
	irq_matrix_online_cpu(m, 0);
	KEXPECT_EQ(t, m->global_available, END - START - 1);

	struct cpumask c0 = mask_of(0);
	unsigned int cpu;
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), (int)START + 1);

	/* A vector set up before the matrix is taken over, then turned into a system vector. */
	irq_matrix_assign_cpu(m, 0, START + 2);
	KEXPECT_EQ(t, m->total_allocated, 2u);
	irq_matrix_assign_system(m, START + 2, true);
	KEXPECT_EQ(t, m->total_allocated, 1u);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), (int)START + 3);
	irq_free_matrix(m);
}

static void matrix_managed_reservations(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(2, 2);
	KASSERT_TRUE(t, m != nullptr);
	struct cpumask both = mask_of(0, 1);
	unsigned int cpu;

	KEXPECT_EQ(t, irq_matrix_reserve_managed(m, &both), 0);
	KEXPECT_EQ(t, m->maps[0].managed, 1u);
	KEXPECT_EQ(t, m->maps[0].available, 7u);
	KEXPECT_EQ(t, m->global_available, 14u);

	/* An ordinary allocation never takes a managed reservation, allocated or not. */
	struct cpumask c0 = mask_of(0);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, false, &cpu), (int)START + 1);

	/* Equal managed counts: the highest CPU gets it; the reserved vector is used. */
	KEXPECT_EQ(t, irq_matrix_alloc_managed(m, &both, &cpu), (int)START);
	KEXPECT_EQ(t, cpu, 1u);
	KEXPECT_EQ(t, m->global_available, 13u); /* only the ordinary one changed it */
	KEXPECT_EQ(t, irq_matrix_alloc_managed(m, &both, &cpu), (int)START);
	KEXPECT_EQ(t, cpu, 0u);
	/* Both reservations are in use now. */
	KEXPECT_EQ(t, irq_matrix_alloc_managed(m, &both, &cpu), -ENOSPC);

	/* Freeing a managed vector keeps the reservation; removing it gives the room back. */
	irq_matrix_free(m, 0, START, true);
	KEXPECT_EQ(t, m->maps[0].available, 6u);
	KEXPECT_EQ(t, m->maps[0].managed_allocated, 0u);
	irq_matrix_remove_managed(m, &c0);
	KEXPECT_EQ(t, m->maps[0].available, 7u);
	KEXPECT_EQ(t, m->maps[0].managed, 0u);
	irq_free_matrix(m);
}

static void matrix_failed_managed_reservation_rolls_back(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(3, 3);
	KASSERT_TRUE(t, m != nullptr);
	struct cpumask c2 = mask_of(2);
	unsigned int cpu;
	for (unsigned int v = START; v < END; v++)
		KEXPECT_EQ(t, irq_matrix_alloc(m, &c2, false, &cpu), (int)v);
	unsigned int avl = m->global_available;

	struct cpumask all = mask_of(0, 1, 2);
	KEXPECT_EQ(t, irq_matrix_reserve_managed(m, &all), -ENOSPC);
	KEXPECT_EQ(t, m->maps[0].managed, 0u);
	KEXPECT_EQ(t, m->maps[1].managed, 0u);
	KEXPECT_EQ(t, m->maps[0].available, 8u);
	KEXPECT_EQ(t, m->global_available, avl);
	KEXPECT_TRUE(t, bitmap_empty(m->maps[0].managed_map, BITS));
	irq_free_matrix(m);
}

static void matrix_global_reservations(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(1, 1);
	KASSERT_TRUE(t, m != nullptr);
	for (int i = 0; i < 10; i++) /* beyond the 8 available: only warns, never refused */
		irq_matrix_reserve(m);
	KEXPECT_EQ(t, irq_matrix_reserved(m), 10u);
	struct cpumask c0 = mask_of(0);
	unsigned int cpu;
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c0, true, &cpu), (int)START);
	KEXPECT_EQ(t, irq_matrix_reserved(m), 9u);
	irq_matrix_remove_reserved(m);
	KEXPECT_EQ(t, irq_matrix_reserved(m), 8u);
	irq_free_matrix(m);
}

static void matrix_offline_cpu_keeps_its_maps(struct ktest *t)
{
	struct irq_matrix *m = online_matrix(2, 2);
	KASSERT_TRUE(t, m != nullptr);
	struct cpumask c1 = mask_of(1);
	unsigned int cpu;
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c1, false, &cpu), (int)START);
	KEXPECT_EQ(t, irq_matrix_available_cpu(m, 1, true), 8u);

	irq_matrix_offline_cpu(m, 1);
	KEXPECT_EQ(t, m->online_maps, 1u);
	KEXPECT_EQ(t, m->global_available, 8u);
	/* Freed while offline: the CPU's own count changes, the global ones do not. */
	irq_matrix_free(m, 1, START, false);
	KEXPECT_EQ(t, m->maps[1].available, 8u);
	KEXPECT_EQ(t, m->global_available, 8u);

	KEXPECT_EQ(t, irq_matrix_alloc(m, &c1, false, &cpu), -ENOSPC);
	irq_matrix_online_cpu(m, 1);
	KEXPECT_EQ(t, m->global_available, 16u);
	KEXPECT_EQ(t, irq_matrix_alloc(m, &c1, false, &cpu), (int)START);
	irq_free_matrix(m);
}

static void matrix_rejects_bad_geometry(struct ktest *t)
{
	KEXPECT_TRUE(t, irq_alloc_matrix_cpus(257, 0x20, 0xec, 1) == nullptr);
	KEXPECT_TRUE(t, irq_alloc_matrix_cpus(256, 0xec, 0x20, 1) == nullptr);
	KEXPECT_TRUE(t, irq_alloc_matrix_cpus(16, 4, 17, 1) == nullptr);
	KEXPECT_TRUE(t, irq_alloc_matrix_cpus(16, 4, 12, 0) == nullptr);
}

KTEST_SUITE(irq_matrix,
	    KTEST_CASE(matrix_alloc_prefers_most_available_lowest_on_tie),
	    KTEST_CASE(matrix_exhaustion_and_free),
	    KTEST_CASE(matrix_system_vectors_are_never_allocated),
	    KTEST_CASE(matrix_managed_reservations),
	    KTEST_CASE(matrix_failed_managed_reservation_rolls_back),
	    KTEST_CASE(matrix_global_reservations),
	    KTEST_CASE(matrix_offline_cpu_keeps_its_maps),
	    KTEST_CASE(matrix_rejects_bad_geometry));
