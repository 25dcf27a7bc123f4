/*
 * ZURU object caches: slot layout and order choice, slab pages and their freelists, the per-CPU
 * fast paths, the slow paths over per-CPU and per-node partial lists, and cache start-up.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/bitops.h>
#include <quarn/percpu.h>
#include <quarn/vmstat.h>
#include <quarn/page-flags.h>
#include <quarn/rcupdate.h>
#include <quarn/ratelimit.h>
#include <quarn/log2.h>
#include <quarn/smp.h>
#include <quarn/cpuhotplug.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "zuru_internal.h"
#include <quarn/random.h>

static_assert(__builtin_offsetof(struct page, freelist) % 16 == 0, "freelist/counters exchanged as a pair");
static_assert(sizeof(struct kmem_cache_cpu) == 32, "per-CPU record is 32 bytes");

/* Boot options. */
unsigned int zuru_min_order;
unsigned int zuru_max_order = 3;
unsigned int zuru_min_objects;

struct kmem_cache *kmem_cache;
struct kmem_cache *kmem_cache_node;

/* ---- the pair exchanges ---------------------------------------------------------------- */

static inline bool cmpxchg16b_local(void *ptr, unsigned long o1, unsigned long o2, unsigned long n1,
				    unsigned long n2)
{
	bool ok;
	__asm__ __volatile__("cmpxchg16b %1"
			     : "=@ccz"(ok), "+m"(*(volatile __int128 *)ptr), "+a"(o1), "+d"(o2)
			     : "b"(n1), "c"(n2)
			     : "memory");
	return ok;
}

/* Set at start-up; without the instruction the per-CPU pair is exchanged with interrupts off. */
bool zuru_have_cx16;

/* Exchanges this CPU's (freelist, tid) pair; only this CPU writes it, so no bus lock is needed. */
static inline bool this_cpu_cmpxchg_double(struct kmem_cache_cpu *c, void *o1, unsigned long o2, void *n1,
					   unsigned long n2)
{
	if (likely(zuru_have_cx16))
		return cmpxchg16b_local(&c->freelist, (unsigned long)o1, o2, (unsigned long)n1, n2);
	unsigned long flags;
	local_irq_save(flags);
	bool ok = (void *)c->freelist == o1 && c->tid == o2;
	if (ok) {
		c->freelist = (void **)n1;
		c->tid = n2;
	}
	local_irq_restore(flags);
	return ok;
}

static inline bool cmpxchg16b_locked(void *ptr, unsigned long o1, unsigned long o2, unsigned long n1,
				     unsigned long n2)
{
	bool ok;
	__asm__ __volatile__("lock cmpxchg16b %1"
			     : "=@ccz"(ok), "+m"(*(volatile __int128 *)ptr), "+a"(o1), "+d"(o2)
			     : "b"(n1), "c"(n2)
			     : "memory");
	return ok;
}

void slab_lock(struct page *page)
{
	while (test_and_set_bit_lock(PG_locked, &page->flags))
		cpu_relax();
}

void slab_unlock(struct page *page)
{
	clear_bit_unlock(PG_locked, &page->flags);
}

/* Changes a slab's (freelist, counters) pair as one unit; false when it no longer held old. */
static bool cmpxchg_double_slab(struct kmem_cache *s, struct page *page, void *freelist_old,
				unsigned long counters_old, void *freelist_new, unsigned long counters_new)
{
	if (s->flags & SLAB_CMPXCHG_DOUBLE)
		return cmpxchg16b_locked(&page->freelist, (unsigned long)freelist_old, counters_old,
					 (unsigned long)freelist_new, counters_new);
	unsigned long flags;
	local_irq_save(flags);
	slab_lock(page);
	bool ok = page->freelist == freelist_old && page->counters == counters_old;
	if (ok) {
		page->freelist = freelist_new;
		page->counters = counters_new;
	}
	slab_unlock(page);
	local_irq_restore(flags);
	if (!ok)
		cpu_relax();
	return ok;
}

/* Counter words built from their fields. */
struct slab_counters {
	union {
		unsigned long counters;
		struct {
			unsigned inuse : 16;
			unsigned objects : 15;
			unsigned frozen : 1;
		};
	};
};

struct kmem_cache_cpu *this_cpu_slab(struct kmem_cache *s)
{
	return &s->cpu_slab[smp_processor_id()];
}

struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node]; }

/* ---- layout ---------------------------------------------------------------------------- */

