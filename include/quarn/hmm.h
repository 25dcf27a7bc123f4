/*
 * Heterogeneous memory mirroring: a device driver mirrors a process's address space in its
 * own page tables. It registers a mirror on the mm and ranges it snapshots with
 * hmm_range_fault (one entry per page, in the driver's own encoding), and is told through
 * sync_cpu_device_pagetables whenever the CPU tables of the range change.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/rwsem.h>
#include <quarn/spinlock.h>
#include <quarn/wait.h>
#include <quarn/mmu_notifier.h>

struct mm_struct;
struct page;

/* One per mm: the MMU notifier (first, so the notifier is the hmm) and its mirrors and ranges. */
struct hmm {
	struct mmu_notifier mmu_notifier;
	spinlock_t ranges_lock;
	struct list_head ranges;
	struct list_head mirrors;
	struct rw_semaphore mirrors_sem;
	wait_queue_head_t wq;
	long notifiers;
};

enum hmm_pfn_flag_e {
	HMM_PFN_VALID = 0,
	HMM_PFN_WRITE,
	HMM_PFN_DEVICE_PRIVATE,
	HMM_PFN_FLAG_MAX
};

enum hmm_pfn_value_e {
	HMM_PFN_ERROR,
	HMM_PFN_NONE,
	HMM_PFN_SPECIAL,
	HMM_PFN_VALUE_MAX
};

struct hmm_range {
	struct hmm *hmm;
	struct list_head list;
	unsigned long start;
	unsigned long end;
	u64 *pfns;
	const u64 *flags;
	const u64 *values;
	u64 default_flags;
	u64 pfn_flags_mask;
	u8 pfn_shift;
	bool valid;
};

struct hmm_mirror;

struct hmm_mirror_ops {
	/* The mm is going away: the device must stop using it. */
	void (*release)(struct hmm_mirror *mirror);
	/* The CPU tables of range change: the device drops its copy (-EAGAIN only if not blockable). */
	int (*sync_cpu_device_pagetables)(struct hmm_mirror *mirror,
					  const struct mmu_notifier_range *update);
};

struct hmm_mirror {
	struct hmm *hmm;
	const struct hmm_mirror_ops *ops;
	struct list_head list;
};

/* Fault flags of hmm_range_fault. */
#define HMM_FAULT_ALLOW_RETRY (1 << 0) /* a fault may drop mmap_sem (then -EAGAIN) */
#define HMM_FAULT_SNAPSHOT    (1 << 1) /* report only, never fault */

/* Caller holds mmap_sem written. */
int hmm_mirror_register(struct hmm_mirror *mirror, struct mm_struct *mm);
void hmm_mirror_unregister(struct hmm_mirror *mirror);
int hmm_range_register(struct hmm_range *range, struct hmm_mirror *mirror);
void hmm_range_unregister(struct hmm_range *range);
/* Caller holds mmap_sem read: pages filled from start, or -EBUSY, -EFAULT, -EPERM, -EAGAIN. */
long hmm_range_fault(struct hmm_range *range, unsigned int flags);
/* Whether the range is still valid (no invalidation touched it since it became valid). */
static inline bool hmm_range_valid(struct hmm_range *range)
{
	return range->valid;
}

/* The page behind an output entry, or null for a special value or one without VALID. */
struct page *hmm_device_entry_to_page(const struct hmm_range *range, u64 entry);
