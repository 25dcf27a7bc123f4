/*
 * Arrays of spin locks for hash tables that lock groups of buckets: bucket hash & mask uses
 * lock hash & mask. The arrays come from the general allocator.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/spinlock.h>

struct lock_class_key;

/*
 * Lock count: min(min(nr_cpus, 64) * cpu_mult, max_size), or max_size when cpu_mult is 0
 * (nr_cpus is the number of possible CPUs).
 */
static inline size_t bucket_spinlocks_count(size_t max_size, unsigned int cpu_mult,
					    unsigned int nr_cpus)
{
	if (!cpu_mult)
		return max_size;
	size_t size = (size_t)(nr_cpus < 64 ? nr_cpus : 64) * cpu_mult;
	return size < max_size ? size : max_size;
}

/* 0 with *locks and *lock_mask set, or -ENOMEM. */
[[nodiscard]] int __alloc_bucket_spinlocks(spinlock_t **locks, unsigned int *lock_mask,
					   size_t max_size, unsigned int cpu_mult, gfp_t gfp,
					   const char *name, struct lock_class_key *key);
void free_bucket_spinlocks(spinlock_t *locks);
#define alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp) \
	__alloc_bucket_spinlocks(locks, lock_mask, max_size, cpu_mult, gfp, #locks, nullptr)
