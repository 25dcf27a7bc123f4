/* Memory failure: poisoning, soft offlining and unpoisoning page frames. */
#pragma once
#include <quarn/types.h>
#include <quarn/atomic.h>
#include <asm/pgtable_types.h>

struct page;

/* Flags of a report. */
#define MF_COUNT_INCREASED 0x1 /* the caller holds a reference on the page */
#define MF_ACTION_REQUIRED 0x2 /* the current task consumed the error */
#define MF_MUST_KILL       0x4 /* signal the users even for a clean page */
#define MF_SOFT_OFFLINE    0x8

extern int sysctl_memory_failure_early_kill;
extern int sysctl_memory_failure_recovery;
extern atomic_long_t num_poisoned_pages;

int memory_failure(unsigned long pfn, int flags);
int soft_offline_page(struct page *page, int flags);
int unpoison_memory(unsigned long pfn);
/* A page-table entry that marks a poisoned page: accesses raise SIGBUS. */
bool is_hwpoison_pte(pte_t pte);
/* The entry left where a poisoned page was mapped (at either page-table level). */
pte_t make_hwpoison_pte(struct page *page);

/* Queues a report on this CPU (any context); a work item handles it later. */
void memory_failure_queue(unsigned long pfn, int flags);

/*
 * The filter that limits which pages error injection may hit: off by default; device numbers
 * all ones and masks 0 mean "any".
 */
extern u32 hwpoison_filter_enable;
extern u32 hwpoison_filter_dev_major;
extern u32 hwpoison_filter_dev_minor;
extern u64 hwpoison_filter_flags_mask;
extern u64 hwpoison_filter_flags_value;
extern u64 hwpoison_filter_memcg;
/* 0 when the page passes (or filtering is off), -EINVAL when it is filtered out. */
int hwpoison_filter(struct page *p);
/* A reference on the page's head unless it is free: 1, or 0. */
int get_hwpoison_page(struct page *page);

/* Pushes a page out of the per-CPU caches so that its state settles. */
void shake_page(struct page *p, int access);

/* The page flags as /proc/kpageflags reports them. */
u64 stable_page_flags(struct page *page);
