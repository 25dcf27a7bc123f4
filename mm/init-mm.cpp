/* The kernel's own address space, which every CPU runs on until it switches to another. */
#include <quarn/mm_types.h>
#include <asm/pgtable_types.h>
#include <asm/page_types.h>

atomic64_t last_mm_ctx_id = { 1 };

struct mm_struct init_mm = {
	.mm_rb = RB_ROOT,
	.pgd = (pgd_t *)init_top_pgt,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.page_table_lock = __SPIN_LOCK_UNLOCKED(init_mm.page_table_lock),
	.mmap_sem = __RWSEM_INITIALIZER(init_mm.mmap_sem),
	.mmlist = LIST_HEAD_INIT(init_mm.mmlist),
	.arg_lock = __SPIN_LOCK_UNLOCKED(init_mm.arg_lock),
	.context = { .ctx_id = 1, .tlb_gen = { 0 }, .pkey_allocation_map = 1, .execute_only_pkey = -1 },
	.ioctx_lock = __SPIN_LOCK_UNLOCKED(init_mm.ioctx_lock),
	.cpu_bitmap = {},
};