void *fixup_red_left(struct kmem_cache *s, void *p)
{
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE))
		p = (char *)p + s->red_left_pad;
	return p;
}

bool check_valid_pointer(struct kmem_cache *s, struct page *page, void *object)
{
	if (!object)
		return true;
	char *base = (char *)page_address(page);
	char *obj = (char *)object;
	if (kmem_cache_debug(s) && (s->flags & SLAB_RED_ZONE))
		obj -= s->red_left_pad;
	if (obj < base || obj >= base + (unsigned long)page->objects * s->size ||
	    (unsigned long)(obj - base) % s->size)
		return false;
	return true;
}

static inline struct kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return { (order << OO_SHIFT) + (unsigned int)((PAGE_SIZE << order) / size) };
}

static int slab_order(unsigned int size, unsigned int min_objects, unsigned int max_order,
		      unsigned int fract_leftover)
{
	unsigned int min_order = zuru_min_order;
	if ((PAGE_SIZE << min_order) / size > MAX_OBJS_PER_PAGE)
		return get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;
	unsigned int order;
	for (order = max(min_order, (unsigned int)get_order((unsigned long)min_objects * size));
	     order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size % size <= slab_size / fract_leftover)
			break;
	}
	return (int)order;
}

static int calculate_order(unsigned int size)
{
	unsigned int min_objects = zuru_min_objects;
	if (!min_objects)
		min_objects = 4 * ((unsigned int)fls(nr_cpu_ids) + 1);
	unsigned int max_objects = (unsigned int)((PAGE_SIZE << zuru_max_order) / size);
	min_objects = min(min_objects, max_objects);

	while (min_objects > 1) {
		for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
			int order = slab_order(size, min_objects, zuru_max_order, fraction);
			if (order <= (int)zuru_max_order)
				return order;
		}
		min_objects--;
	}
	int order = slab_order(size, 1, zuru_max_order, 1);
	if (order <= (int)zuru_max_order)
		return order;
	order = slab_order(size, 1, MAX_ORDER, 1);
	if (order < (int)MAX_ORDER)
		return order;
	return -ENOSYS;
}

int calculate_sizes(struct kmem_cache *s, int forced_order)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, 8U);

	if ((flags & SLAB_POISON) && !(flags & SLAB_DESTROY_BY_RCU) && !s->ctor)
		s->flags |= SLAB_OBJECT_POISON;
	else
		s->flags &= ~SLAB_OBJECT_POISON;

	if ((flags & SLAB_RED_ZONE) && size == s->object_size)
		size += sizeof(void *);
	s->inuse = size;

	if ((flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON)) || s->ctor ||
	    ((flags & SLAB_RED_ZONE) && s->object_size < sizeof(void *))) {
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = 0;
	}
	if (flags & SLAB_STORE_USER)
		size += 2 * TRACK_SIZE;
	if (flags & SLAB_RED_ZONE) {
		s->red_left_pad = ALIGN((unsigned int)sizeof(void *), s->align);
		size += sizeof(void *) + s->red_left_pad;
	} else {
		s->red_left_pad = 0;
	}
	size = ALIGN(size, s->align);
	s->size = size;

	int order = forced_order >= 0 ? forced_order : calculate_order(size);
	if (order < 0)
		return 0;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (s->flags & SLAB_CACHE_DMA)
		s->allocflags |= GFP_DMA;
	if (s->flags & SLAB_CACHE_DMA32)
		s->allocflags |= GFP_DMA32;
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make((unsigned int)get_order(size), size);
	if (oo_objects(s->oo) > oo_objects(s->max))
		s->max = s->oo;
	return !!oo_objects(s->oo);
}

/* ---- slab pages ------------------------------------------------------------------------ */

static struct page *alloc_slab_page(struct kmem_cache *s, gfp_t flags, int node,
				    struct kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	struct page *page = node == NUMA_NO_NODE ? alloc_pages(flags, order)
						  : __alloc_pages_node(node, flags, order);
	if (page)
		mod_node_page_state(page_pgdat(page),
				    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE,
				    1L << order);
	return page;
}

static void setup_object(struct kmem_cache *s, struct page *page, void *object)
{
	setup_object_debug(s, page, object);
	if (s->ctor)
		s->ctor(object);
}

/* ---- freelist randomisation ------------------------------------------------------------ */

/* Four-word Tausworthe generator, seeded once per sequence. */
struct zuru_rnd_state {
	u32 s1, s2, s3, s4;
};

