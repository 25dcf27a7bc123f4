/*
 * Page attribute table: the register's slot layout, the memory-type registry of physical
 * ranges (RAM pages in their flags, everything else in one tree) and its users' calls.
 */
#pragma once
#include <quarn/types.h>
#include <asm/pgtable_types.h>
#include <quarn/pfn_t.h>

struct vm_area_struct;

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

/*
 * Memory types of page-frame mappings of processes: the whole-area reservation made by the
 * remap (marked VM_PAT on the area), the type of single inserted frames, the child's own
 * reservation at fork and the release at unmap.
 */
[[nodiscard]] int reserve_pfn_range(u64 paddr, unsigned long size, pgprot_t *vma_prot, int strict_prot);
[[nodiscard]] int track_pfn_remap(struct vm_area_struct *vma, pgprot_t *prot, unsigned long pfn,
				  unsigned long addr, unsigned long size);
void track_pfn_insert(struct vm_area_struct *vma, pgprot_t *prot, pfn_t pfn);
[[nodiscard]] int track_pfn_copy(struct vm_area_struct *vma);
void untrack_pfn(struct vm_area_struct *vma, unsigned long pfn, unsigned long size);
void untrack_pfn_moved(struct vm_area_struct *vma);

/* The listing of the registry's tree: header line, then one line per record. */
size_t pat_memtype_list_format(char *buf, size_t size);
