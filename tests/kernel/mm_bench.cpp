/*
 * Benchmarks of the allocators' fast paths: an order-0 page through the per-CPU lists,
 * kmalloc(64), a 256-byte object cache, and a 1 MiB vmalloc area. Each figure says how many
 * bytes the initialisation switches ("init_on_alloc", "init_on_free", "page_poison") make
 * it clear; `make bench` also runs this suite with "init_on_alloc=0" to show the
 * allocators' own cost.
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>

namespace {

void page_op(void *arg, unsigned long i)
{
	struct page *p = alloc_pages(GFP_KERNEL, 0);
	if (p)
		__free_pages(p, 0);
}

void kmalloc64_op(void *arg, unsigned long i)
{
	kfree(kmalloc(64, GFP_KERNEL));
}

void cache256_op(void *arg, unsigned long i)
{
	auto *c = static_cast<struct kmem_cache *>(arg);
	void *o = kmem_cache_alloc(c, GFP_KERNEL);
	if (o)
		kmem_cache_free(c, o);
}

void vmalloc1m_op(void *arg, unsigned long i)
{
	vfree(vmalloc(1UL << 20));
}

/* Bytes one page allocation and free clear: at most one of the switches clears the page. */
size_t page_cleared(void)
{
	return want_init_on_alloc(GFP_KERNEL) || want_init_on_free() || page_poisoning_enabled()
		       ? PAGE_SIZE
		       : 0;
}

/* Bytes an object allocation and free of a plain cache (no constructor) clear. */
size_t object_cleared(size_t size)
{
	return (want_init_on_alloc(GFP_KERNEL) ? size : 0) + (want_init_on_free() ? size : 0);
}

void mm_suite(struct kbench *b)
{
	struct kbench_op page = { .name = "page_alloc_free", .fn = page_op, .n = 1000,
				  .cleared = page_cleared() };
	kbench_run(b, &page);

	struct kbench_op km = { .name = "kmalloc64_kfree", .fn = kmalloc64_op, .n = 1000,
				.cleared = object_cleared(64) };
	kbench_run(b, &km);

	struct kmem_cache *c = kmem_cache_create("bench_256", 256, 0, 0, nullptr);
	if (!c) {
		kbench_fail(b, "cache256_alloc_free", "no cache");
	} else {
		struct kbench_op co = { .name = "cache256_alloc_free", .fn = cache256_op, .arg = c, .n = 1000,
					.cleared = object_cleared(256) };
		kbench_run(b, &co);
		kmem_cache_destroy(c);
	}

	/* The lazy purge makes every so many frees expensive: the pass averages it in. */
	struct kbench_op vm = { .name = "vmalloc1m_vfree", .fn = vmalloc1m_op, .n = 100,
				.cleared = 256 * page_cleared() };
	kbench_run(b, &vm);
}

} // namespace

KBENCH_SUITE(mm, mm_suite);
