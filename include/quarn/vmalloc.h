/* Virtually contiguous kernel memory: the vmalloc address space, its areas and its interfaces. */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/gfp.h>
#include <quarn/list.h>
#include <quarn/llist.h>
#include <quarn/rbtree.h>
#include <quarn/numa.h>
#include <asm/page_types.h>
#include <asm/pgtable_types.h>
#include <asm/pgtable_64_types.h>

struct page;

/* Flags of a vm_struct (fixed bit values; /proc/vmallocinfo prints the words of some). */
constexpr unsigned long VMAREA_IOREMAP = 0x1;
constexpr unsigned long VMAREA_ALLOC = 0x2;
constexpr unsigned long VMAREA_MAP = 0x4;
constexpr unsigned long VMAREA_USERMAP = 0x8;
constexpr unsigned long VMAREA_DMA_COHERENT = 0x10;
constexpr unsigned long VMAREA_UNINITIALIZED = 0x20;
constexpr unsigned long VMAREA_NO_GUARD = 0x40;
constexpr unsigned long VMAREA_FLUSH_RESET_PERMS = 0x100;

/* Older short names of the same bits. */
constexpr unsigned long VM_IOREMAP = VMAREA_IOREMAP;
constexpr unsigned long VM_VMALLOC = VMAREA_ALLOC;
constexpr unsigned long VM_UNINITIALIZED = VMAREA_UNINITIALIZED;
constexpr unsigned long VM_NO_GUARD = VMAREA_NO_GUARD;

/* One mapped area of the vmalloc range. */
struct vm_struct {
	struct vm_struct *next;  /* early list only */
	void *addr;
	unsigned long size;      /* bytes, guard page included unless VMAREA_NO_GUARD */
	unsigned long flags;
	struct page **pages;
	unsigned int nr_pages;
	phys_addr_t phys_addr;
	const void *caller;
};

/* A piece [va_start, va_end) of the address space: busy, free or waiting for the purge. */
struct vmap_area {
	unsigned long va_start;
	unsigned long va_end;
	struct rb_node rb_node;
	struct list_head list;
	union {
		unsigned long subtree_max_size; /* in the free tree */
		struct vm_struct *vm;           /* in the busy tree */
		struct llist_node purge_list;   /* waiting for the lazy purge */
	};
};

/* Bytes of an area that are mapped: the guard page is never mapped. */
static inline size_t get_vm_area_size(const struct vm_struct *area)
{
	return (area->flags & VMAREA_NO_GUARD) ? area->size : area->size - PAGE_SIZE;
}

/* Requests of at most this many pages share per-CPU 1 MiB blocks in vm_map_ram. */
constexpr unsigned int VMAP_MAX_ALLOC = 64;
constexpr unsigned int VMAP_BBMAP_BITS = 256;
constexpr unsigned long VMAP_BLOCK_SIZE = VMAP_BBMAP_BITS * PAGE_SIZE;

/* Start-up. */
void vmalloc_init(void);
void vm_area_add_early(struct vm_struct *vm);
void vm_area_register_early(struct vm_struct *vm, size_t align);

/* Allocation front ends: start of the area or NULL. */
void *vmalloc(unsigned long size);
void *vzalloc(unsigned long size);
void *vmalloc_node(unsigned long size, int node);
void *vzalloc_node(unsigned long size, int node);
void *vmalloc_user(unsigned long size);
void *vmalloc_32(unsigned long size);
void *vmalloc_32_user(unsigned long size);
void *vmalloc_exec(unsigned long size);
void *__vmalloc(unsigned long size, gfp_t gfp_mask, pgprot_t prot);
void *__vmalloc(unsigned long size, gfp_t gfp_mask);
void *__vmalloc_node_range(unsigned long size, unsigned long align, unsigned long start,
			   unsigned long end, gfp_t gfp_mask, pgprot_t prot, unsigned long vm_flags,
			   int node, const void *caller);
void *__vmalloc_node_flags_caller(unsigned long size, int node, gfp_t flags, const void *caller);
void vfree(const void *addr);

/* Mapping a caller's pages. */
void *vmap(struct page **pages, unsigned int count, unsigned long flags, pgprot_t prot);
void vunmap(const void *addr);
void *vm_map_ram(struct page **pages, unsigned int count, int node, pgprot_t prot);
void vm_unmap_ram(const void *mem, unsigned int count);
void vm_unmap_aliases(void);

/* Reserved areas. */
struct vm_struct *get_vm_area(unsigned long size, unsigned long flags);
struct vm_struct *get_vm_area_caller(unsigned long size, unsigned long flags, const void *caller);
struct vm_struct *__get_vm_area(unsigned long size, unsigned long flags, unsigned long start,
				unsigned long end);
struct vm_struct *__get_vm_area_caller(unsigned long size, unsigned long flags, unsigned long start,
				       unsigned long end, const void *caller);
struct vm_struct *find_vm_area(const void *addr);
struct vm_struct *remove_vm_area(const void *addr);
void free_vm_area(struct vm_struct *area);
[[nodiscard]] int map_vm_area(struct vm_struct *area, pgprot_t prot, struct page **pages);
int map_kernel_range_noflush(unsigned long addr, unsigned long size, pgprot_t prot,
			     struct page **pages);
void unmap_kernel_range_noflush(unsigned long addr, unsigned long size);
void unmap_kernel_range(unsigned long addr, unsigned long size);

/* The address allocator. */
struct vmap_area *alloc_vmap_area(unsigned long size, unsigned long align, unsigned long vstart,
				  unsigned long vend, int node, gfp_t gfp_mask);
struct vmap_area *find_vmap_area(unsigned long addr);
void free_vmap_area_noflush(struct vmap_area *va);
void set_iounmap_nonlazy(void);
unsigned long lazy_max_pages(void);

/*
 * Congruent areas for per-CPU chunks: nr_vms areas starting at base + offsets[i] for one
 * common base aligned to align. The array of areas, or NULL; undone by pcpu_free_vm_areas.
 */
struct vm_struct **pcpu_get_vm_areas(const unsigned long *offsets, const size_t *sizes, int nr_vms,
				     size_t align);
void pcpu_free_vm_areas(struct vm_struct **vms, int nr_vms);

/* Lookups. */
struct page *vmalloc_to_page(const void *addr);
unsigned long vmalloc_to_pfn(const void *addr);
unsigned long vmalloc_nr_pages(void);

static inline bool is_vmalloc_addr(const void *x)
{
	unsigned long addr = (unsigned long)x;
	return addr >= VMALLOC_START && addr < VMALLOC_END;
}
bool is_vmalloc_or_module_addr(const void *x);

/*
 * The text of /proc/vmallocinfo, written into buf (at most size bytes, NUL-terminated when
 * size > 0). Returns the length of the whole text, which may exceed size.
 */
size_t vmallocinfo_format(char *buf, size_t size);

void vmalloc_sync_mappings(void);
void vmalloc_sync_unmappings(void);
