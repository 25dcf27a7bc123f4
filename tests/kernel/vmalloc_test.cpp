/*
 * vmalloc on the live page tables: allocation sizes and contents, agreement of vmalloc_to_page
 * with the page tables, the unmapped guard page, lazy purge, vmap of given pages, vm_map_ram
 * blocks, failures that leave nothing behind, and the /proc/vmallocinfo text.
 */
#include <quarn/ktest.h>
#include <quarn/vmalloc.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/vmstat.h>
#include <asm/pgtable.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>

/* The PTE mapping addr, or NULL when some level is empty. */
static pte_t *kernel_pte(unsigned long addr)
{
	unsigned int level;
	pte_t *pte = lookup_address(addr, &level);
	return (pte && level == PG_LEVEL_4K) ? pte : nullptr;
}

static bool page_mapped_at(unsigned long addr)
{
	pte_t *pte = kernel_pte(addr);
	return pte && pte_present(*pte);
}

/* Allocate, fill, check every page against the page tables and the guard page, free. */
static void check_sizes(struct ktest *t, const unsigned long *sizes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		unsigned long size = sizes[i];
		unsigned long before = vmalloc_nr_pages();
		unsigned char *p = (unsigned char *)vmalloc(size);
		KASSERT_TRUE(t, p != nullptr);
		unsigned long a = (unsigned long)p;
		unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
		KEXPECT_EQ(t, a & (PAGE_SIZE - 1), 0UL);
		KEXPECT_TRUE(t, a >= VMALLOC_START && a + PAGE_ALIGN(size) <= VMALLOC_END);
		KEXPECT_TRUE(t, is_vmalloc_addr(p));
		/* A page array above one page is vmalloc'ed too, and counted. */
		unsigned long array_bytes = pages * sizeof(struct page *);
		unsigned long array_pages = array_bytes > PAGE_SIZE ? PAGE_ALIGN(array_bytes) >> PAGE_SHIFT : 0;
		KEXPECT_EQ(t, vmalloc_nr_pages(), before + pages + array_pages);
		KEXPECT_EQ(t, is_vmalloc_addr(find_vm_area(p)->pages), array_pages != 0);

		for (unsigned long off = 0; off < size; off += 512)
			p[off] = (unsigned char)(off >> 9) ^ (unsigned char)i;
		p[size - 1] = 0xa5;

		unsigned long bad = 0, mismatched = 0;
		for (unsigned long off = 0; off + 1 < size; off += 512)
			if (p[off] != ((unsigned char)(off >> 9) ^ (unsigned char)i))
				bad++;
		KEXPECT_EQ(t, bad, 0UL);
		KEXPECT_EQ(t, p[size - 1], 0xa5);

		for (unsigned long pg = 0; pg < pages; pg++) {
			pte_t *pte = kernel_pte(a + pg * PAGE_SIZE);
			struct page *page = vmalloc_to_page(p + pg * PAGE_SIZE);
			if (!pte || !page || pte_pfn(*pte) != page_to_pfn(page) ||
			    (pte_val(*pte) & (_PAGE_NX | _PAGE_RW | _PAGE_GLOBAL)) !=
				    (_PAGE_NX | _PAGE_RW | _PAGE_GLOBAL))
				mismatched++;
		}
		KEXPECT_EQ(t, mismatched, 0UL);
		/* The guard page after the area is never mapped. */
		KEXPECT_FALSE(t, page_mapped_at(a + pages * PAGE_SIZE));
		KEXPECT_TRUE(t, vmalloc_to_page(p + pages * PAGE_SIZE) == nullptr);

		struct vm_struct *vm = find_vm_area(p);
		KASSERT_TRUE(t, vm != nullptr);
		KEXPECT_EQ(t, vm->size, (pages + 1) * PAGE_SIZE);
		KEXPECT_EQ(t, vm->nr_pages, (unsigned int)pages);
		KEXPECT_EQ(t, vm->flags, VMAREA_ALLOC);

		/*
		 * Every page the area owns, its data and a vmalloc'ed page array, is held here over
		 * the free: afterwards ours must be the only reference left (a page vfree kept is a
		 * leak, whatever else the machine allocates meanwhile).
		 */
		unsigned long owned = pages + array_pages;
		struct page **held = (struct page **)vmalloc(owned * sizeof(*held));
		KASSERT_TRUE(t, held != nullptr);
		for (unsigned long pg = 0; pg < pages; pg++)
			held[pg] = vmalloc_to_page(p + pg * PAGE_SIZE);
		for (unsigned long pg = 0; pg < array_pages; pg++)
			held[pages + pg] = vmalloc_to_page((char *)vm->pages + pg * PAGE_SIZE);
		for (unsigned long pg = 0; pg < owned; pg++)
			get_page(held[pg]);

		vfree(p);
		KEXPECT_FALSE(t, page_mapped_at(a));
		KEXPECT_TRUE(t, find_vm_area(p) == nullptr);
		unsigned long kept = 0;
		for (unsigned long pg = 0; pg < owned; pg++) {
			kept += page_ref_count(held[pg]) != 1;
			put_page(held[pg]);
		}
		KEXPECT_EQ(t, kept, 0UL);
		vfree(held);
		KEXPECT_EQ(t, vmalloc_nr_pages(), before);
	}
}

