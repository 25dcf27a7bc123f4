/*
 * The bases of the direct map, the vmalloc area and the memory map, and the top-level entry
 * through which the real-mode trampoline reaches low memory.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64_types.h>

unsigned long vmalloc_base = __VMALLOC_BASE_DEFAULT;
unsigned long vmemmap_base = __VMEMMAP_BASE_DEFAULT;

/* The top-level entry that maps low memory for the trampoline's page table. */
pgd_t trampoline_pgd_entry;

/*
 * The trampoline's table maps the first gigabyte one-to-one with the kernel's own direct-map
 * entry; that works while the direct map starts at a 512 GiB boundary, which holds as long as
 * its base is not randomised.
 */
void __init init_trampoline(void)
{
	trampoline_pgd_entry = *pgd_offset_k(page_offset_base);
}