static u32 zuru_prandom_u32_state(struct zuru_rnd_state *st)
{
#define TAUSWORTHE(s, a, b, c, d) ((((s) & (c)) << (d)) ^ ((((s) << (a)) ^ (s)) >> (b)))
	st->s1 = TAUSWORTHE(st->s1, 6U, 13U, 4294967294U, 18U);
	st->s2 = TAUSWORTHE(st->s2, 2U, 27U, 4294967288U, 2U);
	st->s3 = TAUSWORTHE(st->s3, 13U, 21U, 4294967280U, 7U);
	st->s4 = TAUSWORTHE(st->s4, 3U, 12U, 4294967168U, 13U);
#undef TAUSWORTHE
	return st->s1 ^ st->s2 ^ st->s3 ^ st->s4;
}

static void zuru_prandom_seed_state(struct zuru_rnd_state *st, u64 seed)
{
	u32 i = (u32)((seed >> 32) ^ (seed << 10) ^ seed);
	st->s1 = i < 2 ? i + 2 : i;
	st->s2 = i < 8 ? i + 8 : i;
	st->s3 = i < 16 ? i + 16 : i;
	st->s4 = i < 128 ? i + 128 : i;
	for (int k = 0; k < 10; k++)
		zuru_prandom_u32_state(st);
}

static int cache_random_seq_create(struct kmem_cache *s, unsigned int count, gfp_t gfp)
{
	if (count < 2 || s->random_seq)
		return 0;
	s->random_seq = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp);
	if (!s->random_seq)
		return -ENOMEM;
	u64 seed = 0;
	get_random_bytes(&seed, sizeof(seed));
	struct zuru_rnd_state st;
	zuru_prandom_seed_state(&st, seed);
	for (unsigned int i = 0; i < count; i++)
		s->random_seq[i] = i;
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int j = zuru_prandom_u32_state(&st) % (i + 1);
		unsigned int tmp = s->random_seq[i];
		s->random_seq[i] = s->random_seq[j];
		s->random_seq[j] = tmp;
	}
	return 0;
}

void cache_random_seq_destroy(struct kmem_cache *s)
{
	kfree(s->random_seq);
	s->random_seq = nullptr;
}

int init_cache_random_seq(struct kmem_cache *s)
{
	if (s->random_seq)
		return 0;
	int err = cache_random_seq_create(s, oo_objects(s->oo), GFP_KERNEL);
	if (err) {
		pr_err("ZURU: Unable to initialize free list for %s\n", s->name);
		return err;
	}
	if (s->random_seq)
		for (unsigned int i = 0; i < oo_objects(s->oo); i++)
			s->random_seq[i] *= s->size;
	return 0;
}

