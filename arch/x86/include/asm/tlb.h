/*
 * The TLB-gather batch of an unmap: pages whose entries were cleared are kept here until the
 * TLB of every CPU that may cache them has been flushed, then freed together. Page-table pages
 * freed by the unmap wait for the same flush.
 */
#pragma once
#include <quarn/mm_types.h>

struct vm_area_struct;
struct page;

#define MMU_GATHER_BUNDLE 64

struct mmu_gather_batch {
	struct mmu_gather_batch *next;
	unsigned int nr;
	unsigned int max;
	struct page *pages[MMU_GATHER_BUNDLE];
};

/* Page-table pages freed after the flush and an RCU grace period; fills one page. */
struct mmu_table_batch {
	struct rcu_head rcu;
	unsigned int nr;
	void *tables[];
};
#define MAX_TABLE_BATCH ((PAGE_SIZE - sizeof(struct mmu_table_batch)) / sizeof(void *))

struct mmu_gather {
	struct mm_struct *mm;
	unsigned long start; /* range whose entries must be flushed */
	unsigned long end;
	bool fullmm;          /* the whole space goes (exit): no other user can hold entries */
	bool need_flush_all;
	bool freed_tables;    /* page-table pages were freed: lazy CPUs must flush too */
	bool cleared_ptes, cleared_pmds, cleared_puds;
	unsigned int batch_count;
	struct mmu_gather_batch *active;
	struct mmu_gather_batch local;
	/* Page-table pages waiting for the flush. */
	struct page *tables[MMU_GATHER_BUNDLE];
	unsigned int nr_tables;
	/* Tables that also wait for a grace period (tlb_remove_table); null when none. */
	struct mmu_table_batch *batch;
};

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
		    unsigned long end);
/* Flushes the gathered range and frees the gathered pages and tables; tlb may not be used after. */
void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end);
/* Flushes the TLB for the range gathered so far, then frees the pages. */
void tlb_flush_mmu(struct mmu_gather *tlb);
void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb);
/* Queues page for freeing after the flush; true when the batch is full (flush before more). */
bool __tlb_remove_page(struct mmu_gather *tlb, struct page *page);
void tlb_remove_page(struct mmu_gather *tlb, struct page *page);
/* Queues a page-table page for freeing after the flush. */
void tlb_remove_table_page(struct mmu_gather *tlb, struct page *table);
/* Hands the tables queued by tlb_remove_table (in <quarn/mm.h>) to RCU after the flush. */
void tlb_table_flush(struct mmu_gather *tlb);

static inline void tlb_adjust_range(struct mmu_gather *tlb, unsigned long address, unsigned long size)
{
	if (address < tlb->start)
		tlb->start = address;
	if (address + size > tlb->end)
		tlb->end = address + size;
}
static inline void tlb_remove_tlb_entry(struct mmu_gather *tlb, unsigned long address)
{
	tlb_adjust_range(tlb, address, PAGE_SIZE);
	tlb->cleared_ptes = true;
}
void tlb_start_vma(struct mmu_gather *tlb, struct vm_area_struct *vma);
void tlb_end_vma(struct mmu_gather *tlb, struct vm_area_struct *vma);
