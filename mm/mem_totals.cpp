/* Memory totals: the boot summary of memory and the free and physical page counts behind it. */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <asm/sections.h>
#include "internal.h"

static unsigned long get_num_physpages(void)
{
	unsigned long phys_pages = 0;
	int nid;

	for_each_online_node(nid)
		phys_pages += NODE_DATA(nid)->node_present_pages;
	return phys_pages;
}

/* Sizes of sections that nest inside others are not counted twice. */
static void adj_init_size(const char *start, const char *end, unsigned long *size,
			  const char *pos, unsigned long adj)
{
	if (start <= pos && pos < end && *size > adj)
		*size -= adj;
}

void mem_init_print_info(const char *str)
{
	unsigned long physpages = get_num_physpages();
	unsigned long codesize = (unsigned long)(_etext - _stext);
	unsigned long datasize = (unsigned long)(_edata - _sdata);
	unsigned long rosize = (unsigned long)(__end_rodata - __start_rodata);
	unsigned long bss_size = (unsigned long)(__bss_stop - __bss_start);
	unsigned long init_data_size = (unsigned long)(__init_end - __init_begin);
	unsigned long init_code_size = (unsigned long)(_einittext - _sinittext);

	adj_init_size(__init_begin, __init_end, &init_data_size, _sinittext, init_code_size);
	adj_init_size(_stext, _etext, &codesize, _sinittext, init_code_size);
	adj_init_size(_sdata, _edata, &datasize, __init_begin, init_data_size);
	adj_init_size(_stext, _etext, &codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, &datasize, __start_rodata, rosize);

	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved%s%s)\n",
		global_zone_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10),
		physpages << (PAGE_SHIFT - 10), codesize >> 10, datasize >> 10, rosize >> 10,
		(init_data_size + init_code_size) >> 10, bss_size >> 10,
		(physpages - totalram_pages() - totalcma_pages) << (PAGE_SHIFT - 10),
		totalcma_pages << (PAGE_SHIFT - 10), str ? ", " : "", str ? str : "");
}
