/* Resource trees: request, insert, adjust, allocate, release and busy regions on private roots. */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <quarn/ioport.h>
#include <quarn/mm.h>
#include <asm/e820.h>

namespace {

struct resource mkres(const char *name, resource_size_t start, resource_size_t end,
		      unsigned long flags = RES_TYPE_MEM)
{
	struct resource r = {};
	r.name = name;
	r.start = start;
	r.end = end;
	r.flags = flags;
	return r;
}

/* Checks the invariants of a subtree: children inside, siblings ordered and disjoint. */
bool tree_sound(const struct resource *root)
{
	const struct resource *prev = nullptr;
	for (const struct resource *c = root->child; c; c = c->sibling) {
		if (c->parent != root || c->start > c->end)
			return false;
		if (c->start < root->start || c->end > root->end)
			return false;
		if (prev && prev->end >= c->start)
			return false;
		if (!tree_sound(c))
			return false;
		prev = c;
	}
	return true;
}

}  // namespace

static void resource_request_conflicts(struct ktest *t)
{
	struct resource root = mkres("root", 0, 0xffff);
	struct resource a = mkres("a", 0x180, 0x27f);
	struct resource b = mkres("b", 0x100, 0x1ff);
	struct resource c = mkres("c", 0x280, 0x2ff);
	struct resource bad = mkres("bad", 0x300, 0x2ff);
	struct resource outside = mkres("outside", 0xff00, 0x10000);

	KEXPECT_EQ(t, request_resource(&root, &a), 0);
	KEXPECT_EQ(t, request_resource_conflict(&root, &b), &a);
	KEXPECT_EQ(t, b.parent, (struct resource *)nullptr);
	KEXPECT_EQ(t, request_resource_conflict(&root, &c), (struct resource *)nullptr);
	KEXPECT_EQ(t, a.sibling, &c);
	KEXPECT_EQ(t, request_resource_conflict(&root, &bad), &root);
	KEXPECT_EQ(t, request_resource_conflict(&root, &outside), &root);
	KEXPECT_EQ(t, lookup_resource(&root, 0x280), &c);
	KEXPECT_EQ(t, lookup_resource(&root, 0x281), (struct resource *)nullptr);
	KEXPECT_TRUE(t, tree_sound(&root));

	KEXPECT_EQ(t, release_resource(&a), 0);
	KEXPECT_EQ(t, release_resource(&a), -EINVAL);
	KEXPECT_EQ(t, root.child, &c);
	KEXPECT_EQ(t, request_resource(&root, &b), 0);
	KEXPECT_TRUE(t, tree_sound(&root));
}

static void resource_insert_adopts(struct ktest *t)
{
	ktest_expect_warnings(t, "kernel/resource.cpp", 1);
	struct resource root = mkres("root", 0, 0xffff);
	struct resource lo = mkres("lo", 0x1000, 0x17ff);
	struct resource hi = mkres("hi", 0x1800, 0x1fff);
	struct resource win = mkres("win", 0x1000, 0x1fff);
	KEXPECT_EQ(t, request_resource(&root, &lo), 0);
	KEXPECT_EQ(t, request_resource(&root, &hi), 0);
	KEXPECT_EQ(t, insert_resource(&root, &win), 0);
	KEXPECT_EQ(t, root.child, &win);
	KEXPECT_EQ(t, win.child, &lo);
	KEXPECT_EQ(t, lo.parent, &win);
	KEXPECT_EQ(t, hi.parent, &win);
	KEXPECT_TRUE(t, tree_sound(&root));

	/* An identical interval is adopted: the existing node becomes the only child. */
	struct resource same = mkres("same", 0x1800, 0x1fff);
	KEXPECT_EQ(t, insert_resource(&root, &same), 0);
	KEXPECT_EQ(t, same.parent, &win);
	KEXPECT_EQ(t, same.child, &hi);
	KEXPECT_EQ(t, hi.sibling, (struct resource *)nullptr);
	KEXPECT_TRUE(t, tree_sound(&root));

	/* A node that sticks out of what it would adopt is refused with the culprit. */
	struct resource root2 = mkres("root2", 0, 0xffff);
	struct resource lo2 = mkres("lo2", 0x1000, 0x17ff);
	struct resource wide = mkres("wide", 0x1800, 0x27ff);
	struct resource win2 = mkres("win2", 0x1000, 0x1fff);
	KEXPECT_EQ(t, request_resource(&root2, &lo2), 0);
	KEXPECT_EQ(t, request_resource(&root2, &wide), 0);
	KEXPECT_EQ(t, insert_resource_conflict(&root2, &win2), &wide);
	KEXPECT_EQ(t, win2.parent, (struct resource *)nullptr);

	/* Inserting the same node twice warns and returns the node itself. */
	KEXPECT_EQ(t, insert_resource_conflict(&root2, &lo2), &lo2);
	KEXPECT_TRUE(t, tree_sound(&root2));

	/* remove_resource keeps the children in the tree, in the node's place. */
	KEXPECT_EQ(t, remove_resource(&win), 0);
	KEXPECT_EQ(t, root.child, &lo);
	KEXPECT_EQ(t, lo.sibling, &same);
	KEXPECT_EQ(t, same.parent, &root);
	KEXPECT_TRUE(t, tree_sound(&root));
}

