/*
 * Reclaim's cost: instructions to reclaim one clean file page under pressure, and to get an
 * order-9 block on fragmented memory. For the first, a backfs file of clean pages (written
 * back to its store) is put on the LRU lists and reclaim is asked for that many pages; the
 * figure divides the instructions of the reclaim calls by the pages they freed. For the
 * second, movable page-cache pages fill memory until no free block of order 9 is left, every
 * other one is dropped, and one order-9 allocation is timed (compaction makes the block).
 */
#include <quarn/kbench.h>
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/mount.h>
#include <quarn/pagemap.h>
#include <quarn/pagevec.h>
#include <quarn/swap.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/gfp.h>
#include <quarn/mmzone.h>
#include <quarn/nodemask.h>
#include "reclaim_backfs.h"

namespace {

constexpr unsigned long NPAGES = 256;
constexpr int ROUNDS = 4;

void reclaim_bench(struct kbench *b)
{
	struct vfsmount *mnt = kern_mount(&backfs_fs_type);
	if (IS_ERR(mnt)) {
		kbench_fail(b, "clean_file_page", "no backfs mount");
		return;
	}
	struct inode *inode = backfs_new_file(mnt->mnt_sb);
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	struct kbench_meter m;
	kbench_meter_init(&m);
	unsigned long freed = 0;
	for (int round = 0; inode && buf && round < ROUNDS; round++) {
		for (unsigned long i = 0; i < NPAGES; i++)
			if (backfs_write(inode, (loff_t)(i * PAGE_SIZE), buf, PAGE_SIZE))
				break;
		if (filemap_write_and_wait(inode->i_mapping))
			break;
		lru_add_drain_all();
		kbench_segment_start(&m);
		unsigned long got = shrink_all_memory(NPAGES);
		kbench_segment_stop(&m);
		freed += got;
	}
	if (freed) {
		struct kbench_meter_figure f = { .name = "clean_file_page", .n = freed, .switches = 0 };
		kbench_meter_report(b, &m, &f);
	} else {
		kbench_fail(b, "clean_file_page", "nothing was reclaimed");
	}
	kfree(buf);
	if (inode)
		iput(inode);
	kern_unmount(mnt);
}

unsigned long free_blocks_from(unsigned int order)
{
	unsigned long n = 0;
	int nid;
	for_each_node_state(nid, N_MEMORY) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &NODE_DATA(nid)->node_zones[z];
			for (unsigned int o = order; o < MAX_ORDER; o++)
				n += zone->free_area[o].nr_free << (o - order);
		}
	}
	return n;
}

const struct address_space_operations frag_aops = {};

struct page *held_blocks[16];
unsigned int nr_held_blocks;

/* Fills memory with cache pages until no order-9 block is free, then drops every other. */
bool fragment_memory(struct address_space *mapping)
{
	pgoff_t index = 0;
	while (free_blocks_from(9)) {
		struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY);
		if (!page)
			return false;
		if (add_to_page_cache_lru(page, mapping, index++, GFP_KERNEL)) {
			put_page(page);
			return false;
		}
		SetPageUptodate(page);
		unlock_page(page);
		put_page(page);
	}
	lru_add_drain_all();
	for (pgoff_t i = 1; i < index; i += 2) {
		struct page *page = find_lock_page(mapping, i);
		if (!page)
			continue;
		delete_from_page_cache(page);
		unlock_page(page);
		put_page(page);
	}
	/*
	 * Memory others give back meanwhile (objects freed after a grace period, per-CPU lists)
	 * can leave a whole block free again: take such blocks out of play until the run ends.
	 */
	while (free_blocks_from(9) && nr_held_blocks < ARRAY_SIZE(held_blocks)) {
		struct page *block = alloc_pages(GFP_HIGHUSER_MOVABLE | __GFP_NOWARN | __GFP_NORETRY, 9);
		if (!block)
			break;
		held_blocks[nr_held_blocks++] = block;
	}
	return !free_blocks_from(9);
}

void release_held_blocks(void)
{
	while (nr_held_blocks)
		__free_pages(held_blocks[--nr_held_blocks], 9);
}

void compaction_bench(struct kbench *b)
{
	struct address_space *mapping = (struct address_space *)kzalloc(sizeof(*mapping), GFP_KERNEL);
	if (!mapping) {
		kbench_fail(b, "order9_compaction", "no memory");
		return;
	}
	xa_init(&mapping->i_pages);
	mapping->a_ops = &frag_aops;
	struct kbench_meter m;
	kbench_meter_init(&m);
	unsigned long done = 0;
	for (int round = 0; round < 2; round++) {
		if (!fragment_memory(mapping))
			break;
		kbench_segment_start(&m);
		struct page *page = alloc_pages(GFP_KERNEL | __GFP_NOWARN, 9);
		kbench_segment_stop(&m);
		if (!page)
			break;
		__free_pages(page, 9);
		done++;
		truncate_inode_pages(mapping, 0);
		release_held_blocks();
	}
	truncate_inode_pages(mapping, 0);
	release_held_blocks();
	kfree(mapping);
	if (done) {
		struct kbench_meter_figure f = { .name = "order9_compaction", .n = done, .switches = 0 };
		kbench_meter_report(b, &m, &f);
	} else {
		kbench_fail(b, "order9_compaction", "memory could not be fragmented");
	}
}

} // namespace

KBENCH_SUITE(reclaim, reclaim_bench);
KBENCH_SUITE(compaction, compaction_bench);