/* Links a new slab's objects in the cache's random order; false when it has no sequence. */
static bool shuffle_freelist(struct kmem_cache *s, struct page *page)
{
	/*
	 * A layout change through sysfs swaps the sequence: read it once, then the shape it was
	 * built for, and skip the shuffle when this slab holds more objects than it covers.
	 */
	const unsigned int *seq = READ_ONCE(s->random_seq);
	barrier();
	unsigned int count = READ_ONCE(s->oo.x) & OO_MASK;
	if (page->objects < 2 || !seq || page->objects > count)
		return false;
	u32 r = 0;
	get_random_bytes(&r, sizeof(r));
	unsigned int pos = r % count;
	unsigned long page_limit = (unsigned long)page->objects * s->size;
	char *start = (char *)fixup_red_left(s, page_address(page));

	auto next_entry = [&]() -> void * {
		unsigned long idx;
		do {
			idx = seq[pos];
			if (++pos >= count)
				pos = 0;
		} while (unlikely(idx >= page_limit));
		return start + idx;
	};
	void *cur = next_entry();
	setup_object(s, page, cur);
	page->freelist = cur;
	for (unsigned int idx = 1; idx < page->objects; idx++) {
		void *next = next_entry();
		setup_object(s, page, next);
		BUG_ON(next == cur);
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return true;
}

static struct page *allocate_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	struct kmem_cache_order_objects oo = s->oo;
	flags &= gfp_allowed_mask;
	bool blocking = gfpflags_allow_blocking(flags);
	if (blocking)
		local_irq_enable();

	flags |= s->allocflags;
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if (blocking && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (flags | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) &
			    ~(__GFP_RECLAIM | __GFP_NOFAIL);

	struct page *page = alloc_slab_page(s, alloc_gfp, node, oo);
	if (unlikely(!page)) {
		oo = s->min;
		page = alloc_slab_page(s, flags, node, oo);
		if (unlikely(!page)) {
			if (blocking)
				local_irq_disable();
			return nullptr;
		}
	}

	page->objects = oo_objects(oo) & 0x7fff;
	page->slab_cache = s;
	__SetPageSlab(page);
	if (page->index == ~0UL)
		SetPageActive(page); /* slab taken from the emergency reserves */

	char *start = (char *)page_address(page);
	if (s->flags & SLAB_POISON)
		memset(start, POISON_INUSE, PAGE_SIZE << oo_order(oo));

	if (!shuffle_freelist(s, page)) {
		void *first = fixup_red_left(s, start);
		void *p = first;
		for (unsigned int idx = 0; idx < page->objects; idx++) {
			setup_object(s, page, p);
			void *next = idx + 1 < page->objects ? (char *)p + s->size : nullptr;
			BUG_ON(next == p);
			set_freepointer(s, p, next);
			p = next;
		}
		page->freelist = first;
	}
	page->inuse = page->objects;
	page->frozen = 1;

	if (blocking)
		local_irq_disable();
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	if (n) {
		atomic_long_inc(&n->nr_slabs);
		atomic_long_add(page->objects, &n->total_objects);
	}
	return page;
}

/* Slab page flags that may not reach the page allocator from a slab request. */
constexpr gfp_t GFP_SLAB_BUG_MASK = 0xff800006U;
constexpr gfp_t GFP_RECLAIM_PLACEMENT_MASK = 0x3beee0U;

struct page *new_slab(struct kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK)) {
		gfp_t invalid = flags & GFP_SLAB_BUG_MASK;
		flags &= ~GFP_SLAB_BUG_MASK;
		pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid,
			&invalid, flags, &flags);
		dump_stack();
	}
	return allocate_slab(s, flags & GFP_RECLAIM_PLACEMENT_MASK, node);
}

