/*
 * The TLB-gather batch: pages unmapped from a space are freed only after every CPU that may
 * still translate to them has flushed its TLB, so no CPU can reach a page after its reuse.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>

static void tlb_reset_range(struct mmu_gather *tlb)
{
	if (tlb->fullmm) {
		tlb->start = 0;
		tlb->end = ~0UL;
	} else {
		tlb->start = ~0UL;
		tlb->end = 0;
	}
	tlb->cleared_ptes = tlb->cleared_pmds = tlb->cleared_puds = false;
	tlb->freed_tables = false;
}

void tlb_gather_mmu(struct mmu_gather *tlb, struct mm_struct *mm, unsigned long start,
		    unsigned long end)
{
	tlb->mm = mm;
	/* The whole space goes (exit): the flush can be one full flush at the end. */
	tlb->fullmm = !(start | (end + 1));
	tlb->need_flush_all = false;
	tlb->local.next = nullptr;
	tlb->local.nr = 0;
	tlb->local.max = MMU_GATHER_BUNDLE;
	tlb->active = &tlb->local;
	tlb->batch_count = 0;
	tlb->nr_tables = 0;
	tlb->batch = nullptr;
	tlb_reset_range(tlb);
	atomic_inc(&mm->tlb_flush_pending);
}

void tlb_flush_mmu_tlbonly(struct mmu_gather *tlb)
{
	bool tables = tlb->freed_tables;
	if (!tlb->end && !tables)
		return;
	if (tlb->fullmm || tlb->need_flush_all || tlb->end <= tlb->start)
		flush_tlb_mm_range(tlb->mm, 0, TLB_FLUSH_ALL, 0, tables);
	else
		flush_tlb_mm_range(tlb->mm, tlb->start, tlb->end, PAGE_SHIFT, tables);
	tlb_reset_range(tlb);
}

static void tlb_batch_pages_flush(struct mmu_gather *tlb)
{
	for (struct mmu_gather_batch *batch = &tlb->local; batch && batch->nr; batch = batch->next) {
		for (unsigned int i = 0; i < batch->nr; i++)
			put_page(batch->pages[i]);
		batch->nr = 0;
	}
	tlb->active = &tlb->local;
	for (unsigned int i = 0; i < tlb->nr_tables; i++)
		__free_page(tlb->tables[i]);
	tlb->nr_tables = 0;
}

void tlb_flush_mmu(struct mmu_gather *tlb)
{
	/* A freed table must be flushed even if no entry range was recorded. */
	if (tlb->nr_tables)
		tlb->freed_tables = true;
	tlb_flush_mmu_tlbonly(tlb);
	tlb_table_flush(tlb);
	tlb_batch_pages_flush(tlb);
}

static bool tlb_next_batch(struct mmu_gather *tlb)
{
	struct mmu_gather_batch *batch = tlb->active;
	if (batch->next) {
		tlb->active = batch->next;
		return true;
	}
	if (tlb->batch_count >= 64)
		return false;
	batch = (struct mmu_gather_batch *)kmalloc(sizeof(*batch), GFP_NOWAIT | __GFP_NOWARN);
	if (!batch)
		return false;
	tlb->batch_count++;
	batch->next = nullptr;
	batch->nr = 0;
	batch->max = MMU_GATHER_BUNDLE;
	tlb->active->next = batch;
	tlb->active = batch;
	return true;
}

bool __tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	struct mmu_gather_batch *batch = tlb->active;
	batch->pages[batch->nr++] = page;
	if (batch->nr == batch->max) {
		if (!tlb_next_batch(tlb))
			return true;
	}
	return false;
}

void tlb_remove_page(struct mmu_gather *tlb, struct page *page)
{
	if (__tlb_remove_page(tlb, page))
		tlb_flush_mmu(tlb);
}

void tlb_remove_table_page(struct mmu_gather *tlb, struct page *table)
{
	tlb->freed_tables = true;
	if (tlb->nr_tables == MMU_GATHER_BUNDLE)
		tlb_flush_mmu(tlb);
	tlb->tables[tlb->nr_tables++] = table;
}

void tlb_start_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	(void)tlb;
	(void)vma;
}

/* Flush at each area's end so that ranges of far-apart areas are not merged into one. */
void tlb_end_vma(struct mmu_gather *tlb, struct vm_area_struct *vma)
{
	(void)vma;
	if (!tlb->fullmm)
		tlb_flush_mmu_tlbonly(tlb);
}

void tlb_finish_mmu(struct mmu_gather *tlb, unsigned long start, unsigned long end)
{
	(void)start;
	(void)end;
	tlb_flush_mmu(tlb);
	for (struct mmu_gather_batch *batch = tlb->local.next, *next; batch; batch = next) {
		next = batch->next;
		kfree(batch);
	}
	tlb->local.next = nullptr;
	atomic_dec(&tlb->mm->tlb_flush_pending);
}
