/*
 * Page reclaim and the LRU lists: adding pages, aging them, isolating them for reclaim or
 * migration and putting them back; direct and background reclaim.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/list.h>
#include <quarn/mmzone.h>

struct page;
struct pglist_data;
struct vm_area_struct;
struct zonelist;
struct address_space;
struct mem_cgroup;

/* Slab pages freed by the slab allocator while a reclaim run is installed on the task. */
struct reclaim_state {
	unsigned long reclaimed_slab;
};

/* Tunables of reclaim (vm.swappiness, vm.min_free_kbytes... live with their owners). */
extern int vm_swappiness;
extern int page_cluster;
extern unsigned long total_swap_pages;
extern atomic_long_t nr_swap_pages;

/* The swap-cache part of the memory report. */
void show_swap_cache_info(void);
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }

/* --- LRU addition and aging (page vectors) --- */
void __lru_cache_add(struct page *page);
void lru_cache_add(struct page *page);
void lru_cache_add_anon(struct page *page);
void lru_cache_add_file(struct page *page);
void lru_cache_add_active_or_unevictable(struct page *page, struct vm_area_struct *vma);
void mark_page_accessed(struct page *page);
void activate_page(struct page *page);
void deactivate_file_page(struct page *page);
void deactivate_page(struct page *page);
void mark_page_lazyfree(struct page *page);
void rotate_reclaimable_page(struct page *page);
void lru_add_drain_all(void);
void swap_setup(void);

/* --- Single pages off and back on the lists --- */
/* Takes page off its LRU list with a reference held: 0, or -EBUSY when it is not on one. */
int isolate_lru_page(struct page *page);
/* Puts an isolated page back on the right list and drops the isolation reference. */
void putback_lru_page(struct page *page);
/* Whether page may go on an evictable list (not mlocked, mapping not unevictable). */
bool page_evictable(struct page *page);
void check_move_unevictable_pages(struct page **pages, int nr);

/* The last mapping of an mlocked page went: it becomes evictable again. */
void clear_page_mlock(struct page *page);
/* A page mapped by a locked area: counted as mlocked and moved to the unevictable list. */
void mlock_vma_page(struct page *page);
/* Charges (or gives back) size bytes of locked shared memory to user's RLIMIT_MEMLOCK. */
struct user_struct;
bool user_shm_lock(size_t size, struct user_struct *user);
void user_shm_unlock(size_t size, struct user_struct *user);
/* The pages already mapped in [start, end) of vma follow its new lock state. */
void mlock_vma_pages_range(struct vm_area_struct *vma, unsigned long start, unsigned long end,
			   bool lock);

typedef unsigned isolate_mode_t;
#define ISOLATE_MODE_UNMAPPED    ((isolate_mode_t)0x2)
#define ISOLATE_MODE_ASYNC       ((isolate_mode_t)0x4)
#define ISOLATE_MODE_UNEVICTABLE ((isolate_mode_t)0x8)
int __isolate_lru_page(struct page *page, isolate_mode_t mode);

/* --- Reclaim --- */
unsigned long try_to_free_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask,
				nodemask_t *mask);
unsigned long shrink_all_memory(unsigned long nr_to_reclaim);
/* Reclaims a list of isolated pages now, ignoring recent use; the number freed. */
unsigned long reclaim_pages(struct list_head *page_list);
unsigned long zone_reclaimable_pages(struct zone *zone);
unsigned long lruvec_lru_size(struct lruvec *lruvec, enum lru_list lru, int zone_idx);
void wakeup_raroze(struct zone *zone, gfp_t gfp_mask, int order, enum zone_type classzone_idx);
int raroze_run(int nid);
void raroze_stop(int nid);
int node_reclaim(struct pglist_data *pgdat, gfp_t mask, unsigned int order);
extern int node_reclaim_mode;
/* Drops a clean, unmapped page-cache page from its mapping; 1 when it went. */
int remove_mapping(struct address_space *mapping, struct page *page);

/* --- Working-set detection --- */
void *workingset_eviction(struct page *page);
void workingset_refault(struct page *page, void *shadow);
void workingset_activation(struct page *page);
/* Page-cache tree callback: keeps nodes holding only shadow entries on the shadow list. */
struct xa_node;
void workingset_update_node(struct xa_node *node);

/* --- Freeing every reclaimable kernel object (vm.drop_caches, memory failure) --- */
void drop_slab(void);
void drop_slab_node(int nid);