static void __free_slab(struct kmem_cache *s, struct page *page)
{
	unsigned int order = compound_order(page);
	int pages = 1 << order;
	ClearPageActive(page);
	__ClearPageSlab(page);
	page->mapping = nullptr;
	page->slab_cache = nullptr;
	page->freelist = nullptr;
	page->counters = 0;
	mod_node_page_state(page_pgdat(page),
			    (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE : NR_SLAB_UNRECLAIMABLE, -pages);
	INIT_LIST_HEAD(&page->lru);
	__free_pages(page, order);
}

/* The RCU head overlays the slab list only: the page still names its cache. */
static void rcu_free_slab(struct callback_head *head)
{
	struct page *page = container_of(head, struct page, callback_head);
	__free_slab(page->slab_cache, page);
}

void discard_slab(struct kmem_cache *s, struct page *page)
{
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	atomic_long_add(-1, &n->nr_slabs);
	atomic_long_add(-(long)page->objects, &n->total_objects);
	/* RCU readers may still look at objects of a SLAB_DESTROY_BY_RCU slab: keep its pages. */
	if (unlikely(s->flags & SLAB_DESTROY_BY_RCU))
		call_rcu(&page->callback_head, rcu_free_slab);
	else
		__free_slab(s, page);
}

/* ---- node lists ------------------------------------------------------------------------ */

void add_partial(struct kmem_cache_node *n, struct page *page, bool tail)
{
	n->nr_partial++;
	if (tail)
		list_add_tail(&page->slab_list, &n->partial);
	else
		list_add(&page->slab_list, &n->partial);
}

void remove_partial(struct kmem_cache_node *n, struct page *page)
{
	list_del(&page->slab_list);
	n->nr_partial--;
}

static void add_full(struct kmem_cache *s, struct kmem_cache_node *n, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_add(&page->slab_list, &n->full);
}

static void remove_full(struct kmem_cache *s, struct page *page)
{
	if (s->flags & SLAB_STORE_USER)
		list_del(&page->slab_list);
}

void init_kmem_cache_node(struct kmem_cache_node *n)
{
	spin_lock_init(&n->list_lock);
	n->nr_partial = 0;
	INIT_LIST_HEAD(&n->partial);
	atomic_long_set(&n->nr_slabs, 0);
	atomic_long_set(&n->total_objects, 0);
	INIT_LIST_HEAD(&n->full);
}

/* ---- unfreezing ------------------------------------------------------------------------ */

enum slab_modes { M_NONE, M_PARTIAL, M_FULL, M_FREE };

void deactivate_slab(struct kmem_cache *s, struct page *page, void *freelist, struct kmem_cache_cpu *c)
{
	struct kmem_cache_node *n = get_node(s, page_to_nid(page));
	enum slab_modes l = M_NONE, m = M_NONE;
	bool tail = page->freelist != nullptr;
	bool locked = false;
	unsigned long irqflags = 0;
	void *nextfree;

	/* Stage one: move all but the last CPU-freelist object back onto the slab's own list. */
	while (freelist && (nextfree = get_freepointer(s, freelist))) {
		if ((s->flags & SLAB_SANITY_CHECKS) && !check_valid_pointer(s, page, nextfree)) {
			extern void object_err(struct kmem_cache *, struct page *, u8 *, const char *);
			extern __printf(2, 3) void slab_fix(struct kmem_cache *, const char *, ...);
			object_err(s, page, (u8 *)freelist, "Freechain corrupt");
			slab_fix(s, "Isolate corrupted freechain");
			freelist = nullptr;
			break;
		}
		void *prior;
		unsigned long counters;
		do {
			prior = page->freelist;
			counters = page->counters;
			BUG_ON(freelist == prior);
			set_freepointer(s, freelist, prior);
		} while (!cmpxchg_double_slab(s, page, prior, counters, freelist, counters - 1));
		freelist = nextfree;
	}

	/* Stage two: unfreeze, putting the last object back, and file the slab. */
	struct slab_counters old, nw;
	void *old_freelist, *new_freelist;
	do {
		old_freelist = page->freelist;
		old.counters = page->counters;
		nw.counters = old.counters;
		if (freelist) {
			nw.inuse--;
			set_freepointer(s, freelist, old_freelist);
			new_freelist = freelist;
		} else {
			new_freelist = old_freelist;
		}
		nw.frozen = 0;

		if (!nw.inuse && n->nr_partial >= s->min_partial) {
			m = M_FREE;
		} else if (new_freelist) {
			m = M_PARTIAL;
			if (!locked) {
				locked = true;
				spin_lock_irqsave(&n->list_lock, irqflags);
			}
		} else {
			m = M_FULL;
			if (kmem_cache_debug(s) && !locked) {
				locked = true;
				spin_lock_irqsave(&n->list_lock, irqflags);
			}
		}
		if (l != m) {
			if (l == M_PARTIAL)
				remove_partial(n, page);
			else if (l == M_FULL)
				remove_full(s, page);
			if (m == M_PARTIAL)
				add_partial(n, page, tail);
			else if (m == M_FULL)
				add_full(s, n, page);
		}
		l = m;
	} while (!cmpxchg_double_slab(s, page, old_freelist, old.counters, new_freelist, nw.counters));

	if (locked)
		spin_unlock_irqrestore(&n->list_lock, irqflags);
	if (m == M_FREE)
		discard_slab(s, page);
	c->page = nullptr;
	c->freelist = nullptr;
}

void unfreeze_partials(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	struct kmem_cache_node *n = nullptr;
	struct page *discard = nullptr, *page;
	unsigned long irqflags = 0;

	while ((page = c->partial)) {
		c->partial = page->next;
		struct kmem_cache_node *n2 = get_node(s, page_to_nid(page));
		if (n != n2) {
			if (n)
				spin_unlock_irqrestore(&n->list_lock, irqflags);
			n = n2;
			spin_lock_irqsave(&n->list_lock, irqflags);
		}
		struct slab_counters old, nw;
		void *fl;
		do {
			fl = page->freelist;
			old.counters = page->counters;
			nw.counters = old.counters;
			nw.frozen = 0;
		} while (!cmpxchg_double_slab(s, page, fl, old.counters, fl, nw.counters));

		if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
			page->next = discard;
			discard = page;
		} else {
			add_partial(n, page, true);
		}
	}
	if (n)
		spin_unlock_irqrestore(&n->list_lock, irqflags);
	while (discard) {
		page = discard;
		discard = discard->next;
		discard_slab(s, page);
	}
}

