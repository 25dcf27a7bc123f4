/*
 * Migration of a process's anonymous memory to and from device memory the CPU cannot address
 * (device-private pages): the driver collects and unmaps a virtual range, copies the data
 * itself, and the page tables are switched to its pages, which appear in them as
 * device-private entries. A CPU access to such an entry calls the page map's migrate_to_ram.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/mm.h>

struct vm_area_struct;
struct vm_fault;
struct page;

/* Source and destination entries: frame number << MIGRATE_PFN_SHIFT plus these bits. */
#define MIGRATE_PFN_VALID   (1UL << 0)
#define MIGRATE_PFN_MIGRATE (1UL << 1)
#define MIGRATE_PFN_LOCKED  (1UL << 2)
#define MIGRATE_PFN_WRITE   (1UL << 3)
#define MIGRATE_PFN_SHIFT   6

static inline unsigned long migrate_pfn(unsigned long pfn)
{
	return (pfn << MIGRATE_PFN_SHIFT) | MIGRATE_PFN_VALID;
}
struct page *migrate_pfn_to_page(unsigned long mpfn);

struct migrate_vma {
	struct vm_area_struct *vma;
	unsigned long *dst;  /* one entry per page, filled by the driver */
	unsigned long *src;  /* one entry per page, filled by migrate_vma_setup */
	unsigned long cpages; /* pages selected for migration */
	unsigned long npages; /* entries filled */
	unsigned long start;
	unsigned long end;
};

/* Collects, locks and unmaps the pages of [start, end): 0, or -EINVAL for a bad range. */
int migrate_vma_setup(struct migrate_vma *args);
/* Moves each page's state to its destination (or inserts it at an empty address). */
void migrate_vma_pages(struct migrate_vma *args);
/* Points the page tables at the new pages (or back at the old ones) and lets go of both. */
void migrate_vma_finalize(struct migrate_vma *args);

/* Whether page belongs to device memory the CPU cannot address. */
bool is_device_private_page(const struct page *page);

/* Device-private entries in page tables: not present, naming the device page. */
bool is_device_private_pte(pte_t pte);
pte_t make_device_private_pte(struct page *page, bool write);
struct page *device_private_pte_page(pte_t pte);
bool device_private_pte_write(pte_t pte);

/* The fault path met a device-private entry: the page map brings the page back. */
vm_fault_t do_device_private_fault(struct vm_fault *vmf);
/* Fork copies a device-private entry (read-only in both for a CoW area); rss counted. */
void copy_device_private_pte(struct mm_struct *src_mm, pte_t *src_pte, unsigned long addr,
			     struct vm_area_struct *vma, pte_t *entry, long *rss);
/* Unmapping dropped a device-private entry: its mapping and reference go. */
void zap_device_private_pte(pte_t entry, long *rss);
