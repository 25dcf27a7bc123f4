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
