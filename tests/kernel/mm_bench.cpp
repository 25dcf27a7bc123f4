/*
 * Benchmarks of the allocators' fast paths: an order-0 page through the per-CPU lists,
 * kmalloc(64), a 256-byte object cache, and a 1 MiB vmalloc area.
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

void mm_suite(struct kbench *b)
{
	struct kbench_op page = { .name = "page_alloc_free", .fn = page_op, .n = 1000 };
	kbench_run(b, &page);

	struct kbench_op km = { .name = "kmalloc64_kfree", .fn = kmalloc64_op, .n = 1000 };
	kbench_run(b, &km);

	struct kmem_cache *c = kmem_cache_create("bench_256", 256, 0, 0, nullptr);
	if (!c) {
		kbench_fail(b, "cache256_alloc_free", "no cache");
	} else {
		struct kbench_op co = { .name = "cache256_alloc_free", .fn = cache256_op, .arg = c, .n = 1000 };
		kbench_run(b, &co);
		kmem_cache_destroy(c);
	}

	/* The lazy purge makes every so many frees expensive: the pass averages it in. */
	struct kbench_op vm = { .name = "vmalloc1m_vfree", .fn = vmalloc1m_op, .n = 100, .bytes = 1UL << 20 };
	kbench_run(b, &vm);
}

} // namespace

KBENCH_SUITE(mm, mm_suite);
