/* The kernel's own address space, which every CPU runs on until it switches to another. */
#include <quarn/mm_types.h>
#include <asm/pgtable_types.h>

atomic64_t last_mm_ctx_id = { 1 };

struct mm_struct init_mm = {
	.pgd = (pgd_t *)init_top_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.context = { .ctx_id = 1, .tlb_gen = { 0 } },
	.cpu_bitmap = {},
};
