/*
 * The decompressors' allocator hook, backed by memblock while the kernel has no page allocator.
 * Each block carries a small header with its size so that it can be given back to memblock.
 * Start-up code only: memblock is not locked and stops serving once the page allocator takes
 * over, at which point this file moves to vmalloc.
 */
#include <quarn/bug.h>
#include <quarn/decompress/alloc.h>
#include <quarn/kernel.h>
#include <quarn/memblock.h>
#include <quarn/string.h>

namespace {

struct alloc_header {
	size_t size;    /* whole reservation, header included */
	size_t magic;
};

static_assert(sizeof(alloc_header) == 16, "blocks must stay 16-byte aligned");

constexpr size_t ALLOC_MAGIC = 0x6465636f6d70ul;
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
	auto *h = static_cast<alloc_header *>(memblock_alloc_raw(total, ALLOC_ALIGN));
	if (!h)
		return nullptr;
	h->size = total;
	h->magic = ALLOC_MAGIC;
	in_use += total;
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
	if (h->magic != ALLOC_MAGIC) {
		WARN(1, "decompress_free: %p was not allocated here\n", ptr);
		return;
	}
	h->magic = 0;
	in_use -= h->size;
	memblock_free(h, h->size);
}

extern "C" size_t decompress_alloc_in_use(void)
{
	return in_use;
}
