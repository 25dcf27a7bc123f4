/* Memory hot-plug: bringing nodes and page ranges on and off line, adding memory, retiring pages. */
#pragma once
#include <quarn/types.h>

int try_online_node(int nid);

struct page;
struct zone;

/* Online or offline a range of page frames; online_type is one of the MMOP_ choices. */
int online_pages(unsigned long pfn, unsigned long nr_pages, int online_type);
int offline_pages(unsigned long start_pfn, unsigned long nr_pages);
int __add_memory(int nid, u64 start, u64 size);
/* The zone that onlining [start_pfn, start_pfn + nr_pages) with online_type would use. */
struct zone *zone_for_pfn_range(int online_type, int nid, unsigned long start_pfn, unsigned long nr_pages);
int soft_offline_page(struct page *page, int flags);
int memory_failure(unsigned long pfn, int flags);