static void put_cpu_partial(struct kmem_cache *s, struct page *page, int drain)
{
	/* Interrupts off: a free from an interrupt handler could otherwise lose a queued slab. */
	unsigned long flags;
	local_irq_save(flags);
	struct kmem_cache_cpu *c = this_cpu_slab(s);
	struct page *oldpage = c->partial;
	int pages = 0, pobjects = 0;

	if (oldpage) {
		pobjects = oldpage->pobjects;
		pages = oldpage->pages;
		if (drain && pobjects > (int)s->cpu_partial) {
			unfreeze_partials(s, c);
			oldpage = nullptr;
			pobjects = 0;
			pages = 0;
		}
	}
	pages++;
	pobjects += page->objects - page->inuse;
	page->pages = pages;
	page->pobjects = pobjects;
	page->next = oldpage;
	c->partial = page;

	if (!s->cpu_partial)
		unfreeze_partials(s, c);
	local_irq_restore(flags);
}

void flush_slab(struct kmem_cache *s, struct kmem_cache_cpu *c)
{
	if (c->page) {
		deactivate_slab(s, c->page, c->freelist, c);
		c->tid++;
	}
	unfreeze_partials(s, c);
}

static void flush_cpu_slab(void *info)
{
	struct kmem_cache *s = (struct kmem_cache *)info;
	flush_slab(s, &s->cpu_slab[smp_processor_id()]);
}

/*
 * A CPU's slab and partial list are touched only by that CPU with its interrupts off, so each
 * online CPU flushes its own through a cross-CPU call; the records of CPUs that are not online
 * have no owner running and are flushed from here. The hot-plug lock keeps the online set still.
 */
void flush_all(struct kmem_cache *s)
{
	cpus_read_lock();
	on_each_cpu(flush_cpu_slab, s, 1);
	unsigned long flags;
	local_irq_save(flags);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (!cpu_online(cpu))
			flush_slab(s, &s->cpu_slab[cpu]);
	local_irq_restore(flags);
	cpus_read_unlock();
}

/* ---- allocation ------------------------------------------------------------------------ */

static void *get_partial_node(struct kmem_cache *s, struct kmem_cache_node *n, struct kmem_cache_cpu *c)
{
	void *object = nullptr;
	unsigned int available = 0;
	struct page *page, *page2;

	if (!n || !n->nr_partial)
		return nullptr;
	spin_lock(&n->list_lock);
	list_for_each_entry_safe(page, page2, &n->partial, slab_list) {
		struct slab_counters old, nw;
		void *fl = page->freelist;
		old.counters = page->counters;
		nw.counters = old.counters;
		unsigned int free = old.objects - old.inuse;
		void *taken;
		if (!object) {
			nw.inuse = old.objects;
			taken = nullptr;
		} else {
			taken = fl;
		}
		nw.frozen = 1;
		if (!cmpxchg_double_slab(s, page, fl, old.counters, taken, nw.counters))
			break;
		remove_partial(n, page);
		WARN_ON(!fl);
		available += free;
		if (!object) {
			c->page = page;
			object = fl;
		} else {
			put_cpu_partial(s, page, 0);
		}
		if (kmem_cache_debug(s) || available > s->cpu_partial / 2)
			break;
	}
	spin_unlock(&n->list_lock);
	return object;
}

static void *get_partial(struct kmem_cache *s, int node, struct kmem_cache_cpu *c)
{
	int searchnode = node == NUMA_NO_NODE ? numa_mem_id() : node;
	void *object = get_partial_node(s, get_node(s, searchnode), c);
	if (object || node != NUMA_NO_NODE)
		return object;
	if (!s->remote_node_defrag_ratio)
		return nullptr;
	int nid;
	for_each_node_state(nid, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, nid);
		if (nid != searchnode && n && n->nr_partial > s->min_partial) {
			object = get_partial_node(s, n, c);
			if (object)
				return object;
		}
	}
	return nullptr;
}

/* Takes the slab's whole own freelist for the CPU; the slab stays frozen when it gave any. */
static void *get_freelist(struct kmem_cache *s, struct page *page)
{
	struct slab_counters old, nw;
	void *fl;
	do {
		fl = page->freelist;
		old.counters = page->counters;
		nw.counters = old.counters;
		nw.inuse = page->objects;
		nw.frozen = fl != nullptr;
	} while (!cmpxchg_double_slab(s, page, fl, old.counters, nullptr, nw.counters));
	return fl;
}

