/* Tests of the CPU affinity reverse map: the rota, updates by affinity, interrupt glue. */
#include <quarn/ktest.h>
#include <quarn/cpu_rmap.h>
#include <quarn/irqdesc.h>

namespace {

void rmap_alloc_rota(struct ktest *t)
{
	KEXPECT_TRUE(t, alloc_cpu_rmap(65536, GFP_KERNEL) == nullptr);
	KEXPECT_TRUE(t, alloc_cpu_rmap(0, GFP_KERNEL) == nullptr);
	struct cpu_rmap *r = alloc_cpu_rmap(4, GFP_KERNEL);
	KASSERT_TRUE(t, r != nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		KEXPECT_EQ(t, cpu_rmap_lookup_index(r, cpu), (u16)(cpu % 4));
		KEXPECT_EQ(t, r->near[cpu].dist, (u16)CPU_RMAP_DIST_INF);
	}
	static int objs[4];
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, cpu_rmap_add(r, &objs[i]), i);
	KEXPECT_TRUE(t, cpu_rmap_lookup_obj(r, 0) == &objs[0]);
	/* The object table lies past the per-CPU table, pointer aligned. */
	KEXPECT_EQ(t, (unsigned long)r->obj % sizeof(void *), 0ul);
	KEXPECT_GE(t, (unsigned long)r->obj, (unsigned long)&r->near[nr_cpu_ids]);
	KEXPECT_EQ(t, cpu_rmap_put(r), 1);
}

void rmap_update_by_affinity(struct ktest *t)
{
	struct cpu_rmap *r = alloc_cpu_rmap(4, GFP_KERNEL);
	KASSERT_TRUE(t, r != nullptr);
	static int objs[4];
	for (int i = 0; i < 4; i++)
		cpu_rmap_add(r, &objs[i]);
	unsigned int me = smp_processor_id();

	cpumask_var_t mask;
	KASSERT_TRUE(t, zalloc_cpumask_var(&mask, GFP_KERNEL));
	cpumask_set_cpu(me, mask);
	KEXPECT_EQ(t, cpu_rmap_update(r, 2, mask), 0);
	KEXPECT_EQ(t, cpu_rmap_lookup_index(r, me), (u16)2);
	KEXPECT_EQ(t, r->near[me].dist, (u16)0);
	KEXPECT_TRUE(t, cpu_rmap_lookup_obj(r, me) == &objs[2]);

	/* Object 2 moves away to nowhere: this CPU keeps the index at infinite distance. */
	cpumask_clear(mask);
	KEXPECT_EQ(t, cpu_rmap_update(r, 2, mask), 0);
	KEXPECT_EQ(t, cpu_rmap_lookup_index(r, me), (u16)2);
	KEXPECT_EQ(t, r->near[me].dist, (u16)CPU_RMAP_DIST_INF);

	/* Another object takes the CPU; updating an unrelated object leaves it alone. */
	cpumask_set_cpu(me, mask);
	KEXPECT_EQ(t, cpu_rmap_update(r, 1, mask), 0);
	cpumask_clear(mask);
	KEXPECT_EQ(t, cpu_rmap_update(r, 3, mask), 0);
	KEXPECT_EQ(t, cpu_rmap_lookup_index(r, me), (u16)1);
	KEXPECT_EQ(t, r->near[me].dist, (u16)0);
	free_cpumask_var(mask);
	cpu_rmap_put(r);
}

/* A failed registration drops its reference and clears its entry; freeing skips it. */
void rmap_irq_glue(struct ktest *t)
{
	struct cpu_rmap *r = alloc_irq_cpu_rmap(2);
	KASSERT_TRUE(t, r != nullptr);
	KEXPECT_NE(t, irq_cpu_rmap_add(r, 1000000), 0);
	KEXPECT_EQ(t, r->used, (u16)1);
	KEXPECT_TRUE(t, r->obj[0] == nullptr);
	KEXPECT_EQ(t, kref_read(&r->refcount), 1u);

	int irq = -1;
	for (int i = 1; i < 16 && irq < 0; i++)
		if (irq_to_desc(i))
			irq = i;
	if (irq >= 0) {
		KEXPECT_EQ(t, irq_cpu_rmap_add(r, irq), 0);
		KEXPECT_EQ(t, kref_read(&r->refcount), 2u);
		KEXPECT_TRUE(t, r->obj[1] != nullptr);
		cpu_rmap_get(r);
		free_irq_cpu_rmap(r);		/* unregisters: the glue's reference goes */
		KEXPECT_EQ(t, kref_read(&r->refcount), 1u);
		cpu_rmap_put(r);
	} else {
		free_irq_cpu_rmap(r);
	}
	free_irq_cpu_rmap(nullptr);
}

} // namespace

KTEST_SUITE(cpu_rmap, KTEST_CASE(rmap_alloc_rota), KTEST_CASE(rmap_update_by_affinity), KTEST_CASE(rmap_irq_glue));
