/* Shared between the x86 memory-set-up files (and their tests); not an interface for others. */
#pragma once
#include <quarn/memtest.h>
#include <quarn/types.h>
#include <asm/pgtable.h>
#include <quarn/ioport.h>

/* One piece of a direct-mapping request: [start, end) with the page sizes it may use. */
struct map_range {
	unsigned long start;
	unsigned long end;
	unsigned int page_size_mask; /* bit PG_LEVEL_2M, bit PG_LEVEL_1G */
};
constexpr int NR_RANGE_MR = 5;

/* Splits [start, end) into pieces after the nr_range already in mr; returns the new count. */
int split_mem_range(struct map_range *mr, int nr_range, unsigned long start, unsigned long end);
/* Page sizes the processor and the options allow for the direct map. */
unsigned int direct_map_page_size_mask(void);

extern int direct_gbpages;
extern unsigned long mmu_cr4_features;
extern u32 *trampoline_cr4_features;

void pti_check_boottime_disable(void);

/* End of the read-only part of the kernel image mapping (text and read-only data). */
unsigned long kernel_rodata_end(void);

void mem_encrypt_free_decrypted_mem(void);
void pci_iommu_alloc(void);

/* Memory type of [start, end) from the MTRRs; *uniform: one type covers it. 0xff: MTRRs off. */
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);

