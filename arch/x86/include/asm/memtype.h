/* The registry of non-RAM memory types: records of one interval tree, under memtype_lock. */
#pragma once
#include <quarn/types.h>
#include <quarn/rbtree.h>
#include <quarn/spinlock.h>
#include <asm/pgtable_types.h>

struct memtype {
	u64 start;           /* first byte */
	u64 end;             /* one past the last byte */
	u64 subtree_max_end; /* largest end below this node */
	enum page_cache_mode type;
	struct rb_node rb;
};

extern spinlock_t memtype_lock;

/* Caller holds memtype_lock for each of these. */
[[nodiscard]] int rbt_memtype_check_insert(struct memtype *new_, enum page_cache_mode *ret_type);
struct memtype *rbt_memtype_erase(u64 start, u64 end);
struct memtype *rbt_memtype_lookup(u64 addr);
int rbt_memtype_copy_nth_element(struct memtype *out, loff_t pos);
