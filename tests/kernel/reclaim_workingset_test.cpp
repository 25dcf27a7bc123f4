/*
 * File-page reclaim on backfs, whose pages have a backing store: clean pages are dropped and
 * dirty ones written through writepage, all read back intact; evicted pages leave shadow
 * entries that refaults consume, and truncation clears. The refault distance decides on
 * activation, also across a wrap of the eviction clock.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/mm_inline.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/dcache.h>
#include <quarn/list_lru.h>
#include <quarn/shrinker.h>
#include <quarn/pagemap.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/vmstat.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include "reclaim_backfs.h"

static constexpr unsigned NPAGES = 256;

struct backfs_fixture {
	struct vfsmount *mnt;
	struct inode *inode;
};

static bool backfs_setup(struct ktest *t, struct backfs_fixture *f)
{
	f->mnt = kern_mount(&backfs_fs_type);
	if (!KEXPECT_FALSE(t, IS_ERR(f->mnt)))
		return false;
	f->inode = backfs_new_file(f->mnt->mnt_sb);
	if (!KEXPECT_TRUE(t, f->inode)) {
		kern_unmount(f->mnt);
		return false;
	}
	return true;
}

static void backfs_teardown(struct backfs_fixture *f)
{
	iput(f->inode);
	kern_unmount(f->mnt);
}

static void fill_pattern(char *buf, unsigned index)
{
	for (unsigned i = 0; i < PAGE_SIZE; i++)
		buf[i] = (char)(index * 7 + i / 16);
}

/* Every page of the file holds its pattern, read through the page cache. */
static unsigned count_bad_pages(struct inode *inode, char *expect)
{
	unsigned bad = 0;
	for (unsigned i = 0; i < NPAGES; i++) {
		struct page *page = read_mapping_page(inode->i_mapping, i, nullptr);
		if (IS_ERR(page)) {
			bad++;
			continue;
		}
		fill_pattern(expect, i);
		if (memcmp(page_address(page), expect, PAGE_SIZE))
			bad++;
		put_page(page);
	}
	return bad;
}

/*
 * Half the pages written back (clean), half still dirty: reclaim drops the first, writes the
 * second through writepage, and everything reads back with its contents. The evicted pages
 * leave shadows that the reads consume.
 */
static void file_pages_reclaimed_and_read_back(struct ktest *t)
{
	struct backfs_fixture f;
	if (!backfs_setup(t, &f))
		return;
	char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!KEXPECT_TRUE(t, buf))
		goto out;
	for (unsigned i = 0; i < NPAGES / 2; i++) {
		fill_pattern(buf, i);
		KEXPECT_EQ(t, backfs_write(f.inode, (loff_t)i * PAGE_SIZE, buf, PAGE_SIZE), 0);
	}
	KEXPECT_EQ(t, filemap_write_and_wait(f.inode->i_mapping), 0);
	for (unsigned i = NPAGES / 2; i < NPAGES; i++) {
		fill_pattern(buf, i);
		KEXPECT_EQ(t, backfs_write(f.inode, (loff_t)i * PAGE_SIZE, buf, PAGE_SIZE), 0);
	}
	KEXPECT_EQ(t, f.inode->i_mapping->nrpages, (unsigned long)NPAGES);
	{
		long writes = atomic_long_read(&backfs_nr_writes);
		long reads = atomic_long_read(&backfs_nr_reads);
		lru_add_drain_all();
		shrink_all_memory(4 * NPAGES);
		shrink_all_memory(4 * NPAGES);
		struct address_space *mapping = f.inode->i_mapping;
		/* Pages only go with the help of writepage for the dirty half. */
		KEXPECT_LT(t, mapping->nrpages, (unsigned long)NPAGES / 4);
		KEXPECT_GE(t, atomic_long_read(&backfs_nr_writes) - writes, (long)NPAGES / 2 - (long)mapping->nrpages);
		KEXPECT_EQ(t, mapping->nrpages + mapping->nrexceptional, (unsigned long)NPAGES);

		KEXPECT_EQ(t, count_bad_pages(f.inode, buf), 0u);
		KEXPECT_EQ(t, mapping->nrpages, (unsigned long)NPAGES);
		KEXPECT_EQ(t, mapping->nrexceptional, 0UL);
		KEXPECT_GE(t, atomic_long_read(&backfs_nr_reads) - reads, (long)NPAGES * 3 / 4);
	}
	kfree(buf);
