/*
 * The decompressors' allocator hook. Each block carries a small header with its size and where
 * it came from. Before the general allocator is up, blocks come from memblock (start-up code
 * runs alone then: memblock is not locked); after that, the free ranges memblock still lists
 * belong to the page allocator, so blocks come from kvmalloc and go back with kvfree.
 */
#include <quarn/bug.h>
#include <quarn/decompress/alloc.h>
#include <quarn/kernel.h>
#include <quarn/memblock.h>
#include <quarn/slab.h>
#include <quarn/atomic.h>
#include <quarn/string.h>

namespace {

struct alloc_header {
	size_t size;    /* whole reservation, header included */
	size_t magic;   /* ALLOC_MAGIC (boot memory) or ALLOC_MAGIC_KV (kvmalloc) */
};

static_assert(sizeof(alloc_header) == 16, "blocks must stay 16-byte aligned");

constexpr size_t ALLOC_MAGIC = 0x6465636f6d70ul;
constexpr size_t ALLOC_MAGIC_KV = 0x6465636f6d71ul;
constexpr size_t ALLOC_ALIGN = 16;

size_t in_use;

} // namespace

extern "C" void *decompress_alloc(size_t size)
{
	if (size == 0)
		size = 1;
	if (size > (~(size_t)0 >> 1))
		return nullptr;
	size_t total = ALIGN(size + sizeof(alloc_header), ALLOC_ALIGN);
	bool kv = slab_is_available();
	auto *h = static_cast<alloc_header *>(kv ? kvmalloc(total, GFP_KERNEL)
						 : memblock_alloc_raw(total, ALLOC_ALIGN));
	if (!h)
		return nullptr;
	h->size = total;
	h->magic = kv ? ALLOC_MAGIC_KV : ALLOC_MAGIC;
	__atomic_fetch_add(&in_use, total, __ATOMIC_RELAXED);
	return h + 1;
}

extern "C" void *decompress_calloc(size_t nmemb, size_t size)
{
	size_t bytes;
	if (__builtin_mul_overflow(nmemb, size, &bytes))
		return nullptr;
	void *p = decompress_alloc(bytes);
	if (p)
		memset(p, 0, bytes);
	return p;
}

extern "C" void decompress_free(void *ptr)
{
	if (!ptr)
		return;
	auto *h = static_cast<alloc_header *>(ptr) - 1;
	if (h->magic != ALLOC_MAGIC && h->magic != ALLOC_MAGIC_KV) {
		WARN(1, "decompress_free: %p was not allocated here\n", ptr);
		return;
	}
	bool kv = h->magic == ALLOC_MAGIC_KV;
	h->magic = 0;
	__atomic_fetch_sub(&in_use, h->size, __ATOMIC_RELAXED);
	if (kv)
		kvfree(h);
	else
		memblock_free(h, h->size);
}

extern "C" size_t decompress_alloc_in_use(void)
{
	return __atomic_load_n(&in_use, __ATOMIC_RELAXED);
}