static void vmalloc_sizes(struct ktest *t)
{
	/* 16 MiB needs a page array of 32 KiB, itself vmalloc'ed. */
	static const unsigned long sizes[] = { 1, 4096, 4097, 65536, 1UL << 20, 16UL << 20 };
	check_sizes(t, sizes, ARRAY_SIZE(sizes));
	/* Again over the ranges the first round freed lazily. */
	check_sizes(t, sizes, ARRAY_SIZE(sizes));
}

static void vmalloc_64m(struct ktest *t)
{
	static const unsigned long sizes[] = { 64UL << 20 };
	check_sizes(t, sizes, ARRAY_SIZE(sizes));
}

static void vzalloc_zeroes_and_vfree_null(struct ktest *t)
{
	unsigned long size = 3 * PAGE_SIZE + 100;
	unsigned char *p = (unsigned char *)vzalloc(size);
	KASSERT_TRUE(t, p != nullptr);
	unsigned long nonzero = 0;
	for (unsigned long i = 0; i < size; i++)
		nonzero += p[i] != 0;
	KEXPECT_EQ(t, nonzero, 0UL);
	vfree(p);
	vfree(nullptr);
	vunmap(nullptr);
}

/* Two allocations are disjoint, and freed ranges are reused after a purge. */
static void vmalloc_lazy_purge(struct ktest *t)
{
	vm_unmap_aliases(); /* no older lazily freed range below ours */
	void *a = vmalloc(8 * PAGE_SIZE);
	void *b = vmalloc(8 * PAGE_SIZE);
	KASSERT_TRUE(t, a && b);
	KEXPECT_TRUE(t, (char *)b >= (char *)a + 9 * PAGE_SIZE || (char *)a >= (char *)b + 9 * PAGE_SIZE);
	vfree(a);
	vfree(b);

	static char text[4096];
	vmallocinfo_format(text, sizeof(text));
	KEXPECT_TRUE(t, strstr(text, "unpurged vm_area") != nullptr);

	vm_unmap_aliases();
	vmallocinfo_format(text, sizeof(text));
	KEXPECT_TRUE(t, strstr(text, "unpurged vm_area") == nullptr);

	/* The lowest hole is found again: the same address comes back. */
	void *c = vmalloc(8 * PAGE_SIZE);
	KEXPECT_TRUE(t, c == a || c == b);
	vfree(c);
}