static void resource_expand_to_fit(struct ktest *t)
{
	struct resource root = mkres("root", 0, 0xffff);
	struct resource a = mkres("a", 0x100, 0x2ff);
	struct resource n = mkres("n", 0x200, 0x3ff);
	KEXPECT_EQ(t, request_resource(&root, &a), 0);
	insert_resource_expand_to_fit(&root, &n);
	KEXPECT_EQ(t, n.start, (resource_size_t)0x100);
	KEXPECT_EQ(t, n.end, (resource_size_t)0x3ff);
	KEXPECT_EQ(t, a.parent, &n);
	KEXPECT_TRUE(t, tree_sound(&root));
}

static void resource_adjust_rules(struct ktest *t)
{
	struct resource root = mkres("root", 0, 0xffff);
	struct resource a = mkres("a", 0x1000, 0x1fff);
	struct resource b = mkres("b", 0x3000, 0x3fff);
	struct resource kid = mkres("kid", 0x1800, 0x18ff);
	KEXPECT_EQ(t, request_resource(&root, &a), 0);
	KEXPECT_EQ(t, request_resource(&root, &b), 0);
	KEXPECT_EQ(t, request_resource(&a, &kid), 0);

	KEXPECT_EQ(t, adjust_resource(&a, 0x1000, 0x800), -EBUSY);  /* would drop the child */
	KEXPECT_EQ(t, a.end, (resource_size_t)0x1fff);
	KEXPECT_EQ(t, adjust_resource(&a, 0x1000, 0x2001), -EBUSY); /* reaches the sibling */
	KEXPECT_EQ(t, adjust_resource(&b, 0x1fff, 0x2001), -EBUSY); /* reaches back */
	KEXPECT_EQ(t, adjust_resource(&b, 0xf000, 0x1001), -EBUSY); /* outside the parent */
	KEXPECT_EQ(t, adjust_resource(&b, 0x3000, 0), -EBUSY);      /* empty */
	KEXPECT_EQ(t, adjust_resource(&a, 0x1800, 0x1800), 0);
	KEXPECT_EQ(t, a.start, (resource_size_t)0x1800);
	KEXPECT_EQ(t, a.end, (resource_size_t)0x2fff);
	KEXPECT_TRUE(t, tree_sound(&root));

	struct resource sized = mkres("sized", 0x2000, 0x2fff, RES_TYPE_MEM | RES_SIZEALIGN);
	KEXPECT_EQ(t, resource_alignment(&sized), (resource_size_t)0x1000);
	sized.flags = RES_TYPE_MEM | RES_STARTALIGN;
	KEXPECT_EQ(t, resource_alignment(&sized), (resource_size_t)0x2000);
}

/* Allocations under a memory root skip the firmware map's ranges and the ROM window. */
static void resource_allocate_avoids_reservations(struct ktest *t)
{
	static struct e820_table map;
	map.nr_entries = 0;
	__e820__range_add(&map, 0xfe000000, 0x100000, E820_TYPE_RESERVED);
	struct e820_table *saved = e820_table;
	e820_table = &map;

	struct resource root = mkres("root", 0xfdf00000, 0xfe2fffff);
	struct resource n = mkres("n", 0, 0);
	KEXPECT_EQ(t, allocate_resource(&root, &n, 0x100000, 0, ~0ULL, 0x100000, nullptr, nullptr), 0);
	KEXPECT_EQ(t, n.start, (resource_size_t)0xfe100000);
	KEXPECT_EQ(t, n.end, (resource_size_t)0xfe1fffff);
	KEXPECT_EQ(t, n.parent, &root);

	/* No room left of that size above the reserved range. */
	struct resource m = mkres("m", 0, 0);
	KEXPECT_EQ(t, allocate_resource(&root, &m, 0x200000, 0, ~0ULL, 0x100000, nullptr, nullptr),
		   -EBUSY);

	/* The ROM window is never handed out. */
	struct resource rom_root = mkres("rom", 0xffd00000, 0xffffffff);
	struct resource r = mkres("r", 0, 0);
	KEXPECT_EQ(t, allocate_resource(&rom_root, &r, 0x100000, 0, ~0ULL, 1, nullptr, nullptr), 0);
	KEXPECT_EQ(t, r.start, (resource_size_t)0xffd00000);
	struct resource r2 = mkres("r2", 0, 0);
	KEXPECT_EQ(t, allocate_resource(&rom_root, &r2, 0x1000, 0, ~0ULL, 1, nullptr, nullptr), -EBUSY);

	/* I/O ports are not subject to the memory map. */
	struct resource io_root = mkres("io", 0, 0xffff, RES_TYPE_IO);
	struct resource p = mkres("p", 0, 0, RES_TYPE_IO);
	KEXPECT_EQ(t, allocate_resource(&io_root, &p, 0x10, 0x100, 0xfff, 0x10, nullptr, nullptr), 0);
	KEXPECT_EQ(t, p.start, (resource_size_t)0x100);

	/* Reallocation of a linked node grows it in place when the space after it is free. */
	KEXPECT_EQ(t, allocate_resource(&io_root, &p, 0x40, 0x100, 0xfff, 0x10, nullptr, nullptr), 0);
	KEXPECT_EQ(t, p.start, (resource_size_t)0x100);
	KEXPECT_EQ(t, p.end, (resource_size_t)0x13f);
	KEXPECT_TRUE(t, tree_sound(&io_root));

	e820_table = saved;
}

