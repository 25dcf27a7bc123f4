/*
 * Node hot-add: a DIMM that belongs to a node without memory brings that node its first
 * memory; allocations for the node then come from it. The online-page callback can be
 * replaced only while the default is installed.
 */
#include <quarn/ktest.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/memory_hotplug.h>
#include <quarn/nodemask.h>
#include <quarn/mmzone.h>

/* The test machine's DIMM: QEMU's device memory starts at 4 GiB; it belongs to node 1. */
static constexpr u64 DIMM_BASE = 1ULL << 32;
static constexpr u64 DIMM_SIZE = 128ULL << 20;

static void other_online_page(struct page *page, unsigned int order)
{
	generic_online_page(page, order);
}

static void add_memory_to_memoryless_node(struct ktest *t)
{
	const int nid = 1;
	KEXPECT_FALSE(t, node_state(nid, N_MEMORY));
	KEXPECT_EQ(t, add_memory(MAX_NUMNODES, DIMM_BASE, DIMM_SIZE), -EINVAL);
	KEXPECT_EQ(t, try_online_node(nid), 0);
	KEXPECT_TRUE(t, node_online(nid));
	KASSERT_TRUE(t, NODE_DATA(nid) != nullptr);
	KEXPECT_EQ(t, NODE_DATA(nid)->node_present_pages, 0UL);

	/* One callback at a time; only the one installed can be restored. */
	KEXPECT_EQ(t, set_online_page_callback(other_online_page), 0);
	KEXPECT_EQ(t, set_online_page_callback(other_online_page), -EINVAL);
	KEXPECT_EQ(t, restore_online_page_callback(generic_online_page), -EINVAL);
	KEXPECT_EQ(t, restore_online_page_callback(other_online_page), 0);

	unsigned long total = totalram_pages();
	KASSERT_EQ(t, add_memory(nid, DIMM_BASE, DIMM_SIZE), 0);
	unsigned long nr = (unsigned long)(DIMM_SIZE >> PAGE_SHIFT);
	KEXPECT_TRUE(t, node_state(nid, N_MEMORY));
	KEXPECT_EQ(t, NODE_DATA(nid)->node_present_pages, nr);
	KEXPECT_EQ(t, totalram_pages(), total + nr);
	KEXPECT_EQ(t, page_to_nid(pfn_to_page((unsigned long)(DIMM_BASE >> PAGE_SHIFT))), nid);

	/* The node's own allocations come from its new memory. */
	int on_node = 0;
	struct page *pages[16];
	for (int i = 0; i < 16; i++) {
		pages[i] = alloc_pages_node(nid, GFP_KERNEL | __GFP_THISNODE, 0);
		if (pages[i] && page_to_nid(pages[i]) == nid)
			on_node++;
	}
	KEXPECT_EQ(t, on_node, 16);
	for (int i = 0; i < 16; i++)
		if (pages[i])
			__free_page(pages[i]);

	/* A node that still has memory stays online. */
	try_offline_node(nid);
	KEXPECT_TRUE(t, node_online(nid));
}

KTEST_SUITE(reclaim_node_hotadd, KTEST_CASE(add_memory_to_memoryless_node));
