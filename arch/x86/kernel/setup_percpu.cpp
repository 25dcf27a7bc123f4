/*
 * x86 per-CPU areas: the first chunk of the per-CPU allocator gets one unit per possible CPU,
 * every unit starts as a copy of the link-time template, and the boot CPU moves from the
 * template to its own unit (GS base and GDT).
 */
#define pr_fmt(fmt) "setup_percpu: " fmt
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/percpu.h>
#include <quarn/nodemask.h>
#include <quarn/mmzone.h>
#include <quarn/memblock.h>
#include <quarn/cpumask.h>
#include <quarn/bootsteps.h>
#include <asm/sections.h>
#include <asm/desc.h>
#include <asm/stacktrace.h>
#include <quarn/topology.h>

unsigned long __per_cpu_offset[NR_CPUS];
DEFINE_PER_CPU_FIRST(unsigned long, this_cpu_off);
DEFINE_PER_CPU(int, cpu_number);

/* Boot memory for per-CPU units stays above the ISA DMA range when it can. */
static constexpr phys_addr_t PCPU_MIN_PHYS = 16UL << 20;

static int __init pcpu_cpu_distance(unsigned int from, unsigned int to)
{
	return early_cpu_to_node((int)from) == early_cpu_to_node((int)to) ? 10 : 20;
}

static void *__init pcpu_fc_alloc(unsigned int cpu, size_t size, size_t align)
{
	int node = early_cpu_to_node((int)cpu);
	void *ptr;

	if (node < 0 || !node_online(node) || !NODE_DATA(node)) {
		ptr = memblock_alloc_from(size, align, PCPU_MIN_PHYS);
		pr_info("cpu %d has no node %d or node-local memory\n", (int)cpu, node);
		if (ptr)
			pr_debug("per cpu data for cpu%d %lu bytes at %016lx\n", (int)cpu, size,
				 (unsigned long)__pa(ptr));
	} else {
		ptr = memblock_alloc_try_nid(size, align, PCPU_MIN_PHYS, MEMBLOCK_ALLOC_ACCESSIBLE, node);
		if (ptr)
			pr_debug("per cpu data for cpu%d %lu bytes on node%d at %016lx\n", (int)cpu, size,
				 node, (unsigned long)__pa(ptr));
	}
	return ptr;
}

static void __init pcpu_fc_free(void *ptr, size_t size)
{
	memblock_free(ptr, size);
}

/* Page tables for the page-by-page first chunk, which needs the vmalloc space. */
static void __init pcpup_populate_pte(unsigned long addr)
{
}

/*
 * A per-CPU variable that the template initialises with the address of another per-CPU
 * variable names the template's instance; each CPU's copy must name its own.
 */
static void __init pcpu_rebase_template_ptr(char **slot, unsigned long offset)
{
	char *p = *slot;
	if (p >= __per_cpu_start && p <= __per_cpu_end)
		*slot = p + offset;
}

void __init setup_per_cpu_areas(void)
{
	unsigned int cpu;
	int rc = -EINVAL;

	pr_info("NR_CPUS:%d nr_cpumask_bits:%d nr_cpu_ids:%u nr_node_ids:%u\n", NR_CPUS,
		(int)nr_cpumask_bits, nr_cpu_ids, nr_node_ids);

	/*
	 * Per-CPU variables must be linked into the template to be copied; if the template came
	 * out empty they live elsewhere, and CPU 0 has to stay on them at offset 0.
	 */
	if ((unsigned long)__per_cpu_end == (unsigned long)__per_cpu_start) {
		pr_warn("empty per-CPU template: CPU 0 stays on the link-time copy\n");
		__per_cpu_offset[0] = 0;
		per_cpu(this_cpu_off, 0) = 0;
		per_cpu(cpu_number, 0) = 0;
		setup_node_to_cpumask_map();
		return;
	}

	if (pcpu_chosen_fc != PCPU_FC_PAGE) {
		rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE, 2UL << 20,
					    pcpu_cpu_distance, pcpu_fc_alloc, pcpu_fc_free);
		if (rc < 0)
			pr_warn("%s allocator failed (%d), falling back to page size\n",
				pcpu_fc_names[pcpu_chosen_fc], rc);
	}
	if (rc < 0) {
		rc = pcpu_page_first_chunk(PERCPU_MODULE_RESERVE, pcpu_fc_alloc, pcpu_fc_free,
					   pcpup_populate_pte);
		/* The page-mode first chunk is not built (-ENOSYS): a page-mode request is served embedded. */
		if (rc == -ENOSYS && pcpu_chosen_fc == PCPU_FC_PAGE)
			rc = pcpu_embed_first_chunk(PERCPU_MODULE_RESERVE, PERCPU_DYNAMIC_RESERVE,
						    2UL << 20, pcpu_cpu_distance, pcpu_fc_alloc,
						    pcpu_fc_free);
	}
	if (rc < 0)
		panic("cannot initialize percpu area (err=%d)", rc);

	unsigned long delta = (unsigned long)pcpu_base_addr - (unsigned long)__per_cpu_start;
	for_each_possible_cpu(cpu) {
		__per_cpu_offset[cpu] = delta + pcpu_unit_offsets[cpu];
		per_cpu(this_cpu_off, cpu) = __per_cpu_offset[cpu];
		per_cpu(cpu_number, cpu) = (int)cpu;
		pcpu_rebase_template_ptr(&per_cpu(hardirq_stack_ptr, cpu), __per_cpu_offset[cpu]);
		/*
		 * CPU 0 ran on the template until now: from here its GDT and per-CPU base are
		 * the ones in its own unit.
		 */
		if (!cpu)
			switch_to_new_gdt((int)cpu);
	}

	setup_node_to_cpumask_map();
}
