/*
 * Offlining a memory block that holds an in-use huge-pool page: the page (here a page of a
 * hugetlbfs file's cache, placed in the movable zone) is migrated out with its data, the
 * file's slot names the new page, and the block comes back online.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/hugetlb.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/gfp.h>
#include <quarn/string.h>
#include <quarn/memory_hotplug.h>
#include <quarn/mmzone.h>
#include <quarn/err.h>

static constexpr unsigned long BLOCK_PAGES = 1UL << (27 - PAGE_SHIFT); /* one 128 MiB block */

static unsigned char hm_pattern(unsigned long base, unsigned long off)
{
	return (unsigned char)(base * 13 + off * 5 + 1);
}

/* A movable block without boot memory reserved in it can go offline. */
static bool block_can_go(unsigned long b)
{
	if (!is_mem_section_removable(b, BLOCK_PAGES))
		return false;
	for (unsigned long pfn = b; pfn < b + BLOCK_PAGES; pfn++)
		if (pfn_valid(pfn) && PageReserved(pfn_to_page(pfn)))
			return false;
	return true;
}

static void offline_block_with_huge_page(struct ktest *t)
{
	struct hstate *h = size_to_hstate(2UL << 20);
	if (!KEXPECT_TRUE(t, h != nullptr))
		return;
	struct user_struct *user = nullptr;
	struct file *file = hugetlb_file_setup("hugemig-test", huge_page_size(h), VM_NORESERVE, &user,
					       HUGETLB_ANONHUGE_INODE, 21);
	if (!KEXPECT_TRUE(t, !IS_ERR(file)))
		return;
	struct address_space *mapping = file->f_mapping;
	long nr_before = (long)h->nr_huge_pages;

	/*
	 * A page of a removable block of the movable zone (boot memory reserved inside a block
	 * keeps it from going), taken into the file's cache as an in-use pool page.
	 */
	struct page *page = nullptr, *spare[64];
	int nr_spare = 0;
	while (nr_spare < 64) {
		struct page *p = alloc_migrate_huge_page(h, GFP_HIGHUSER_MOVABLE, NUMA_NO_NODE, nullptr);
		if (!p)
			break;
		unsigned long b = page_to_pfn(p) & ~(BLOCK_PAGES - 1);
		if (zone_idx(page_zone(p)) == ZONE_MOVABLE && block_can_go(b)) {
			page = p;
			break;
		}
		spare[nr_spare++] = p;
	}
	while (nr_spare)
		put_page(spare[--nr_spare]);
	if (!KEXPECT_TRUE(t, page != nullptr)) {
		fput(file);
		return;
	}
	unsigned long nr = pages_per_huge_page(h);
	for (unsigned long i = 0; i < nr; i++) {
		unsigned char *a = (unsigned char *)page_address(page + i);
		memset(a, hm_pattern(i, 0), PAGE_SIZE);
		a[PAGE_SIZE - 1] = hm_pattern(i, 1);
	}
	KEXPECT_EQ(t, huge_add_to_page_cache(page, mapping, 0), 0);
	set_page_huge_active(page);
	unlock_page(page);
	put_page(page); /* the file's cache keeps it */

	unsigned long pfn = page_to_pfn(page);
	unsigned long block = pfn & ~(BLOCK_PAGES - 1);
	KEXPECT_EQ(t, (int)zone_idx(page_zone(page)), (int)ZONE_MOVABLE);
	KEXPECT_EQ(t, offline_pages(block, BLOCK_PAGES), 0);

	struct page *moved = find_get_page(mapping, 0);
	if (KEXPECT_TRUE(t, moved != nullptr)) {
		unsigned long npfn = page_to_pfn(moved);
		KEXPECT_TRUE(t, npfn < block || npfn >= block + BLOCK_PAGES);
		KEXPECT_TRUE(t, PageHuge(moved));
		int bad = 0;
		for (unsigned long i = 0; i < nr; i++) {
			unsigned char *a = (unsigned char *)page_address(moved + i);
			bad += a[0] != hm_pattern(i, 0) || a[PAGE_SIZE - 1] != hm_pattern(i, 1);
		}
		KEXPECT_EQ(t, bad, 0);
		put_page(moved);
	}
	KEXPECT_EQ(t, online_pages(block, BLOCK_PAGES, MMOP_ONLINE_KEEP), 0);
	fput(file);
	/* The temporary page left the pool when freed: the pool has its old size. */
	KEXPECT_EQ(t, (long)h->nr_huge_pages, nr_before);
}

KTEST_SUITE(hugetlb_offline, KTEST_CASE(offline_block_with_huge_page));