static void slab_out_of_memory(struct kmem_cache *s, gfp_t gfpflags, int nid)
{
	static struct ratelimit_state zuru_oom_rs = RATELIMIT_STATE_INIT(zuru_oom_rs, 1250, 10);
	if ((gfpflags & __GFP_NOWARN) || !__ratelimit(&zuru_oom_rs))
		return;
	pr_warn("ZURU: Unable to allocate memory on node %d, gfp=%#x(%pGg)\n", nid, gfpflags, &gfpflags);
	pr_warn("  cache: %s, object size: %u, buffer size: %u, default order: %u, min order: %u\n", s->name,
		s->object_size, s->size, oo_order(s->oo), oo_order(s->min));
	if (oo_order(s->min) > (unsigned int)get_order(s->object_size))
		pr_warn("  %s debugging increased min order, use zuru_debug=O to disable.\n", s->name);
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		unsigned long nr_free = 0, flags;
		struct page *page;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry(page, &n->partial, slab_list)
			nr_free += page->objects - page->inuse;
		spin_unlock_irqrestore(&n->list_lock, flags);
		pr_warn("  node %d: slabs: %ld, objs: %ld, free: %ld\n", node, atomic_long_read(&n->nr_slabs),
			atomic_long_read(&n->total_objects), nr_free);
	}
}

/* Slow path, interrupts disabled. */
static void *___slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			   struct kmem_cache_cpu *c)
{
	void *freelist;
	struct page *page;

	if (node != NUMA_NO_NODE && !node_state(node, N_NORMAL_MEMORY))
		node = NUMA_NO_NODE;
	page = c->page;
	if (!page)
		goto new_slab;
redo:
	if (node != NUMA_NO_NODE && page_to_nid(page) != node) {
		deactivate_slab(s, page, c->freelist, c);
		goto new_slab;
	}
	if (unlikely(PageActive(page) && !(gfpflags & __GFP_MEMALLOC))) {
		deactivate_slab(s, page, c->freelist, c);
		goto new_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = get_freelist(s, page);
	if (!freelist) {
		c->page = nullptr;
		goto new_slab;
	}
load_freelist:
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid++;
	return freelist;

new_slab:
	if (c->partial) {
		page = c->page = c->partial;
		c->partial = page->next;
		c->freelist = nullptr;
		goto redo;
	}
	if (s->ctor && (gfpflags & __GFP_ZERO))
		WARN_ON_ONCE(1);
	freelist = get_partial(s, node, c);
	if (freelist) {
		page = c->page;
	} else {
		page = new_slab(s, gfpflags, node);
		if (!page) {
			slab_out_of_memory(s, gfpflags, node);
			return nullptr;
		}
		c = this_cpu_slab(s);
		if (c->page) { /* an interrupt installed a CPU slab while pages were allocated */
			deactivate_slab(s, c->page, c->freelist, c);
			c->tid++;
		}
		freelist = page->freelist;
		page->freelist = nullptr;
		c->page = page;
	}
	if (likely(!kmem_cache_debug(s) && !(PageActive(page) && !(gfpflags & __GFP_MEMALLOC))))
		goto load_freelist;
	if (kmem_cache_debug(s) && !alloc_debug_processing(s, page, freelist, addr)) {
		c->page = nullptr; /* the slab was abandoned by the checks */
		c->freelist = nullptr;
		goto new_slab;
	}
	deactivate_slab(s, page, get_freepointer(s, freelist), c);
	return freelist;
}

static void *__slab_alloc(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	unsigned long flags;
	local_irq_save(flags);
	void *p = ___slab_alloc(s, gfpflags, node, addr, this_cpu_slab(s));
	local_irq_restore(flags);
	return p;
}

extern bool init_on_alloc;
extern bool init_on_free;

static inline bool slab_want_init(struct kmem_cache *s)
{
	return !s->ctor && !(s->flags & (SLAB_DESTROY_BY_RCU | SLAB_POISON));
}

void *slab_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr)
{
	void *object;
	struct kmem_cache_cpu *c;
	unsigned long tid;

	if (!s)
		return nullptr;
redo:
	c = this_cpu_slab(s);
	tid = READ_ONCE(c->tid);
	barrier();
	object = c->freelist;
	struct page *page = c->page;
	if (unlikely(!object || !page || (node != NUMA_NO_NODE && page_to_nid(page) != node))) {
		object = __slab_alloc(s, gfpflags, node, addr);
	} else {
		void *next = get_freepointer(s, object);
		/* Only this CPU writes its pair and the kernel does not preempt: no bus lock needed. */
		if (unlikely(!this_cpu_cmpxchg_double(c, object, tid, next, tid + 1)))
			goto redo;
		__builtin_prefetch((char *)next + s->offset);
	}
	if (unlikely(!object))
		return nullptr;
	if (init_on_free && slab_want_init(s))
		*(void **)((char *)object + s->offset) = nullptr;
	if ((gfpflags & __GFP_ZERO) || (init_on_alloc && slab_want_init(s)))
		memset(object, 0, s->object_size);
	return object;
}

