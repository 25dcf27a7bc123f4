/*
 * Page attribute table: the register's slot layout, the memory-type registry of physical
 * ranges (RAM pages in their flags, everything else in one tree) and its users' calls.
 */
#pragma once
#include <quarn/types.h>
#include <asm/pgtable_types.h>

bool pat_enabled(void);
void pat_disable(const char *reason);
void pat_init(void);
void init_cache_modes(void);
/* Fills both cache-mode tables from a PAT value and reports the layout. */
void __init_cache_modes(u64 pat);

/*
 * Reserve [start, end) for req_type. *new_type (when given) gets the type the caller must
 * use; without it, an existing different type is a conflict. 0, -EINVAL, -EBUSY or -ENOMEM.
 */
[[nodiscard]] int reserve_memtype(u64 start, u64 end, enum page_cache_mode req_type,
				  enum page_cache_mode *new_type);
int free_memtype(u64 start, u64 end);
enum page_cache_mode lookup_memtype(u64 paddr);
[[nodiscard]] int io_reserve_memtype(resource_size_t start, resource_size_t end,
				     enum page_cache_mode *type);
void io_free_memtype(resource_size_t start, resource_size_t end);
int kernel_map_sync_memtype(u64 base, unsigned long size, enum page_cache_mode pcm);
bool is_new_memtype_allowed(u64 paddr, unsigned long size, enum page_cache_mode pcm,
			    enum page_cache_mode new_pcm);
int pat_pagerange_is_ram(resource_size_t start, resource_size_t end);
bool pat_pfn_immune_to_uc_mtrr(unsigned long pfn);
int arch_io_reserve_memtype_wc(resource_size_t start, resource_size_t size);
void arch_io_free_memtype_wc(resource_size_t start, resource_size_t size);
const char *cattr_name(enum page_cache_mode pcm);

static inline pgprot_t pgprot_writecombine(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WC));
}
static inline pgprot_t pgprot_writethrough(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WT));
}

/* The listing of the registry's tree: header line, then one line per record. */
size_t pat_memtype_list_format(char *buf, size_t size);