static void resource_busy_regions(struct ktest *t)
{
	struct resource root = mkres("root", 0, 0xffffff);
	struct resource window = mkres("window", 0x100000, 0x1fffff);
	KEXPECT_EQ(t, request_resource(&root, &window), 0);

	/* The claim descends into the window. */
	struct resource *r = __request_region(&root, 0x100000, 0x1000, "dev", 0);
	KASSERT_TRUE(t, r != nullptr);
	KEXPECT_EQ(t, r->parent, &window);
	KEXPECT_EQ(t, r->flags, RES_TYPE_MEM | RES_BUSY);

	/* A second claim, muxed or not, fails at once. */
	KEXPECT_EQ(t, __request_region(&root, 0x100800, 0x10, "dev2", 0), (struct resource *)nullptr);
	KEXPECT_EQ(t, __request_region(&root, 0x100800, 0x10, "dev3", (int)RES_MUXED),
		   (struct resource *)nullptr);
	KEXPECT_EQ(t, __request_region(&root, 0x100000, 0, "empty", 0), (struct resource *)nullptr);

	/* A partial match frees nothing. */
	__release_region(&root, 0x100000, 0x800);
	KEXPECT_EQ(t, window.child, r);
	__release_region(&root, 0x100000, 0x1000);
	KEXPECT_EQ(t, window.child, (struct resource *)nullptr);
	KEXPECT_TRUE(t, tree_sound(&root));

	/* Freed nodes are reused. */
	struct resource *again = __request_region(&root, 0x200000, 0x10, "again", 0);
	KEXPECT_EQ(t, again, r);
	__release_region(&root, 0x200000, 0x10);
}

static void resource_release_children_and_split(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	struct resource bridge = mkres("bridge", 0x10000, 0x1ffff);
	struct resource d1 = mkres("d1", 0x10000, 0x10fff);
	struct resource d2 = mkres("d2", 0x12000, 0x12fff);
	struct resource d3 = mkres("d3", 0x12100, 0x121ff);
	KEXPECT_EQ(t, request_resource(&bridge, &d1), 0);
	KEXPECT_EQ(t, request_resource(&bridge, &d2), 0);
	KEXPECT_EQ(t, request_resource(&d2, &d3), 0);
	release_child_resources(&bridge);
	KEXPECT_EQ(t, bridge.child, (struct resource *)nullptr);
	KEXPECT_EQ(t, d2.parent, (struct resource *)nullptr);
	KEXPECT_EQ(t, d2.child, (struct resource *)nullptr);
	KEXPECT_EQ(t, d2.start, (resource_size_t)0);
	KEXPECT_EQ(t, d2.end, (resource_size_t)0xfff);
	KEXPECT_EQ(t, d3.end, (resource_size_t)0xff);

	/* Split reservation claims only the free top-level parts. */
	struct resource root = mkres("root", 0, 0xffff);
	struct resource mid = mkres("mid", 0x100, 0x1ff);
	KEXPECT_EQ(t, request_resource(&root, &mid), 0);
	reserve_region_with_split(&root, 0, 0x3ff, "split");
	KASSERT_TRUE(t, root.child != nullptr);
	KEXPECT_EQ(t, root.child->start, (resource_size_t)0);
	KEXPECT_EQ(t, root.child->end, (resource_size_t)0xff);
	KEXPECT_EQ(t, root.child->flags, RES_TYPE_MEM | RES_BUSY);
	KEXPECT_EQ(t, root.child->sibling, &mid);
	KASSERT_TRUE(t, mid.sibling != nullptr);
	KEXPECT_EQ(t, mid.sibling->start, (resource_size_t)0x200);
	KEXPECT_EQ(t, mid.sibling->end, (resource_size_t)0x3ff);
	/* A request partly outside the root is clamped. */
	reserve_region_with_split(&root, 0xff00, 0x1ffff, "clamped");
	KEXPECT_EQ(t, lookup_resource(&root, 0xff00) != nullptr, true);
	KEXPECT_TRUE(t, tree_sound(&root));
	__release_region(&root, 0, 0x100);
	__release_region(&root, 0x200, 0x200);
	__release_region(&root, 0xff00, 0x100);
}

