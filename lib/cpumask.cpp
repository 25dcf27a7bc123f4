/* CPU-mask iteration steps that are not inline, spreading over a node's CPUs, and boot-time masks. */
#include <quarn/kernel.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <quarn/nodemask.h>
#include <quarn/memblock.h>

/*
 * Single-CPU masks without a mask per CPU: row r (1..64) has bit r-1 set in its first word.
 * Pointing cpu / 64 words before row 1 + cpu % 64 gives a mask whose only set bit is @cpu; the
 * words in front of the chosen row belong to earlier rows, whose bits sit in their own first
 * word only, so they read as zero from the shifted start.
 */
struct cpu_bit_table {
	unsigned long rows[BITS_PER_LONG + 1][BITS_TO_LONGS(NR_CPUS)];
	constexpr cpu_bit_table() : rows{}
	{
		for (unsigned int r = 1; r <= BITS_PER_LONG; r++)
			rows[r][0] = 1UL << (r - 1);
	}
};
static constexpr cpu_bit_table cpu_bit_bitmap;

const struct cpumask *cpumask_of(unsigned int cpu)
{
	const unsigned long *p = cpu_bit_bitmap.rows[1 + cpu % BITS_PER_LONG];
	p -= cpu / BITS_PER_LONG;
	return (const struct cpumask *)p;
}

unsigned int cpumask_next(int n, const struct cpumask *srcp)
{
	return find_next_bit(cpumask_bits(srcp), nr_cpumask_bits, n + 1);
}

unsigned int cpumask_next_and(int n, const struct cpumask *src1p, const struct cpumask *src2p)
{
	return find_next_and_bit(cpumask_bits(src1p), cpumask_bits(src2p), nr_cpumask_bits, n + 1);
}

unsigned int cpumask_any_but(const struct cpumask *mask, unsigned int cpu)
{
	unsigned int i;

	for_each_cpu(i, mask)
		if (i != cpu)
			break;
	return i;
}

/*
 * After the walk has wrapped (wrap set), reaching start again ends it: a step from below
 * start to start or beyond returns nr_cpu_ids.
 */
unsigned int cpumask_next_wrap(int n, const struct cpumask *mask, int start, bool wrap)
{
	unsigned int next;

	for (;;) {
		next = cpumask_next(n, mask);
		if (wrap && n < start && next >= (unsigned int)start)
			return nr_cpumask_bits;
		if (next < nr_cpumask_bits)
			return next;
		wrap = true;
		n = -1;
	}
}

unsigned int __cpumask_local_spread(unsigned int i, const struct cpumask *node_cpus,
				    const struct cpumask *online)
{
	unsigned int cpu, n = cpumask_weight(online);

	if (!n)
		return 0;
	i %= n;
	if (node_cpus) {
		for_each_cpu_and(cpu, node_cpus, online)
			if (i-- == 0)
				return cpu;
	}
	for_each_cpu(cpu, online) {
		if (node_cpus && cpumask_test_cpu(cpu, node_cpus))
			continue;
		if (i-- == 0)
			return cpu;
	}
	/*
	 * CPUs went off line during the walks and the count ran past the end: any CPU still on
	 * line serves the caller better than none.
	 */
	cpu = cpumask_first(online);
	return cpu < nr_cpumask_bits ? cpu : 0;
}

unsigned int cpumask_local_spread(unsigned int i, int node)
{
	return __cpumask_local_spread(i, node == NUMA_NO_NODE ? nullptr : cpumask_of_node(node),
				      cpu_online_mask);
}

void alloc_bootmem_cpumask_var(cpumask_var_t *mask)
{
	*mask = (struct cpumask *)memblock_alloc(cpumask_size(), SMP_CACHE_BYTES);
	if (!*mask)
		panic("%s: Failed to allocate %u bytes\n", __func__, cpumask_size());
}

void free_bootmem_cpumask_var(cpumask_var_t mask)
{
	memblock_free(mask, cpumask_size());
}

/* Masks allocated with the storage of nr_cpu_ids bits (cpumask_var_t is a pointer). */
bool alloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	*mask = (struct cpumask *)kmalloc_node(cpumask_size(), flags, node);
	return *mask != nullptr;
}
bool zalloc_cpumask_var_node(cpumask_var_t *mask, gfp_t flags, int node)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, node);
}
bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags, NUMA_NO_NODE);
}
bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags)
{
	return alloc_cpumask_var_node(mask, flags | __GFP_ZERO, NUMA_NO_NODE);
}
void free_cpumask_var(cpumask_var_t mask)
{
	kfree(mask);
}