out:
	backfs_teardown(&f);
}

/* Shadows left by eviction go with truncation, and with them their tree nodes. */
static void truncation_clears_shadows(struct ktest *t)
{
	struct backfs_fixture f;
	if (!backfs_setup(t, &f))
		return;
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!KEXPECT_TRUE(t, buf))
		goto out;
	for (unsigned i = 0; i < NPAGES; i++)
		KEXPECT_EQ(t, backfs_write(f.inode, (loff_t)i * PAGE_SIZE, buf, PAGE_SIZE), 0);
	KEXPECT_EQ(t, filemap_write_and_wait(f.inode->i_mapping), 0);
	lru_add_drain_all();
	shrink_all_memory(4 * NPAGES);
	shrink_all_memory(4 * NPAGES);
	{
		struct address_space *mapping = f.inode->i_mapping;
		KEXPECT_GT(t, mapping->nrexceptional, (unsigned long)NPAGES / 2);
		/* Cut the file to one page and a half: shadows past it go. */
		truncate_inode_pages(mapping, PAGE_SIZE + PAGE_SIZE / 2);
		unsigned long left = 0, index = 2;
		void *entry;
		xa_for_each_start(&mapping->i_pages, index, entry, 2)
			left++;
		KEXPECT_EQ(t, left, 0UL);
		KEXPECT_LE(t, mapping->nrpages + mapping->nrexceptional, 2UL);
		truncate_inode_pages(mapping, 0);
		KEXPECT_EQ(t, mapping->nrexceptional, 0UL);
		KEXPECT_TRUE(t, xa_empty(&mapping->i_pages));
	}
	kfree(buf);
out:
	backfs_teardown(&f);
}

/*
 * The refault decision on a page of our own: a distance no larger than the active file list
 * activates (and restores the working-set flag), a larger one does not; a clock that wrapped
 * past its stored width still measures the short distance.
 */
static void refault_distance_decides_activation(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	if (!KEXPECT_TRUE(t, page))
		return;
	struct lruvec *lruvec = &page_pgdat(page)->lruvec;
	/* A known floor for the active file list: these pages are accessed twice. */
	static constexpr int NACTIVE = 32;
	struct page *active[NACTIVE] = {};
	for (auto &p : active) {
		p = alloc_page(GFP_KERNEL);
		if (!p)
			continue;
		lru_cache_add(p);
		lru_add_drain();
		mark_page_accessed(p);
		mark_page_accessed(p);
	}
	lru_add_drain();
	struct {
		unsigned long before_eviction; /* clock offset past a 2^36 boundary, or 0 */
		long gap;                      /* clock ticks between eviction and refault */
		bool workingset;
		bool activated;
	} cases[] = {
		{ 0, 0, true, true },
		{ 0, -1, false, false }, /* -1: active file list plus 50 */
		{ 5, 10, false, true },  /* evicted 5 ticks before the wrap, back 10 ticks later */
	};
	for (auto &c : cases) {
		if (c.before_eviction) {
			unsigned long now = (unsigned long)atomic_long_read(&lruvec->inactive_age);
			unsigned long to_wrap = (1UL << 36) - (now & ((1UL << 36) - 1));
			atomic_long_add((long)(to_wrap - c.before_eviction - 1), &lruvec->inactive_age);
		}
		ClearPageActive(page);
		ClearPageWorkingset(page);
		if (c.workingset)
			SetPageWorkingset(page);
		void *shadow = workingset_eviction(page);
		KEXPECT_TRUE(t, xa_is_value(shadow));
		ClearPageWorkingset(page);
		long gap = c.gap;
		if (gap < 0)
			gap = (long)lruvec_lru_size(lruvec, LRU_ACTIVE_FILE, MAX_NR_ZONES - 1) + 50;
		atomic_long_add(gap, &lruvec->inactive_age);
		workingset_refault(page, shadow);
		KEXPECT_EQ(t, (bool)PageActive(page), c.activated);
		KEXPECT_EQ(t, (bool)PageWorkingset(page), c.activated && c.workingset);
	}
	ClearPageActive(page);
	ClearPageWorkingset(page);
	put_page(page);
	for (auto p : active)
		if (p)
			put_page(p);
}