/* reserve=: at most four successful pairs; ports below 0x10000, memory above. */
static void resource_reserve_option(struct ktest *t)
{
	const struct obs_kernel_param *p = nullptr;
	for (const struct obs_kernel_param *q = __setup_start; q < __setup_end; q++)
		if (!strcmp(q->str, "reserve="))
			p = q;
	KASSERT_TRUE(t, p != nullptr);
	/* 0x9000 conflicts with the first pair and does not count; the sixth pair is one too many. */
	static char arg[] = "0x9000,16,0x9000,4,0xffff,1,0xd0000000,4096,0x9100,16,0x9200,16";
	KEXPECT_EQ(t, p->setup_func(arg), 1);
	struct resource *found[] = {
		lookup_resource(&ioport_resource, 0x9000),
		lookup_resource(&ioport_resource, 0xffff),
		lookup_resource(&iomem_resource, 0xd0000000),
		lookup_resource(&ioport_resource, 0x9100),
	};
	for (struct resource *r : found) {
		KASSERT_TRUE(t, r != nullptr);
		KEXPECT_STREQ(t, r->name, "reserved");
	}
	KEXPECT_EQ(t, found[0]->end, (resource_size_t)0x900f);
	KEXPECT_EQ(t, found[0]->flags, RES_TYPE_IO | RES_BUSY);
	KEXPECT_EQ(t, found[2]->flags, RES_TYPE_MEM | RES_BUSY);
	KEXPECT_EQ(t, found[2]->end, (resource_size_t)0xd0000fff);
	KEXPECT_EQ(t, lookup_resource(&ioport_resource, 0x9200), (struct resource *)nullptr);
	for (struct resource *r : found)
		KEXPECT_EQ(t, release_resource(r), 0);
}

static void resource_boot_trees(struct ktest *t)
{
	KEXPECT_TRUE(t, tree_sound(&ioport_resource));
	KEXPECT_TRUE(t, tree_sound(&iomem_resource));
	struct resource *kbd = lookup_resource(&ioport_resource, 0x60);
	KASSERT_TRUE(t, kbd != nullptr);
	KEXPECT_STREQ(t, kbd->name, "keyboard");
	KEXPECT_EQ(t, kbd->flags, RES_TYPE_IO | RES_BUSY);
	KEXPECT_TRUE(t, lookup_resource(&ioport_resource, 0xf0) != nullptr);
	KEXPECT_EQ(t, ioport_resource.end, (resource_size_t)0xffff);
}

/*
 * Once start-up is over, the free ranges boot memory still lists belong to the page allocator:
 * a node made now must come from the general allocator (a slab object), or the page allocator
 * hands the same memory out again.
 */
static void resource_node_after_boot_is_a_slab_object(struct ktest *t)
{
	struct resource root = mkres("root", 0, 0xffff, RES_TYPE_IO);

	for (int i = 0; i < 4; i++) {
		struct resource *r = __request_region(&root, 0x100 + 0x10 * (resource_size_t)i, 8, "dev", 0);
		KASSERT_TRUE(t, r != nullptr);
		if (!PageSlab(compound_head(virt_to_page(r))))
			ktest_fail(t, __FILE__, __LINE__, "request %d: node %px is not a slab object", i, r);
		__release_region(&root, 0x100 + 0x10 * (resource_size_t)i, 8);
	}
	KEXPECT_EQ(t, root.child, (struct resource *)nullptr);
}

KTEST_SUITE(resource,
	    KTEST_CASE(resource_node_after_boot_is_a_slab_object),
	    KTEST_CASE(resource_request_conflicts),
	    KTEST_CASE(resource_insert_adopts),
	    KTEST_CASE(resource_expand_to_fit),
	    KTEST_CASE(resource_adjust_rules),
	    KTEST_CASE(resource_allocate_avoids_reservations),
	    KTEST_CASE(resource_busy_regions),
	    KTEST_CASE(resource_release_children_and_split),
	    KTEST_CASE(resource_reserve_option),
	    KTEST_CASE(resource_boot_trees));