static void vmap_given_pages(struct ktest *t)
{
	struct page *pages[3];
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL);
		KASSERT_TRUE(t, pg != nullptr);
	}
	for (int i = 0; i < 3; i++)
		memset(page_address(pages[i]), 'a' + i, PAGE_SIZE);

	char *v = (char *)vmap(pages, 3, VMAREA_MAP, PAGE_KERNEL);
	KASSERT_TRUE(t, v != nullptr);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, v[i * PAGE_SIZE], 'a' + i);
		KEXPECT_EQ(t, v[i * PAGE_SIZE + PAGE_SIZE - 1], 'a' + i);
		KEXPECT_TRUE(t, vmalloc_to_page(v + i * PAGE_SIZE) == pages[i]);
	}
	KEXPECT_FALSE(t, page_mapped_at((unsigned long)v + 3 * PAGE_SIZE));
	v[PAGE_SIZE + 7] = 'Z';
	KEXPECT_EQ(t, ((char *)page_address(pages[1]))[7], 'Z');

	vunmap(v);
	KEXPECT_FALSE(t, page_mapped_at((unsigned long)v));
	/* The pages belong to the caller and survive. */
	KEXPECT_EQ(t, ((char *)page_address(pages[2]))[100], 'c');
	for (auto &pg : pages)
		__free_page(pg);

	/* More pages than RAM: refused before anything is reserved. */
	KEXPECT_TRUE(t, vmap(pages, (unsigned int)totalram_pages() + 1, VMAREA_MAP, PAGE_KERNEL) ==
				nullptr);
}

static void vm_map_ram_blocks(struct ktest *t)
{
	static struct page *pages[65];
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL);
		KASSERT_TRUE(t, pg != nullptr);
	}
	for (int i = 0; i < 65; i++)
		*(int *)page_address(pages[i]) = i;

	/* Small mappings share a 1 MiB block: consecutive one-page requests are adjacent. */
	char *m1 = (char *)vm_map_ram(&pages[0], 1, NUMA_NO_NODE, PAGE_KERNEL);
	char *m2 = (char *)vm_map_ram(&pages[1], 1, NUMA_NO_NODE, PAGE_KERNEL);
	KASSERT_TRUE(t, m1 && m2);
	KEXPECT_EQ(t, (unsigned long)m2, (unsigned long)m1 + PAGE_SIZE);
	KEXPECT_EQ(t, (unsigned long)m1 >> 20, (unsigned long)m2 >> 20);
	KEXPECT_EQ(t, *(int *)m1, 0);
	KEXPECT_EQ(t, *(int *)m2, 1);

	/* 64 pages still use a block; 65 get their own area. */
	char *m64 = (char *)vm_map_ram(pages, 64, NUMA_NO_NODE, PAGE_KERNEL);
	char *m65 = (char *)vm_map_ram(pages, 65, NUMA_NO_NODE, PAGE_KERNEL);
	KASSERT_TRUE(t, m64 && m65);
	/* Blocks hand pages out upwards from offset 0. */
	KEXPECT_EQ(t, (unsigned long)m64, (unsigned long)m2 + PAGE_SIZE);
	KEXPECT_EQ(t, *(int *)(m64 + 63 * PAGE_SIZE), 63);
	KEXPECT_EQ(t, *(int *)(m65 + 64 * PAGE_SIZE), 64);
	struct vmap_area *va = find_vmap_area((unsigned long)m65);
	KASSERT_TRUE(t, va != nullptr);
	KEXPECT_EQ(t, va->va_end - va->va_start, 65 * PAGE_SIZE);
	KEXPECT_TRUE(t, va->vm == nullptr);

	static char text[4096];
	vmallocinfo_format(text, sizeof(text));
	KEXPECT_TRUE(t, strstr(text, " vm_map_ram\n") != nullptr);

	vm_unmap_ram(m1, 1);
	vm_unmap_ram(m2, 1);
	vm_unmap_ram(m64, 64);
	vm_unmap_ram(m65, 65);
	KEXPECT_FALSE(t, page_mapped_at((unsigned long)m1));
	KEXPECT_FALSE(t, page_mapped_at((unsigned long)m65));
	/* The block has no live mapping left: flushing aliases frees it. */
	vm_unmap_aliases();
	KEXPECT_TRUE(t, find_vmap_area((unsigned long)m1) == nullptr);
	KEXPECT_TRUE(t, find_vmap_area((unsigned long)m65) == nullptr);

	for (auto &pg : pages)
		__free_page(pg);
}