void *kmem_cache_alloc(struct kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_);
}

void *kmem_cache_alloc_node(struct kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_);
}

void *kmem_cache_alloc_trace(struct kmem_cache *s, gfp_t gfpflags, size_t size)
{
	(void)size;
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_);
}

/* ---- free ------------------------------------------------------------------------------ */

static void __slab_free(struct kmem_cache *s, struct page *page, void *head, void *tail, int cnt,
			unsigned long addr)
{
	void *prior;
	bool was_frozen;
	struct slab_counters nw;
	unsigned long counters;
	struct kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	if (kmem_cache_debug(s) && !free_debug_processing(s, page, head, tail, cnt, addr))
		return;
	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = page->freelist;
		counters = page->counters;
		BUG_ON(tail == prior);
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen) {
			if (!kmem_cache_debug(s) && !prior) {
				nw.frozen = 1;
			} else {
				n = get_node(s, page_to_nid(page));
				spin_lock_irqsave(&n->list_lock, flags);
			}
		}
	} while (!cmpxchg_double_slab(s, page, prior, counters, head, nw.counters));

	if (likely(!n)) {
		if (nw.frozen && !was_frozen)
			put_cpu_partial(s, page, 1);
		return;
	}
	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		if (prior)
			remove_partial(n, page);
		else
			remove_full(s, page);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, page);
		return;
	}
	if (kmem_cache_debug(s) && !prior) {
		remove_full(s, page);
		add_partial(n, page, true);
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

static void slab_free_freelist(struct kmem_cache *s, struct page *page, void *head, void *tail, int cnt,
			       unsigned long addr)
{
	struct kmem_cache_cpu *c;
	unsigned long tid;
	void *tail_obj = tail ? tail : head;
redo:
	c = this_cpu_slab(s);
	tid = READ_ONCE(c->tid);
	barrier();
	if (likely(page == c->page && !kmem_cache_debug(s))) {
		void **freelist = READ_ONCE(c->freelist);
		BUG_ON(tail_obj == (void *)freelist); /* the same object freed twice in a row */
		set_freepointer(s, tail_obj, freelist);
		if (unlikely(!this_cpu_cmpxchg_double(c, freelist, tid, head, tid + 1)))
			goto redo;
	} else {
		__slab_free(s, page, head, tail_obj, cnt, addr);
	}
}

void slab_free_one(struct kmem_cache *s, struct page *page, void *x, unsigned long addr)
{
	if (init_on_free && slab_want_init(s)) {
		memset(x, 0, s->object_size);
		unsigned int rsize = (s->flags & SLAB_RED_ZONE) ? s->red_left_pad : 0;
		memset((char *)x + s->inuse, 0, s->size - s->inuse - rsize);
	}
	slab_free_freelist(s, page, x, nullptr, 1, addr);
}

void kmem_cache_free(struct kmem_cache *s, void *x)
{
	if (!x)
		return;
	struct page *page = compound_head(virt_to_page(x));
	if (WARN_ONCE(!PageSlab(page), "%s: Object is not a Slab page!\n", "virt_to_cache"))
		return;
	struct kmem_cache *cachep = page->slab_cache;
	if (!cachep)
		return;
	WARN_ONCE(s && cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", "cache_from_obj", s->name,
		  cachep->name);
	slab_free_one(cachep, page, x, _RET_IP_);
}

int kmem_cache_alloc_bulk(struct kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	for (size_t i = 0; i < size; i++) {
		p[i] = slab_alloc_node(s, flags, NUMA_NO_NODE, _RET_IP_);
		if (unlikely(!p[i])) {
			kmem_cache_free_bulk(s, i, p);
			return 0;
		}
	}
	return (int)size;
}

void kmem_cache_free_bulk(struct kmem_cache *s, size_t size, void **p)
{
	if (WARN_ON(!size))
		return;
	for (size_t i = size; i-- > 0;) {
		if (!p[i])
			continue;
		if (s)
			kmem_cache_free(s, p[i]);
		else
			kfree(p[i]);
		p[i] = nullptr;
	}
}

