/*
 * Weak stand-in for what the KVM guest code needs from a subsystem that is not there yet: the
 * deferred page-table free of the gather code.
 */
#include <quarn/kernel.h>

struct mmu_gather;

/* Nothing frees page tables through a gather batch yet. */
__weak void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	(void)tlb;
	(void)table;
}