KTEST_SUITE(reclaim_file, KTEST_CASE(file_pages_reclaimed_and_read_back),
	    KTEST_CASE(truncation_clears_shadows), KTEST_CASE(refault_distance_decides_activation));

/* --- dentry and inode LRUs ---------------------------------------------------------------------- */

static unsigned long sb_inode_count(struct super_block *sb)
{
	unsigned long n = 0;
	struct inode *inode;
	spin_lock(&sb->s_inode_list_lock);
	list_for_each_entry(inode, &sb->s_inodes, i_sb_list)
		n++;
	spin_unlock(&sb->s_inode_list_lock);
	return n;
}

/* Runs the super block's shrinker until it frees nothing more (a few rounds at most). */
static void shrink_sb(struct super_block *sb)
{
	for (int round = 0; round < 8; round++) {
		struct shrink_control sc = {};
		sc.gfp_mask = GFP_KERNEL;
		sc.nid = 0;
		unsigned long count = sb->s_shrink.count_objects(&sb->s_shrink, &sc);
		if (!count || count == SHRINK_EMPTY)
			return;
		sc.nr_to_scan = count;
		if (!sb->s_shrink.scan_objects(&sb->s_shrink, &sc))
			return;
	}
}

static struct dentry *lookup_name(struct super_block *sb, const char *name)
{
	struct qstr q = QSTR_INIT(name, (u32)strlen(name));
	return d_hash_and_lookup(sb->s_root, &q);
}

/*
 * Unused names wait on the dentry LRU, their inodes (in use by the names) nowhere; the
 * shrinker frees the unused names, which puts their inodes on the inode LRU, and then those.
 * Names taken again leave the list and survive; once let go they are back on it.
 */
static void dentry_and_inode_lrus_shrink(struct ktest *t)
{
	static constexpr int N = 32, KEEP = 8;
	struct vfsmount *mnt = kern_mount(&backfs_fs_type);
	if (!KEXPECT_FALSE(t, IS_ERR(mnt)))
		return;
	struct super_block *sb = mnt->mnt_sb;
	char name[16];
	for (int i = 0; i < N; i++) {
		snprintf(name, sizeof(name), "f%d", i);
		KEXPECT_EQ(t, backfs_create_cached(sb, name), 0);
	}
	KEXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), (unsigned long)N);
	KEXPECT_EQ(t, list_lru_count(&sb->s_inode_lru), 0UL);
	KEXPECT_EQ(t, sb_inode_count(sb), (unsigned long)N + 1);

	struct dentry *kept[KEEP] = {};
	for (int i = 0; i < KEEP; i++) {
		snprintf(name, sizeof(name), "f%d", i);
		kept[i] = lookup_name(sb, name);
		KEXPECT_TRUE(t, kept[i] && !IS_ERR(kept[i]));
	}
	shrink_sb(sb);
	KEXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0UL);
	KEXPECT_EQ(t, list_lru_count(&sb->s_inode_lru), 0UL);
	KEXPECT_EQ(t, sb_inode_count(sb), (unsigned long)KEEP + 1);
	struct dentry *gone = lookup_name(sb, "f20");
	KEXPECT_TRUE(t, !gone || IS_ERR(gone));

	for (auto d : kept)
		if (d && !IS_ERR(d))
			dput(d);
	KEXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), (unsigned long)KEEP);
	shrink_sb(sb);
	KEXPECT_EQ(t, list_lru_count(&sb->s_dentry_lru), 0UL);
	KEXPECT_EQ(t, sb_inode_count(sb), 1UL);
	kern_unmount(mnt);
}

KTEST_SUITE(reclaim_vfs_lru, KTEST_CASE(dentry_and_inode_lrus_shrink));
