/*
 * Changing the attributes of kernel mappings page by page. Each call takes a page-aligned
 * kernel address and a page count and returns 0 or a negative errno; large pages are split
 * where the change does not cover them, and the direct-map alias of the frames follows.
 */
#pragma once
#include <quarn/types.h>
#include <asm/pgtable_types.h>

struct page;

/* Flags of a request. */
constexpr int CPA_FLAG_FLUSH_TLB = 1;
constexpr int CPA_FLAG_ARRAY = 2;
constexpr int CPA_FLAG_PAGES_ARRAY = 4;
constexpr int CPA_FLAG_NO_ALIAS_CHECK = 8;

[[nodiscard]] int change_page_attr_set_clr(unsigned long *addr, int numpages, pgprot_t mask_set,
					   pgprot_t mask_clr, int force_split, int in_flag,
					   struct page **pages);

int set_memory_ro(unsigned long addr, int numpages);
int set_memory_rw(unsigned long addr, int numpages);
int set_memory_nx(unsigned long addr, int numpages);
int set_memory_x(unsigned long addr, int numpages);
int set_memory_np(unsigned long addr, int numpages);
int set_memory_np_noalias(unsigned long addr, int numpages);
int set_memory_4k(unsigned long addr, int numpages);
int set_memory_global(unsigned long addr, int numpages);
int set_memory_nonglobal(unsigned long addr, int numpages);

/* Cache modes without memory-type bookkeeping. */
int _set_memory_uc(unsigned long addr, int numpages);
int _set_memory_wc(unsigned long addr, int numpages);
int _set_memory_wt(unsigned long addr, int numpages);
int _set_memory_wb(unsigned long addr, int numpages);

/* Cache modes with the physical range reserved in the memory-type registry. */
int set_memory_uc(unsigned long addr, int numpages);
int set_memory_wc(unsigned long addr, int numpages);
int set_memory_wb(unsigned long addr, int numpages);
int set_pages_uc(struct page *page, int numpages);
int set_pages_wb(struct page *page, int numpages);

int set_pages_ro(struct page *page, int numpages);
int set_pages_rw(struct page *page, int numpages);
int __set_pages_p(struct page *page, int numpages);
int __set_pages_np(struct page *page, int numpages);
int set_direct_map_invalid_noflush(struct page *page);
int set_direct_map_default_noflush(struct page *page);
void __kernel_map_pages(struct page *page, int numpages, int enable);
bool kernel_page_present(struct page *page);
void clflush_cache_range(void *vaddr, unsigned int size);
struct seq_file;
void arch_report_meminfo(struct seq_file *m);
