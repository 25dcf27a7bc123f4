/*
 * Page migration: moving the contents, mapping and page tables of pages to new pages.
 * Mapped pages are first unmapped to migration entries, which faulting tasks wait on.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <asm/pgtable_types.h>

struct page;
struct address_space;
struct vm_area_struct;
struct mm_struct;
struct pglist_data;

enum migrate_mode {
	MIGRATE_ASYNC,
	MIGRATE_SYNC_LIGHT,
	MIGRATE_SYNC,
	MIGRATE_SYNC_NO_COPY,
};

enum migrate_reason {
	MR_COMPACTION,
	MR_MEMORY_FAILURE,
	MR_MEMORY_HOTPLUG,
	MR_SYSCALL,
	MR_MEMPOLICY_MBIND,
	MR_NUMA_MISPLACED,
	MR_CONTIG_RANGE,
	MR_TYPES
};

#define MIGRATEPAGE_SUCCESS 0

typedef struct page *new_page_t(struct page *page, unsigned long private_data);
typedef void free_page_t(struct page *page, unsigned long private_data);

/*
 * Moves every page of from to a page from get_new_page; pages that could not be moved stay on
 * from. Returns the number not moved (0: all), or a negative error.
 */
int migrate_pages(struct list_head *from, new_page_t get_new_page, free_page_t put_new_page,
		  unsigned long private_data, enum migrate_mode mode, int reason);
void putback_movable_pages(struct list_head *l);
/* Huge-pool pages: the file's slot moves to newpage (0 or -EAGAIN when other users remain). */
int migrate_huge_page_move_mapping(struct address_space *mapping, struct page *newpage,
				   struct page *page);
/* migrate_pages' step for one isolated huge-pool page. */
int unmap_and_move_huge_page(new_page_t get_new_page, free_page_t put_new_page,
			     unsigned long private_data, struct page *hpage, bool force,
			     enum migrate_mode mode, int reason);

/*
 * Non-LRU movable pages: a driver tags a page it owns with a mapping whose operations can
 * isolate, migrate and put back the page, so compaction, offlining and contiguous
 * allocation can move it like an LRU page.
 */
void __SetPageMovable(struct page *page, struct address_space *mapping);
/* The driver lets go: the page stays recognisable as a released movable page. */
void __ClearPageMovable(struct page *page);
/* Tagged and its mapping can isolate pages (the page lock is held). */
bool PageMovable(struct page *page);
bool PageIsolated(const struct page *page);
void __SetPageIsolated(struct page *page);
void __ClearPageIsolated(struct page *page);
/* Takes a reference and asks the owner to give the page up: 0, or -EBUSY. */
int isolate_movable_page(struct page *page, unsigned mode);
/* Hands an isolated page back to its owner (page locked). */
void putback_movable_page(struct page *page);
/* A movable page of an isolation list goes back to its owner, dropping the isolation reference. */
void putback_isolated_movable_page(struct page *page);
/* migrate_pages' step for one non-LRU movable page; the same answers as for LRU pages. */
int unmap_and_move_movable(new_page_t *get_new_page, free_page_t *put_new_page,
			   unsigned long private_data, struct page *page, enum migrate_mode mode);
int migrate_page(struct address_space *mapping, struct page *newpage, struct page *page,
		 enum migrate_mode mode);
int migrate_page_move_mapping(struct address_space *mapping, struct page *newpage,
			      struct page *page, int extra_count);
void migrate_page_copy(struct page *newpage, struct page *page);
void migrate_page_states(struct page *newpage, struct page *page);
int move_to_new_page(struct page *newpage, struct page *page, enum migrate_mode mode);
void remove_migration_ptes(struct page *old, struct page *newpage, bool locked);
/* Replaces every mapping of page by a migration entry; true when none is left. */
bool try_to_unmap_migration(struct page *page);
/* A fault met a migration entry: wait until the page is unlocked. */
void migration_entry_wait(struct mm_struct *mm, unsigned long *ptep, unsigned long address);
/* Migration entries in page tables (faults, fork and unmapping meet them). */
bool is_migration_pte(pte_t pte);
/* A migration entry naming page (read or write), charged to the page's rss counter. */
pte_t make_migration_pte(struct page *page, bool write);
struct page *migration_pte_page(pte_t pte);
bool migration_pte_write(pte_t pte);
/* The rss counter (MM_ANONPAGES, MM_FILEPAGES, MM_SHMEMPAGES) the entry's page was charged to. */
int migration_pte_counter(pte_t pte);
pte_t migration_pte_wrprotect(pte_t pte);
struct page *alloc_migration_target(struct page *page, unsigned long private_data);

/* NUMA balancing: isolate page for a move to pgdat (1) or refuse (0, the reference kept). */
int numamigrate_isolate_page(struct pglist_data *pgdat, struct page *page);
/* Moves a page that a hinting fault found misplaced to node; consumes the caller's reference. */
int migrate_misplaced_page(struct page *page, struct vm_area_struct *vma, int node);
/*
 * Moves the huge page mapped whole by *pmd (entry is the value the fault saw) to node: the
 * page is locked and referenced by the caller, both released here. 1 when moved, else 0;
 * either way the entry maps the old or the new page, accessible again.
 */
int migrate_misplaced_transhuge_page(struct mm_struct *mm, struct vm_area_struct *vma, pmd_t *pmd,
				     pmd_t entry, unsigned long address, struct page *page, int node);
