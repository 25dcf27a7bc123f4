/*
 * ZURU cache life: shrinking and shutting down, opening a cache (flags, layout, tuning values,
 * per-node and per-CPU records), the boot options and the start-up that builds the allocator.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/log2.h>
#include <quarn/percpu.h>
#include <asm/irqflags.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include "zuru_internal.h"
#include <quarn/random.h>

/* ---- shrinking and shutdown ------------------------------------------------------------ */

int __kmem_cache_shrink(struct kmem_cache *s)
{
	int ret = 0;
	flush_all(s);
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		struct list_head discard, promote[32];
		INIT_LIST_HEAD(&discard);
		for (auto &l : promote)
			INIT_LIST_HEAD(&l);
		struct page *page, *t;
		unsigned long flags;
		spin_lock_irqsave(&n->list_lock, flags);
		list_for_each_entry_safe(page, t, &n->partial, slab_list) {
			int free = page->objects - page->inuse;
			BUG_ON(free <= 0);
			if (free == page->objects) {
				list_move(&page->slab_list, &discard);
				n->nr_partial--;
			} else if (free <= 32) {
				list_move(&page->slab_list, promote + free - 1);
			}
		}
		for (int i = 31; i >= 0; i--)
			list_splice(promote + i, &n->partial);
		spin_unlock_irqrestore(&n->list_lock, flags);
		list_for_each_entry_safe(page, t, &discard, slab_list)
			discard_slab(s, page);
		if (atomic_long_read(&n->nr_slabs))
			ret = 1;
	}
	return ret;
}

int __kmem_cache_shutdown(struct kmem_cache *s)
{
	flush_all(s);
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		if (!n)
			continue;
		struct list_head discard;
		INIT_LIST_HEAD(&discard);
		struct page *page, *t;
		BUG_ON(irqs_disabled());
		spin_lock_irq(&n->list_lock);
		list_for_each_entry_safe(page, t, &n->partial, slab_list) {
			if (!page->inuse) {
				remove_partial(n, page);
				list_add(&page->slab_list, &discard);
			} else {
				list_slab_objects(s, page, "Objects remaining in %s on __kmem_cache_shutdown()");
			}
		}
		spin_unlock_irq(&n->list_lock);
		list_for_each_entry_safe(page, t, &discard, slab_list)
			discard_slab(s, page);
		if (n->nr_partial || atomic_long_read(&n->nr_slabs))
			return 1;
	}
	return 0;
}

/* ---- opening a cache ------------------------------------------------------------------- */

static struct kmem_cache_cpu boot_cpu_slab_pool[256];
static unsigned int boot_cpu_slab_used;

static int alloc_kmem_cache_cpus(struct kmem_cache *s)
{
	if (boot_cpu_slab_used + nr_cpu_ids <= ARRAY_SIZE(boot_cpu_slab_pool)) {
		s->cpu_slab = &boot_cpu_slab_pool[boot_cpu_slab_used];
		boot_cpu_slab_used += nr_cpu_ids;
	} else {
		/* Later caches' records come from kmalloc, one record per possible CPU. */
		s->cpu_slab = (struct kmem_cache_cpu *)kcalloc(nr_cpu_ids, sizeof(struct kmem_cache_cpu), GFP_KERNEL);
		if (!s->cpu_slab)
			return 0;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		s->cpu_slab[cpu] = {};
		s->cpu_slab[cpu].tid = cpu;
	}
	return 1;
}

static void free_kmem_cache_cpus(struct kmem_cache *s)
{
	struct kmem_cache_cpu *c = s->cpu_slab;
	s->cpu_slab = nullptr;
	if (c >= boot_cpu_slab_pool && c < boot_cpu_slab_pool + ARRAY_SIZE(boot_cpu_slab_pool))
		return; /* boot records are never reused */
	kfree(c);
}

static void free_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = s->node[node];
		s->node[node] = nullptr;
		if (n)
			kmem_cache_free(kmem_cache_node, n);
	}
}

void __kmem_cache_release(struct kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_kmem_cache_cpus(s);
	free_kmem_cache_nodes(s);
}

/* The first cache's node records are carved from its own first slab. */
static void early_kmem_cache_node_alloc(int node)
{
	BUG_ON(kmem_cache_node->size < sizeof(struct kmem_cache_node));
	struct page *page = new_slab(kmem_cache_node, GFP_NOWAIT, node);
	BUG_ON(!page);
	if (page_to_nid(page) != node) {
		pr_err("ZURU: Unable to allocate memory from node %d\n", node);
		pr_err("ZURU: Allocating a useless per node structure in order to be able to continue\n");
	}
	struct kmem_cache_node *n = (struct kmem_cache_node *)page->freelist;
	BUG_ON(!n);
	page->freelist = get_freepointer(kmem_cache_node, n);
	page->inuse = 1;
	page->frozen = 0;
	kmem_cache_node->node[node] = n;
	init_kmem_cache_node(n);
	atomic_long_inc(&n->nr_slabs);
	atomic_long_add(page->objects, &n->total_objects);
	add_partial(n, page, false);
}

static int init_kmem_cache_nodes(struct kmem_cache *s)
{
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		if (slab_state == DOWN) {
			early_kmem_cache_node_alloc(node);
			continue;
		}
		struct kmem_cache_node *n =
			(struct kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node, GFP_KERNEL, node);
		if (!n) {
			free_kmem_cache_nodes(s);
			return 0;
		}
		init_kmem_cache_node(n);
		s->node[node] = n;
	}
	return 1;
}

