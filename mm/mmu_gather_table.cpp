/*
 * Page-table pages freed through the TLB gather after an RCU grace period as well as the flush:
 * walkers that read page tables without locks (with interrupts off) on a CPU that the flush did
 * not interrupt may still be inside a table when it is unhooked.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/rcupdate.h>
#include <quarn/smp.h>
#include <asm/tlb.h>

static_assert(sizeof(struct mmu_table_batch) <= PAGE_SIZE, "a table batch fills one page");

static void tlb_remove_table_smp_sync(void *arg) { (void)arg; }

/* Every walker that started before the unhooking has finished once each CPU took an interrupt. */
static void tlb_remove_table_one(void *table)
{
	smp_call_function(tlb_remove_table_smp_sync, nullptr, 1);
	__free_page((struct page *)table);
}

static void tlb_remove_table_rcu(struct rcu_head *head)
{
	struct mmu_table_batch *batch = container_of(head, struct mmu_table_batch, rcu);
	for (unsigned int i = 0; i < batch->nr; i++)
		__free_page((struct page *)batch->tables[i]);
	free_page((unsigned long)batch);
}

void tlb_table_flush(struct mmu_gather *tlb)
{
	struct mmu_table_batch *batch = tlb->batch;
	if (!batch)
		return;
	tlb_flush_mmu_tlbonly(tlb);
	call_rcu(&batch->rcu, tlb_remove_table_rcu);
	tlb->batch = nullptr;
}

void tlb_remove_table(struct mmu_gather *tlb, void *table)
{
	/* The paging-structure caches may hold the table too. */
	tlb->freed_tables = true;
	if (!tlb->batch) {
		tlb->batch = (struct mmu_table_batch *)__get_free_page(GFP_NOWAIT | __GFP_NOWARN);
		if (!tlb->batch) {
			tlb_flush_mmu_tlbonly(tlb);
			tlb_remove_table_one(table);
			return;
		}
		tlb->batch->nr = 0;
	}
	tlb->batch->tables[tlb->batch->nr++] = table;
	if (tlb->batch->nr == MAX_TABLE_BATCH)
		tlb_table_flush(tlb);
}
