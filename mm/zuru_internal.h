/* Shared between the ZURU allocator files: slab state, layout helpers and the debug hooks. */
#pragma once
#include <quarn/slab.h>
#include <quarn/mm.h>
#include <quarn/list.h>

extern struct list_head slab_caches;
extern struct list_head slab_root_caches;
extern spinlock_t slab_mutex; /* no sleeping locks yet: one CPU, boot and process context */
extern bool slab_nomerge;
extern struct kmem_cache *kmem_cache;
extern slab_flags_t zuru_debug;

constexpr unsigned int OO_SHIFT = 16;
constexpr unsigned int OO_MASK = (1U << OO_SHIFT) - 1;
constexpr unsigned int MAX_OBJS_PER_PAGE = 32767;
constexpr unsigned int TRACK_SIZE = 152;
constexpr u8 SLUB_RED_INACTIVE = 0xbb;
constexpr u8 SLUB_RED_ACTIVE = 0xcc;
constexpr u8 POISON_INUSE = 0x5a;
constexpr u8 POISON_FREE = 0x6b;
constexpr u8 POISON_END = 0xa5;

static inline unsigned int oo_order(struct kmem_cache_order_objects x) { return x.x >> OO_SHIFT; }
static inline unsigned int oo_objects(struct kmem_cache_order_objects x) { return x.x & OO_MASK; }

static inline bool kmem_cache_debug(const struct kmem_cache *s) { return s->flags & SLAB_DEBUG_FLAGS; }

/* Free pointers are stored as next ^ random ^ byte-swapped address of the pointer word. */
static inline void *freelist_ptr(const struct kmem_cache *s, void *ptr, unsigned long ptr_addr)
{
	return (void *)((unsigned long)ptr ^ s->random ^ __builtin_bswap64(ptr_addr));
}
static inline void *get_freepointer(const struct kmem_cache *s, void *object)
{
	unsigned long addr = (unsigned long)object + s->offset;
	return freelist_ptr(s, *(void **)addr, addr);
}
static inline void set_freepointer(const struct kmem_cache *s, void *object, void *fp)
{
	unsigned long addr = (unsigned long)object + s->offset;
	*(void **)addr = freelist_ptr(s, fp, addr);
}

int calculate_sizes(struct kmem_cache *s, int forced_order);
int __kmem_cache_create(struct kmem_cache *s, slab_flags_t flags);
int __kmem_cache_shutdown(struct kmem_cache *s);
int __kmem_cache_shrink(struct kmem_cache *s);
void __kmem_cache_release(struct kmem_cache *s);
void kmem_cache_release(struct kmem_cache *s);
int slab_unmergeable(struct kmem_cache *s);

/* The /sys/kernel/slab tree (zuru_sysfs.cpp). */
int sysfs_slab_add(struct kmem_cache *s);
int sysfs_slab_alias(struct kmem_cache *s, const char *name);
void sysfs_slab_unlink(struct kmem_cache *s);
void sysfs_slab_release(struct kmem_cache *s);

/* Validation and call-site summaries (zuru_debug.cpp). */
enum track_item { TRACK_ALLOC, TRACK_FREE };
long validate_slab_cache(struct kmem_cache *s);
ssize_t list_locations(struct kmem_cache *s, char *buf, enum track_item alloc);
struct kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
				      slab_flags_t flags, void (*ctor)(void *));
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name,
			      void (*ctor)(void *));
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
void create_boot_cache(struct kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(slab_flags_t flags);
void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr);
void slab_free_one(struct kmem_cache *s, struct page *page, void *x, unsigned long addr);

/* Debug hooks (zuru_debug.cpp). */
void setup_object_debug(struct kmem_cache *s, struct page *page, void *object);
int alloc_debug_processing(struct kmem_cache *s, struct page *page, void *object, unsigned long addr);
int free_debug_processing(struct kmem_cache *s, struct page *page, void *head, void *tail, int bulk_cnt,
			  unsigned long addr);
void list_slab_objects(struct kmem_cache *s, struct page *page, const char *text);
void *fixup_red_left(struct kmem_cache *s, void *p);
bool check_valid_pointer(struct kmem_cache *s, struct page *page, void *object);
void slab_lock(struct page *page);
bool zuru_disable_higher_order_debug(void);
void slab_unlock(struct page *page);

/* Shared between the allocation paths (zuru.cpp) and cache life (zuru_init.cpp). */
extern unsigned int zuru_min_order, zuru_max_order, zuru_min_objects;
extern struct kmem_cache *kmem_cache_node;
extern bool zuru_have_cx16;
struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s);
struct kmem_cache_node *get_node(struct kmem_cache *s, int node);
void add_partial(struct kmem_cache_node *n, struct page *page, bool tail);
void remove_partial(struct kmem_cache_node *n, struct page *page);
void init_kmem_cache_node(struct kmem_cache_node *n);
struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node);
void discard_slab(struct kmem_cache *s, struct page *page);
void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist, struct kmem_cache_cpu *c);
void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c);
void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c);
void flush_all(struct kmem_cache *s);
int init_cache_random_seq(struct kmem_cache *s);
void cache_random_seq_destroy(struct kmem_cache *s);