static unsigned long get_random_long_seed(void)
{
	unsigned long v = 0;
	get_random_bytes(&v, sizeof(v));
	return v;
}

static int kmem_cache_open(struct kmem_cache *s, slab_flags_t flags)
{
	s->flags = kmem_cache_flags(s->size, flags, s->name, s->ctor);
	s->random = get_random_long_seed();
	if (!calculate_sizes(s, -1))
		goto error;
	if (zuru_disable_higher_order_debug() && get_order(s->size) > get_order(s->object_size)) {
		/* Debug metadata would raise the page order: drop it and lay out again. */
		s->flags &= ~(SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER);
		s->offset = 0;
		if (!calculate_sizes(s, -1))
			goto error;
	}
	if (boot_cpu_has(X86_FEATURE_CX16) && !(s->flags & (SLAB_SANITY_CHECKS | SLAB_STORE_USER | SLAB_TRACE)))
		s->flags |= SLAB_CMPXCHG_DOUBLE;

	s->min_partial = min(10UL, max(5UL, (unsigned long)ilog2(s->size) / 2));
	if (kmem_cache_debug(s))
		s->cpu_partial = 0;
	else if (s->size >= PAGE_SIZE)
		s->cpu_partial = 2;
	else if (s->size >= 1024)
		s->cpu_partial = 6;
	else if (s->size >= 256)
		s->cpu_partial = 13;
	else
		s->cpu_partial = 30;
	s->remote_node_defrag_ratio = 1000;

	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (alloc_kmem_cache_cpus(s))
		return 0;
	free_kmem_cache_nodes(s);
error:
	cache_random_seq_destroy(s);
	return -EINVAL;
}

int __kmem_cache_create(struct kmem_cache *s, slab_flags_t flags)
{
	/* No sysfs yet: the cache directory is added once it exists. */
	return kmem_cache_open(s, flags);
}

/* ---- boot options ---------------------------------------------------------------------- */

static int __init setup_zuru_min_order(char *str)
{
	int v;
	if (get_option(&str, &v))
		zuru_min_order = (unsigned int)v;
	return 1;
}
__setup("zuru_min_order=", setup_zuru_min_order);

static int __init setup_zuru_max_order(char *str)
{
	int v;
	if (get_option(&str, &v))
		zuru_max_order = min((unsigned int)v, (unsigned int)MAX_ORDER - 1);
	return 1;
}
__setup("zuru_max_order=", setup_zuru_max_order);

static int __init setup_zuru_min_objects(char *str)
{
	int v;
	if (get_option(&str, &v))
		zuru_min_objects = (unsigned int)v;
	return 1;
}
__setup("zuru_min_objects=", setup_zuru_min_objects);

/* ---- start-up -------------------------------------------------------------------------- */

static struct kmem_cache *__init bootstrap(struct kmem_cache *static_cache)
{
	struct kmem_cache *s = (struct kmem_cache *)kmem_cache_zalloc(kmem_cache, GFP_NOWAIT);
	BUG_ON(!s);
	memcpy(s, static_cache, kmem_cache->object_size);
	unsigned long flags;
	local_irq_save(flags);
	flush_slab(s, &s->cpu_slab[smp_processor_id()]);
	local_irq_restore(flags);
	int node;
	for_each_node_state(node, N_NORMAL_MEMORY) {
		struct kmem_cache_node *n = get_node(s, node);
		struct page *p;
		list_for_each_entry(p, &n->partial, slab_list)
			p->slab_cache = s;
		list_for_each_entry(p, &n->full, slab_list)
			p->slab_cache = s;
	}
	list_add(&s->list, &slab_caches);
	list_add(&s->root_list, &slab_root_caches);
	return s;
}

void __init kmem_cache_init(void)
{
	static __initdata struct kmem_cache boot_kmem_cache, boot_kmem_cache_node;

	zuru_have_cx16 = boot_cpu_has(X86_FEATURE_CX16);
	kmem_cache_node = &boot_kmem_cache_node;
	kmem_cache = &boot_kmem_cache;
	create_boot_cache(kmem_cache_node, "kmem_cache_node", sizeof(struct kmem_cache_node), SLAB_HWCACHE_ALIGN,
			  0, 0);
	slab_state = PARTIAL;
	create_boot_cache(kmem_cache, "kmem_cache",
			  __builtin_offsetof(struct kmem_cache, node) + nr_node_ids * sizeof(struct kmem_cache_node *),
			  SLAB_HWCACHE_ALIGN, 0, 0);
	kmem_cache = bootstrap(&boot_kmem_cache);
	kmem_cache_node = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches(0);

	/* Caches made before kmalloc worked get their random order now. */
	{
		spin_guard guard(&slab_mutex);
		struct kmem_cache *s;
		list_for_each_entry(s, &slab_caches, list)
			(void)init_cache_random_seq(s);
	}

	pr_info("ZURU: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n", boot_cpu_data.x86_cache_alignment,
		zuru_min_order, zuru_max_order, zuru_min_objects, nr_cpu_ids, nr_node_ids);
}

void __init kmem_cache_init_late(void)
{
}