/* Requests that must fail, each leaving nothing reserved. */
static void failing_requests(struct ktest *t)
{
	unsigned long vm_before = vmalloc_nr_pages();
	KEXPECT_TRUE(t, __vmalloc(0, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	KEXPECT_TRUE(t, __vmalloc((totalram_pages() + 1) * PAGE_SIZE, GFP_KERNEL | __GFP_NOWARN) ==
				nullptr);
	/* All of RAM fits the RAM count but never the free pages: fails part-way, gives all back. */
	KEXPECT_TRUE(t, __vmalloc(totalram_pages() * PAGE_SIZE,
				  GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY) == nullptr);
	/* No room in a tiny window: -EBUSY, nothing reserved. */
	struct vmap_area *va = alloc_vmap_area(2 * PAGE_SIZE, PAGE_SIZE, VMALLOC_START,
					       VMALLOC_START + PAGE_SIZE, NUMA_NO_NODE,
					       GFP_KERNEL | __GFP_NOWARN);
	KEXPECT_EQ(t, PTR_ERR(va), (long)-EBUSY);
	KEXPECT_EQ(t, vmalloc_nr_pages(), vm_before);
}

/* Tags the areas of the request below, so the area list shows whether any of them is left. */
static noinline void vmalloc_failure_marker(void)
{
	barrier();
}

static bool marker_area_listed(void)
{
	static char text[1 << 16];
	char tag[96];
	snprintf(tag, sizeof(tag), " %pS", (const void *)vmalloc_failure_marker);
	vmallocinfo_format(text, sizeof(text));
	return strstr(text, tag) != nullptr;
}

/*
 * A request that fails part-way gives back all it took: its data pages and the pages of its
 * page array (both in the vmalloc page count) and its areas (tagged with its own caller, so
 * other users of the vmalloc range do not enter the check).
 */
static void vmalloc_failures_leak_nothing(struct ktest *t)
{
	const void *tag = (const void *)vmalloc_failure_marker;
	unsigned long vm_before = vmalloc_nr_pages();
	void *p = __vmalloc_node_range(PAGE_SIZE, 1, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
				       PAGE_KERNEL, 0, NUMA_NO_NODE, tag);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_TRUE(t, marker_area_listed());
	vfree(p);
	KEXPECT_FALSE(t, marker_area_listed());

	failing_requests(t);
	KEXPECT_TRUE(t, __vmalloc_node_range(totalram_pages() * PAGE_SIZE, 1, VMALLOC_START,
					     VMALLOC_END,
					     GFP_KERNEL | __GFP_NOWARN | __GFP_NORETRY,
					     PAGE_KERNEL, 0, NUMA_NO_NODE, tag) == nullptr);
	KEXPECT_FALSE(t, marker_area_listed());
	KEXPECT_EQ(t, vmalloc_nr_pages(), vm_before);
}

static void vmalloc_alignment_and_ioremap_flags(struct ktest *t)
{
	/* An I/O area of 3 MiB is aligned to 4 MiB. */
	struct vm_struct *io = get_vm_area(3UL << 20, VMAREA_IOREMAP);
	KASSERT_TRUE(t, io != nullptr);
	KEXPECT_EQ(t, (unsigned long)io->addr & ((4UL << 20) - 1), 0UL);
	io->phys_addr = 0xfee00000;

	void *u = vmalloc_user(2 * PAGE_SIZE);
	KASSERT_TRUE(t, u != nullptr);
	static char text[8192];
	vmallocinfo_format(text, sizeof(text));
	KEXPECT_TRUE(t, strstr(text, " pages=2 vmalloc user N0=2\n") != nullptr);
	KEXPECT_TRUE(t, strstr(text, " phys=0x00000000fee00000 ioremap\n") != nullptr);

	free_vm_area(io);
	vfree(u);
}

KTEST_SUITE(vmalloc, KTEST_CASE(vmalloc_sizes), KTEST_CASE(vzalloc_zeroes_and_vfree_null),
	    KTEST_CASE(vmalloc_lazy_purge), KTEST_CASE(vmap_given_pages),
	    KTEST_CASE(vm_map_ram_blocks), KTEST_CASE(vmalloc_failures_leak_nothing),
	    KTEST_CASE(vmalloc_alignment_and_ioremap_flags));
KTEST_SUITE(vmalloc_big, KTEST_CASE(vmalloc_64m));
