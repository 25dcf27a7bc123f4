/*
 * Boot memory allocator tests. Every case runs in a sandbox: the global lists are swapped for
 * test arrays and restored afterwards, so the running kernel's allocator is left as it was.
 * Layouts with small fabricated addresses never touch memory; cases that need real memory
 * (zeroing, array growth) build their layout over a buffer inside the test image.
 */
#include <quarn/ktest.h>
#include <asm/irqflags.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <asm/page_types.h>

extern bool movable_node_enabled;

namespace {

constexpr int NONODE = MAX_NUMNODES;
constexpr phys_addr_t ALL = PHYS_ADDR_MAX;

struct memblock_region mbt_mem[INIT_MEMBLOCK_REGIONS] __aligned(4096);
struct memblock_region mbt_res[INIT_MEMBLOCK_REGIONS] __aligned(4096);
struct memblock_region mbt_mem4[4] __aligned(4096);
struct memblock_region mbt_res4[4] __aligned(4096);
/* Real RAM for layouts whose allocations are written through the direct map. */
u8 mbt_ram[0x10000] __aligned(4096);

/*
 * Swaps the global allocator state for test arrays; the destructor puts it back. Interrupts stay
 * off meanwhile: interrupt paths consult the real lists and must never see the sandbox.
 */
class mb_sandbox {
	unsigned long irqflags_;
public:
	mb_sandbox(struct memblock_region *mem, unsigned long mem_max, struct memblock_region *res,
		   unsigned long res_max, int can_resize = 0)
	{
		local_irq_save(irqflags_);
		saved_ = memblock;
		saved_can_resize_ = memblock_can_resize;
		saved_mirror_ = system_has_some_mirror;
		saved_movable_ = movable_node_enabled;
		memset(mem, 0, mem_max * sizeof(*mem));
		memset(res, 0, res_max * sizeof(*res));
		memblock.bottom_up = false;
		memblock.current_limit = MEMBLOCK_ALLOC_ANYWHERE;
		memblock.memory = { 1, mem_max, 0, mem, "memory" };
		memblock.reserved = { 1, res_max, 0, res, "reserved" };
		memblock_can_resize = can_resize;
		system_has_some_mirror = false;
		movable_node_enabled = false;
	}
	~mb_sandbox()
	{
		memblock = saved_;
		memblock_can_resize = saved_can_resize_;
		system_has_some_mirror = saved_mirror_;
		movable_node_enabled = saved_movable_;
		local_irq_restore(irqflags_);
	}
	mb_sandbox(const mb_sandbox &) = delete;
	mb_sandbox &operator=(const mb_sandbox &) = delete;

private:
	struct memblock saved_;
	int saved_can_resize_;
	bool saved_mirror_, saved_movable_;
};

/* An expected region; a size of 0 ends a list. */
struct xr {
	phys_addr_t base, size;
	unsigned flags;
	int nid;
};

/* Compares a list with the expectation (and its total); reports under @what. */
bool mb_check_type(struct ktest *t, int line, const char *what, const struct memblock_type *type,
		   const struct xr *exp, unsigned max_exp)
{
	unsigned n = 0;
	phys_addr_t total = 0;
	while (n < max_exp && exp[n].size)
		total += exp[n++].size;
	bool ok = true;
	if (n == 0) {
		ok = type->cnt == 1 && type->regions[0].size == 0 && type->total_size == 0;
	} else {
		ok = type->cnt == n && type->total_size == total;
		for (unsigned i = 0; ok && i < n; i++) {
			const struct memblock_region *r = &type->regions[i];
			ok = r->base == exp[i].base && r->size == exp[i].size &&
			     (unsigned)r->flags == exp[i].flags && r->nid == exp[i].nid;
		}
	}
	if (!ok) {
		ktest_fail(t, __FILE__, line, "%s: %s list differs (cnt %lu, total 0x%llx)", what,
			   type->name, type->cnt, (unsigned long long)type->total_size);
		for (unsigned long i = 0; i < type->cnt && i < 8; i++)
			pr_info("ktest:       have [0x%llx+0x%llx) flags %u nid %d\n",
				(unsigned long long)type->regions[i].base,
				(unsigned long long)type->regions[i].size,
				(unsigned)type->regions[i].flags, type->regions[i].nid);
		for (unsigned i = 0; i < n; i++)
			pr_info("ktest:       want [0x%llx+0x%llx) flags %u nid %d\n",
				(unsigned long long)exp[i].base, (unsigned long long)exp[i].size,
				exp[i].flags, exp[i].nid);
	}
	return ok;
}

#define MB_CHECK(t, what, type, exp) mb_check_type(t, __LINE__, what, type, exp, ARRAY_SIZE(exp))

enum mb_op_kind {
	OP_END,
	OP_ADD,
	OP_ADD_NODE,
	OP_REMOVE,
	OP_RESERVE,
	OP_FREE,
	OP_MARK_NOMAP,
	OP_CLEAR_NOMAP,
	OP_MARK_HOTPLUG,
	OP_SET_NODE,
};

struct mb_op {
	mb_op_kind kind;
	phys_addr_t base, size;
	int arg;
};

int mb_apply(const struct mb_op &op)
{
	switch (op.kind) {
	case OP_ADD:
		return memblock_add(op.base, op.size);
	case OP_ADD_NODE:
		return memblock_add_node(op.base, op.size, op.arg);
	case OP_REMOVE:
		return memblock_remove(op.base, op.size);
	case OP_RESERVE:
		return memblock_reserve(op.base, op.size);
	case OP_FREE:
		return memblock_free(op.base, op.size);
	case OP_MARK_NOMAP:
		return memblock_mark_nomap(op.base, op.size);
	case OP_CLEAR_NOMAP:
		return memblock_clear_nomap(op.base, op.size);
	case OP_MARK_HOTPLUG:
		return memblock_mark_hotplug(op.base, op.size);
	case OP_SET_NODE:
		return memblock_set_node(op.base, op.size, &memblock.memory, op.arg);
	case OP_END:
		break;
	}
	return 0;
}

/* Applies ops until OP_END; every op must succeed. */
bool mb_run_ops(struct ktest *t, const char *name, const struct mb_op *ops, unsigned max_ops)
{
	for (unsigned i = 0; i < max_ops && ops[i].kind != OP_END; i++) {
		int ret = mb_apply(ops[i]);
		if (ret) {
			ktest_fail(t, __FILE__, __LINE__, "%s: op %u returned %d", name, i, ret);
			return false;
		}
	}
	return true;
}

constexpr unsigned NM = MEMBLOCK_NOMAP, HP = MEMBLOCK_HOTPLUG;

/* --- list operations ---------------------------------------------------------------------- */

struct mb_list_case {
	const char *name;
	struct mb_op ops[6];
	struct xr mem[5];
	struct xr res[4];
};

const struct mb_list_case mb_list_cases[] = {
	{ "add fills empty list then only the uncovered part",
	  { { OP_ADD, 0x1000, 0x2000 }, { OP_ADD, 0x2000, 0x3000 } },
	  { { 0x1000, 0x4000, 0, NONODE } }, {} },
	{ "adjacent adds merge",
	  { { OP_ADD, 0x1000, 0x1000 }, { OP_ADD, 0x3000, 0x1000 }, { OP_ADD, 0x2000, 0x1000 } },
	  { { 0x1000, 0x3000, 0, NONODE } }, {} },
	{ "contained add changes nothing",
	  { { OP_ADD, 0x1000, 0x4000 }, { OP_ADD, 0x2000, 0x1000 } },
	  { { 0x1000, 0x4000, 0, NONODE } }, {} },
	{ "add spanning several regions fills every gap",
	  { { OP_ADD, 0x2000, 0x1000 }, { OP_ADD, 0x4000, 0x1000 }, { OP_ADD, 0x8000, 0x1000 },
	    { OP_ADD, 0x1000, 0x9000 } },
	  { { 0x1000, 0x9000, 0, NONODE } }, {} },
	{ "touching ranges of different nodes stay apart",
	  { { OP_ADD_NODE, 0x1000, 0x1000, 0 }, { OP_ADD_NODE, 0x2000, 0x1000, 1 } },
	  { { 0x1000, 0x1000, 0, 0 }, { 0x2000, 0x1000, 0, 1 } }, {} },
	{ "existing regions keep their flags under a wider add",
	  { { OP_ADD, 0x2000, 0x1000 }, { OP_MARK_NOMAP, 0x2000, 0x1000 }, { OP_ADD, 0x1000, 0x3000 } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x2000, 0x1000, NM, NONODE },
	    { 0x3000, 0x1000, 0, NONODE } }, {} },
	{ "remove in the middle splits",
	  { { OP_ADD, 0x1000, 0x4000 }, { OP_REMOVE, 0x2000, 0x1000 } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x3000, 0x2000, 0, NONODE } }, {} },
	{ "remove across two regions trims both",
	  { { OP_ADD, 0x1000, 0x2000 }, { OP_ADD, 0x4000, 0x2000 }, { OP_REMOVE, 0x2000, 0x3000 } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5000, 0x1000, 0, NONODE } }, {} },
	{ "remove of an absent range changes nothing",
	  { { OP_ADD, 0x1000, 0x1000 }, { OP_REMOVE, 0x5000, 0x1000 } },
	  { { 0x1000, 0x1000, 0, NONODE } }, {} },
	{ "remove of everything leaves the empty list",
	  { { OP_ADD, 0x1000, 0x1000 }, { OP_ADD, 0x3000, 0x1000 }, { OP_REMOVE, 0, 0x10000 } },
	  {}, {} },
	{ "flag on a middle piece isolates it, clearing merges back",
	  { { OP_ADD, 0x1000, 0x4000 }, { OP_MARK_NOMAP, 0x2000, 0x1000 } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x2000, 0x1000, NM, NONODE },
	    { 0x3000, 0x2000, 0, NONODE } }, {} },
	{ "cleared flag merges neighbours again",
	  { { OP_ADD, 0x1000, 0x4000 }, { OP_MARK_NOMAP, 0x2000, 0x1000 },
	    { OP_CLEAR_NOMAP, 0x2000, 0x1000 } },
	  { { 0x1000, 0x4000, 0, NONODE } }, {} },
	{ "flag across a node boundary keeps the nodes",
	  { { OP_ADD_NODE, 0x1000, 0x2000, 0 }, { OP_ADD_NODE, 0x3000, 0x2000, 1 },
	    { OP_MARK_HOTPLUG, 0x2000, 0x2000 } },
	  { { 0x1000, 0x1000, 0, 0 }, { 0x2000, 0x1000, HP, 0 }, { 0x3000, 0x1000, HP, 1 },
	    { 0x4000, 0x1000, 0, 1 } }, {} },
	{ "set_node splits, then merges equal nodes",
	  { { OP_ADD, 0x1000, 0x4000 }, { OP_SET_NODE, 0x1000, 0x2000, 3 },
	    { OP_SET_NODE, 0x3000, 0x2000, 3 } },
	  { { 0x1000, 0x4000, 0, 3 } }, {} },
	{ "size is capped at the top of the address space",
	  { { OP_ADD, 0xfffffffffffff000ULL, 0x10000 } },
	  { { 0xfffffffffffff000ULL, 0xfff, 0, NONODE } }, {} },
	{ "zero size does nothing",
	  { { OP_ADD, 0x1000, 0 }, { OP_RESERVE, 0x1000, 0 } }, {}, {} },
	{ "reserve merges, free splits",
	  { { OP_RESERVE, 0x1000, 0x1000 }, { OP_RESERVE, 0x2000, 0x2000 }, { OP_RESERVE, 0x3000, 0x3000 },
	    { OP_FREE, 0x2000, 0x1000 } },
	  {}, { { 0x1000, 0x1000, 0, NONODE }, { 0x3000, 0x3000, 0, NONODE } } },
	{ "free of everything leaves the empty list",
	  { { OP_RESERVE, 0x1000, 0x1000 }, { OP_FREE, 0x800, 0x2000 } }, {}, {} },
	{ "reservations and memory are independent lists",
	  { { OP_ADD, 0x1000, 0x2000 }, { OP_RESERVE, 0x2000, 0x4000 }, { OP_REMOVE, 0x1000, 0x1000 } },
	  { { 0x2000, 0x1000, 0, NONODE } }, { { 0x2000, 0x4000, 0, NONODE } } },
};

void memblock_list_operations(struct ktest *t)
{
	ktest_expect_warnings(t, "mm/memblock.cpp", 1);
	for (const auto &c : mb_list_cases) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		if (!mb_run_ops(t, c.name, c.ops, ARRAY_SIZE(c.ops)))
			continue;
		MB_CHECK(t, c.name, &memblock.memory, c.mem);
		MB_CHECK(t, c.name, &memblock.reserved, c.res);
	}
}

/* Removing the only region restores the empty region on no node; the size queries agree. */
void memblock_remove_last_region(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	KASSERT_EQ(t, memblock_add_node(0x1000, 0x3000, 2), 0);
	KEXPECT_EQ(t, memblock_phys_mem_size(), (phys_addr_t)0x3000);
	KASSERT_EQ(t, memblock_remove(0x1000, 0x3000), 0);
	KEXPECT_EQ(t, memblock.memory.cnt, 1UL);
	KEXPECT_EQ(t, memblock.memory.regions[0].size, (phys_addr_t)0);
	KEXPECT_EQ(t, memblock.memory.regions[0].nid, NONODE);
	KEXPECT_EQ(t, memblock_phys_mem_size(), (phys_addr_t)0);
}

/* --- array growth ------------------------------------------------------------------------- */

/* Before resizing is allowed the 129th disjoint reservation fails and changes nothing. */
void memblock_full_array_before_resize(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	for (int i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		KASSERT_EQ(t, memblock_reserve(0x200000 + i * 0x2000, 0x1000), 0);
	KASSERT_EQ(t, memblock.reserved.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);

	static struct memblock_region before[INIT_MEMBLOCK_REGIONS];
	memcpy(before, memblock.reserved.regions, sizeof(before));
	phys_addr_t total = memblock.reserved.total_size;

	KEXPECT_EQ(t, memblock_reserve(0x100000, 0x1000), -ENOMEM);
	KEXPECT_EQ(t, memblock.reserved.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS);
	KEXPECT_EQ(t, memblock.reserved.max, (unsigned long)INIT_MEMBLOCK_REGIONS);
	KEXPECT_EQ(t, memblock.reserved.total_size, total);
	KEXPECT_TRUE(t, memblock.reserved.regions == mbt_res);
	KEXPECT_MEMEQ(t, before, memblock.reserved.regions, sizeof(before));
	/* What is already covered needs no room. */
	KEXPECT_EQ(t, memblock_reserve(0x200000, 0x800), 0);
}

/*
 * Once resizing is allowed the array doubles; the new array comes from free memory, is
 * reserved itself and never lies in the range being reserved (here the top page, where a
 * top-down search would look first).
 */
void memblock_reserved_array_grows(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res), 1);
	phys_addr_t ram = __pa(mbt_ram), top = ram + sizeof(mbt_ram);
	KASSERT_EQ(t, memblock_add(ram, sizeof(mbt_ram)), 0);
	for (int i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		KASSERT_EQ(t, memblock_reserve(0x200000 + i * 0x2000, 0x1000), 0);

	KASSERT_EQ(t, memblock_reserve(top - 0x1000, 0x1000), 0);
	KEXPECT_EQ(t, memblock.reserved.max, 2UL * INIT_MEMBLOCK_REGIONS);
	phys_addr_t arr = __pa(memblock.reserved.regions);
	phys_addr_t arr_size = ALIGN(2 * INIT_MEMBLOCK_REGIONS * sizeof(struct memblock_region), PAGE_SIZE);
	KEXPECT_EQ(t, arr, top - 0x1000 - arr_size);
	KEXPECT_TRUE(t, arr + arr_size <= top - 0x1000);
	KEXPECT_TRUE(t, memblock_is_region_reserved(arr, arr_size));
	/* The new array touches the new reservation: one merged region. */
	KEXPECT_EQ(t, memblock.reserved.cnt, (unsigned long)INIT_MEMBLOCK_REGIONS + 1);
	KEXPECT_EQ(t, memblock.reserved.total_size,
		   (phys_addr_t)INIT_MEMBLOCK_REGIONS * 0x1000 + 0x1000 + arr_size);
	/* The old entries came along. */
	for (int i = 0; i < INIT_MEMBLOCK_REGIONS; i++)
		KASSERT_EQ(t, memblock.reserved.regions[i].base, (phys_addr_t)0x200000 + i * 0x2000);
	/* And the grown array keeps working. */
	KEXPECT_EQ(t, memblock_reserve(0x100000, 0x1000), 0);
	KEXPECT_EQ(t, memblock_free(0x100000, 0x1000), 0);
}

/*
 * Growing the memory list for a removal or a flag change never puts the new array in the
 * range being removed or taken out of the direct map.
 */
void memblock_memory_array_avoids_changed_range(struct ktest *t)
{
	static const mb_op_kind kinds[] = { OP_REMOVE, OP_MARK_NOMAP };
	for (mb_op_kind kind : kinds) {
		mb_sandbox sb(mbt_mem4, ARRAY_SIZE(mbt_mem4), mbt_res, ARRAY_SIZE(mbt_res), 1);
		phys_addr_t ram = __pa(mbt_ram);
		KASSERT_EQ(t, memblock_add(ram, 0x4000), 0);
		KASSERT_EQ(t, memblock_add(ram + 0x5000, 0x1000), 0);
		KASSERT_EQ(t, memblock_add(ram + 0x7000, 0x1000), 0);
		KASSERT_EQ(t, memblock_add(ram + 0x9000, 0x7000), 0);
		KASSERT_EQ(t, memblock.memory.cnt, 4UL);

		struct mb_op op = { kind, ram + 0xf000, 0x1000, 0 };
		KASSERT_EQ(t, mb_apply(op), 0);
		KEXPECT_EQ(t, memblock.memory.max, 8UL);
		phys_addr_t arr = __pa(memblock.memory.regions);
		KEXPECT_EQ(t, arr, ram + 0xe000);
		KEXPECT_TRUE(t, memblock_is_region_reserved(ram + 0xe000, 0x1000));
		KEXPECT_FALSE(t, memblock_is_region_reserved(ram + 0xf000, 0x1000));
	}
}

/*
 * The memory list's new array must be reserved before it is used; when the reserved list is
 * full and cannot grow, the growth fails and both lists stay as they were.
 */
void memblock_memory_array_growth_needs_reservation(struct ktest *t)
{
	mb_sandbox sb(mbt_mem4, ARRAY_SIZE(mbt_mem4), mbt_res4, ARRAY_SIZE(mbt_res4), 1);
	phys_addr_t ram = __pa(mbt_ram);
	static const phys_addr_t mem[][2] = { { 0, 0x1000 }, { 0x2000, 0x1000 }, { 0x4000, 0x1000 },
					      { 0x6000, 0x2000 } };
	static const phys_addr_t res[][2] = { { 0, 0x1000 }, { 0x2000, 0x1000 }, { 0x4000, 0x1000 },
					      { 0x6000, 0x1000 } };
	for (auto &m : mem)
		KASSERT_EQ(t, memblock_add(ram + m[0], m[1]), 0);
	for (auto &r : res)
		KASSERT_EQ(t, memblock_reserve(ram + r[0], r[1]), 0);
	/* One free page remains: [ram+0x7000, ram+0x8000). */
	struct memblock_region mem_before[4], res_before[4];
	memcpy(mem_before, mbt_mem4, sizeof(mem_before));
	memcpy(res_before, mbt_res4, sizeof(res_before));

	KEXPECT_EQ(t, memblock_add(ram + 0xa000, 0x1000), -ENOMEM);
	KEXPECT_TRUE(t, memblock.memory.regions == mbt_mem4);
	KEXPECT_TRUE(t, memblock.reserved.regions == mbt_res4);
	KEXPECT_EQ(t, memblock.memory.cnt, 4UL);
	KEXPECT_EQ(t, memblock.reserved.cnt, 4UL);
	KEXPECT_MEMEQ(t, mem_before, mbt_mem4, sizeof(mem_before));
	KEXPECT_MEMEQ(t, res_before, mbt_res4, sizeof(res_before));
	KEXPECT_FALSE(t, memblock_is_region_reserved(ram + 0x7000, 0x1000));
}

/* --- allocation --------------------------------------------------------------------------- */

struct mb_alloc_case {
	const char *name;
	bool bottom_up;
	phys_addr_t limit, size, align, start, end;
	phys_addr_t expect;
};

/*
 * Memory [0x10000, 0x20000) and [0x30000, 0x40000); reserved [0x10000, 0x11000) and
 * [0x3e000, 0x40000). Free: [0x11000, 0x20000) and [0x30000, 0x3e000).
 */
const struct mb_alloc_case mb_alloc_cases[] = {
	{ "top-down takes the highest free page", false, ALL, 0x1000, 0x1000, 0, 0, 0x3d000 },
	{ "top-down rounds down to the alignment", false, ALL, 0x1000, 0x10000, 0, 0, 0x30000 },
	{ "top-down under an end", false, ALL, 0x1000, 0x1000, 0, 0x20000, 0x1f000 },
	{ "top-down under the current limit", false, 0x18000, 0x1000, 0x1000, 0, 0, 0x17000 },
	{ "explicit end above the limit is kept", false, 0x18000, 0x1000, 0x1000, 0, 0x3c000, 0x3b000 },
	{ "top-down inside a window", false, ALL, 0x3000, 0x1000, 0x30000, 0x3d000, 0x3a000 },
	{ "top-down skips a range too small", false, ALL, 0xf000, 0x1000, 0, 0, 0x11000 },
	{ "top-down fails when nothing fits", false, ALL, 0xf001, 0x1000, 0, 0, 0 },
	{ "top-down fails above all memory", false, ALL, 0x1000, 0x1000, 0x40000, 0, 0 },
	{ "bottom-up takes the lowest free page", true, ALL, 0x1000, 0x1000, 0, 0, 0x11000 },
	{ "bottom-up rounds up to the alignment", true, ALL, 0x1000, 0x4000, 0, 0, 0x14000 },
	{ "bottom-up moves on when the rest is short", true, ALL, 0x1000, 0x1000, 0x1f800, 0, 0x30000 },
	{ "bottom-up with a small alignment", true, ALL, 0x100, 0x100, 0x1f800, 0, 0x1f800 },
	{ "bottom-up skips nothing that fits", true, ALL, 0xe001, 0x1000, 0, 0, 0x11000 },
	{ "bottom-up fails when nothing fits", true, ALL, 0x10000, 0x1000, 0, 0, 0 },
	{ "bottom-up honours the current limit", true, 0x11800, 0x1000, 0x1000, 0, 0, 0 },
};

void mb_alloc_layout(void)
{
	(void)memblock_add(0x10000, 0x10000);
	(void)memblock_add(0x30000, 0x10000);
	(void)memblock_reserve(0x10000, 0x1000);
	(void)memblock_reserve(0x3e000, 0x2000);
}

void memblock_alloc_placement(struct ktest *t)
{
	for (const auto &c : mb_alloc_cases) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		mb_alloc_layout();
		memblock_set_bottom_up(c.bottom_up);
		memblock_set_current_limit(c.limit);

		/* Finding reserves nothing. */
		phys_addr_t found = memblock_find_in_range(c.start, c.end, c.size, c.align);
		if (found != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: find gave 0x%llx, want 0x%llx", c.name,
				   (unsigned long long)found, (unsigned long long)c.expect);
		KEXPECT_EQ(t, memblock.reserved.cnt, 2UL);

		struct memblock_region before[2];
		memcpy(before, mbt_res, sizeof(before));
		phys_addr_t got = memblock_phys_alloc_range(c.size, c.align, c.start, c.end);
		if (got != c.expect)
			ktest_fail(t, __FILE__, __LINE__, "%s: alloc gave 0x%llx, want 0x%llx", c.name,
				   (unsigned long long)got, (unsigned long long)c.expect);
		if (c.expect) {
			KEXPECT_EQ(t, memblock.reserved.total_size, (phys_addr_t)0x3000 + c.size);
			KEXPECT_TRUE(t, memblock_is_region_reserved(got, c.size));
		} else {
			/* A failure leaves no trace. */
			KEXPECT_EQ(t, memblock.reserved.cnt, 2UL);
			KEXPECT_EQ(t, memblock.reserved.total_size, (phys_addr_t)0x3000);
			KEXPECT_MEMEQ(t, before, mbt_res, sizeof(before));
		}
	}
}

/* The first page is never handed out, whichever the direction. */
void memblock_alloc_never_first_page(struct ktest *t)
{
	static const struct {
		bool bottom_up;
		phys_addr_t first, second;
	} cases[] = { { true, 0x1000, 0x2000 }, { false, 0x2000, 0x1000 } };
	for (const auto &c : cases) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		KASSERT_EQ(t, memblock_add(0, 0x3000), 0);
		memblock_set_bottom_up(c.bottom_up);
		KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), c.first);
		KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), c.second);
		KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), (phys_addr_t)0);
		KEXPECT_EQ(t, memblock_phys_alloc(0x10, 0x10), (phys_addr_t)0);
		KEXPECT_FALSE(t, memblock_is_reserved(0));
	}
}

/* NOMAP memory is never returned, in either direction. */
void memblock_alloc_skips_nomap(struct ktest *t)
{
	static const bool directions[] = { false, true };
	for (bool bottom_up : directions) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		KASSERT_EQ(t, memblock_add(0x1000, 0xf000), 0);
		KASSERT_EQ(t, memblock_mark_nomap(0x8000, 0x8000), 0);
		memblock_set_bottom_up(bottom_up);
		KEXPECT_EQ(t, memblock_phys_alloc(0x7000, 0x1000), (phys_addr_t)0x1000);
		KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), (phys_addr_t)0);
		KEXPECT_FALSE(t, memblock_is_map_memory(0x8000));
		KEXPECT_TRUE(t, memblock_is_memory(0x8000));
	}
}

/* A node is preferred; when it has no room, any node serves. */
void memblock_alloc_node_preference(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	KASSERT_EQ(t, memblock_add_node(0x10000, 0x10000, 0), 0);
	KASSERT_EQ(t, memblock_add_node(0x20000, 0x10000, 1), 0);
	static const struct {
		phys_addr_t size;
		int nid;
		phys_addr_t expect;
	} cases[] = {
		{ 0x1000, 0, 0x1f000 },
		{ 0x1000, 1, 0x2f000 },
		{ 0x1000, NUMA_NO_NODE, 0x2e000 },
		{ 0xc000, 0, 0x13000 },
		/* Node 0 keeps [0x10000, 0x13000): too small, node 1 serves. */
		{ 0x4000, 0, 0x2a000 },
		{ 0x10000, 1, 0 },
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, memblock_phys_alloc_try_nid(c.size, 0x1000, c.nid), c.expect);
}

/* With mirrored memory present it is used first; when it runs out, plain memory serves. */
void memblock_alloc_mirror_first(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	KASSERT_EQ(t, memblock_add(0x10000, 0x10000), 0);
	KASSERT_EQ(t, memblock_mark_mirror(0x10000, 0x4000), 0);
	KEXPECT_TRUE(t, system_has_some_mirror);
	KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), (phys_addr_t)0x13000);
	KEXPECT_EQ(t, memblock_find_in_range(0, 0, 0x1000, 0x1000), (phys_addr_t)0x12000);
	KEXPECT_EQ(t, memblock_phys_alloc(0x4000, 0x1000), (phys_addr_t)0x1c000);
	KEXPECT_EQ(t, memblock_find_in_range(0, 0, 0x4000, 0x1000), (phys_addr_t)0x18000);
}

/*
 * The virtual-address allocators on real memory: zeroed or not, limits and the retry without
 * the lower limit; free then allocate again gives the same memory.
 */
void memblock_alloc_virtual(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	phys_addr_t ram = __pa(mbt_ram);
	memset(mbt_ram, 0xa5, sizeof(mbt_ram));
	KASSERT_EQ(t, memblock_add(ram, sizeof(mbt_ram)), 0);

	void *p = memblock_alloc_try_nid(0x1800, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE, NUMA_NO_NODE);
	KASSERT_TRUE(t, p == __va(ram + 0xe000));
	KEXPECT_TRUE(t, memchr_inv(p, 0, 0x1800) == nullptr);
	/* The same bytes seen through the image: zeroed exactly over the allocation. */
	KEXPECT_EQ(t, mbt_ram[0xe000], (u8)0);
	KEXPECT_EQ(t, mbt_ram[0xe000 + 0x17ff], (u8)0);
	KEXPECT_EQ(t, mbt_ram[0xe000 + 0x1800], (u8)0xa5);

	void *raw = memblock_alloc_try_nid_raw(0x1000, 0x1000, 0, MEMBLOCK_ALLOC_ACCESSIBLE,
					       NUMA_NO_NODE);
	KASSERT_TRUE(t, raw == __va(ram + 0xd000));
	KEXPECT_TRUE(t, memchr_inv(raw, 0xa5, 0x1000) == nullptr);

	/* A lower limit above all memory falls back to [0, ...). */
	void *low = memblock_alloc_try_nid(0x1000, 0x1000, ram + 0x100000, 0, NUMA_NO_NODE);
	KEXPECT_TRUE(t, low == __va(ram + 0xc000));
	void *under = memblock_alloc_try_nid(0x1000, 0x1000, 0, ram + 0x2000, NUMA_NO_NODE);
	KEXPECT_TRUE(t, under == __va(ram + 0x1000));
	void *from = memblock_alloc_from(0x1000, 0x1000, ram + 0x4000);
	KEXPECT_TRUE(t, from == __va(ram + 0xb000));

	/* Free then allocate again: the same memory, zeroed again. */
	memset(p, 0x5a, 0x1800);
	memblock_free(p, 0x1800);
	KEXPECT_FALSE(t, memblock_is_region_reserved(ram + 0xe000, 0x1800));
	void *again = memblock_alloc(0x1800, 0x1000);
	KEXPECT_TRUE(t, again == p);
	KEXPECT_TRUE(t, memchr_inv(again, 0, 0x1800) == nullptr);

	phys_addr_t total = memblock_reserved_size();
	KEXPECT_TRUE(t, memblock_alloc_try_nid(0x20000, 0x1000, 0, 0, NUMA_NO_NODE) == nullptr);
	KEXPECT_TRUE(t, memblock_alloc(sizeof(mbt_ram), 64) == nullptr);
	KEXPECT_EQ(t, memblock_reserved_size(), total);
}

/* --- iterators and queries against a brute-force model -------------------------------------- */

constexpr int UNITS = 64;
constexpr phys_addr_t UNIT = 0x800; /* half a page: exercises whole-page rounding */

struct mb_model {
	bool mem[UNITS];
	unsigned flags[UNITS];
	int nid[UNITS];
	bool res[UNITS];
};

struct mb_range {
	phys_addr_t start, end;
	int nid;
	unsigned flags;
};

u64 mb_rand_state;

u64 mb_rand(void)
{
	mb_rand_state ^= mb_rand_state << 13;
	mb_rand_state ^= mb_rand_state >> 7;
	mb_rand_state ^= mb_rand_state << 17;
	return mb_rand_state;
}

unsigned mb_rand_below(unsigned n)
{
	return (unsigned)(mb_rand() % n);
}

/* The memory regions the model implies: maximal runs of equal node and flags. */
unsigned mb_model_regions(const mb_model &m, mb_range *out)
{
	unsigned n = 0;
	for (int u = 0; u < UNITS;) {
		if (!m.mem[u]) {
			u++;
			continue;
		}
		int v = u + 1;
		while (v < UNITS && m.mem[v] && m.flags[v] == m.flags[u] && m.nid[v] == m.nid[u])
			v++;
		out[n++] = { u * UNIT, v * UNIT, m.nid[u], m.flags[u] };
		u = v;
	}
	return n;
}

unsigned mb_model_reserved(const mb_model &m, mb_range *out)
{
	unsigned n = 0;
	for (int u = 0; u < UNITS;) {
		if (!m.res[u]) {
			u++;
			continue;
		}
		int v = u + 1;
		while (v < UNITS && m.res[v])
			v++;
		out[n++] = { u * UNIT, v * UNIT, NONODE, 0 };
		u = v;
	}
	return n;
}

bool mb_model_skip(const mb_range &r, int nid, unsigned flags)
{
	if (nid != NUMA_NO_NODE && nid != r.nid)
		return true;
	if ((flags & MEMBLOCK_MIRROR) && !(r.flags & MEMBLOCK_MIRROR))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && (r.flags & MEMBLOCK_NOMAP))
		return true;
	return false;
}

/* Free pieces: each unskipped memory region cut by the reservations. */
unsigned mb_model_free(const mb_model &m, int nid, unsigned flags, mb_range *out)
{
	mb_range regs[UNITS];
	unsigned nr = mb_model_regions(m, regs), n = 0;
	for (unsigned i = 0; i < nr; i++) {
		if (mb_model_skip(regs[i], nid, flags))
			continue;
		for (int u = (int)(regs[i].start / UNIT); u < (int)(regs[i].end / UNIT);) {
			if (m.res[u]) {
				u++;
				continue;
			}
			int v = u + 1;
			while (v < (int)(regs[i].end / UNIT) && !m.res[v])
				v++;
			out[n++] = { u * UNIT, v * UNIT, regs[i].nid, regs[i].flags };
			u = v;
		}
	}
	return n;
}

/* Collects an iterator's output; an overflow shows up as a count mismatch. */
void mb_push(mb_range *arr, unsigned &n, const mb_range &r)
{
	if (n < UNITS)
		arr[n] = r;
	n++;
}

bool mb_same_ranges(struct ktest *t, int line, const char *what, const mb_range *a, unsigned na,
		    const mb_range *b, unsigned nb, bool check_nid)
{
	bool ok = na == nb;
	for (unsigned i = 0; ok && i < na; i++)
		ok = a[i].start == b[i].start && a[i].end == b[i].end &&
		     (!check_nid || a[i].nid == b[i].nid);
	if (!ok)
		ktest_fail(t, __FILE__, line, "%s: %u ranges, model has %u", what, na, nb);
	return ok;
}

/* The lowest (or highest) aligned address whose [a, a+size) lies in one free piece. */
phys_addr_t mb_model_find(const mb_range *free, unsigned nf, bool bottom_up, phys_addr_t size,
			  phys_addr_t align, phys_addr_t start, phys_addr_t end)
{
	start = max(start, (phys_addr_t)PAGE_SIZE);
	phys_addr_t best = 0;
	for (phys_addr_t a = 0; a + size <= UNITS * UNIT; a += align) {
		if (a < start || a + size > end)
			continue;
		for (unsigned i = 0; i < nf; i++) {
			if (a >= free[i].start && a + size <= free[i].end) {
				if (bottom_up)
					return a;
				best = a;
			}
		}
	}
	return best;
}

void mb_random_phase(mb_model &m, int steps, int phase)
{
	for (int s = 0; s < steps; s++) {
		unsigned b = mb_rand_below(UNITS), len = 1 + mb_rand_below(12);
		unsigned e = min(b + len, (unsigned)UNITS);
		phys_addr_t base = b * UNIT, size = (e - b) * UNIT;
		unsigned what = mb_rand_below(6);
		if (phase == 0) {
			if (what < 4) {
				(void)memblock_add(base, size);
				for (unsigned u = b; u < e; u++)
					if (!m.mem[u])
						m.mem[u] = true, m.flags[u] = 0, m.nid[u] = NONODE;
			} else {
				(void)memblock_remove(base, size);
				for (unsigned u = b; u < e; u++)
					m.mem[u] = false;
			}
		} else if (phase == 1) {
			static const unsigned fl[] = { MEMBLOCK_NOMAP, MEMBLOCK_HOTPLUG, MEMBLOCK_MIRROR };
			unsigned f = fl[mb_rand_below(3)];
			int nid = (int)mb_rand_below(3);
			if (what < 2) {
				if (f == MEMBLOCK_NOMAP)
					(void)memblock_mark_nomap(base, size);
				else if (f == MEMBLOCK_HOTPLUG)
					(void)memblock_mark_hotplug(base, size);
				else
					(void)memblock_mark_mirror(base, size);
			} else if (what < 4) {
				if (f == MEMBLOCK_NOMAP)
					(void)memblock_clear_nomap(base, size);
				else if (f == MEMBLOCK_HOTPLUG)
					(void)memblock_clear_hotplug(base, size);
				else
					continue; /* mirror has no clear */
			} else {
				(void)memblock_set_node(base, size, &memblock.memory, nid);
			}
			for (unsigned u = b; u < e; u++) {
				if (!m.mem[u])
					continue;
				if (what < 2)
					m.flags[u] |= f;
				else if (what < 4)
					m.flags[u] &= ~f;
				else
					m.nid[u] = nid;
			}
		} else {
			if (what < 4) {
				(void)memblock_reserve(base, size);
				for (unsigned u = b; u < e; u++)
					m.res[u] = true;
			} else {
				(void)memblock_free(base, size);
				for (unsigned u = b; u < e; u++)
					m.res[u] = false;
			}
		}
	}
}

void memblock_random_against_model(struct ktest *t)
{
	mb_rand_state = 0x9e3779b97f4a7c15ULL;
	for (int round = 0; round < 40 && !t->failures; round++) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		static mb_model m;
		memset(&m, 0, sizeof(m));
		mb_random_phase(m, 24, 0);
		mb_random_phase(m, 10, 1);
		mb_random_phase(m, 24, 2);

		/* The lists themselves. */
		static mb_range want[UNITS], got[UNITS];
		unsigned nw = mb_model_regions(m, want), ng = 0;
		phys_addr_t total = 0;
		for (unsigned i = 0; i < nw; i++)
			total += want[i].end - want[i].start;
		bool ok = memblock.memory.total_size == total &&
			  memblock.memory.cnt == (nw ? nw : 1);
		for (unsigned i = 0; ok && i < nw; i++) {
			const struct memblock_region *r = &memblock.memory.regions[i];
			ok = r->base == want[i].start && r->base + r->size == want[i].end &&
			     r->nid == want[i].nid && (unsigned)r->flags == want[i].flags;
		}
		if (!ok)
			ktest_fail(t, __FILE__, __LINE__, "round %d: memory list differs from model",
				   round);

		nw = mb_model_reserved(m, want);
		ng = 0;
		phys_addr_t s, e;
		u64 i;
		for_each_reserved_mem_region(i, &s, &e)
			mb_push(got, ng, { s, e + 1, NONODE, 0 });
		mb_same_ranges(t, __LINE__, "reserved regions", got, ng, want, nw, false);
		total = 0;
		for (unsigned k = 0; k < nw; k++)
			total += want[k].end - want[k].start;
		KEXPECT_EQ(t, memblock_reserved_size(), total);

		/* Free ranges, forwards and backwards, for every filter. */
		static const int nids[] = { NUMA_NO_NODE, 0, 1, 2 };
		static const unsigned flags[] = { MEMBLOCK_NONE, MEMBLOCK_NOMAP, MEMBLOCK_MIRROR };
		for (int nid : nids) {
			for (unsigned fl : flags) {
				nw = mb_model_free(m, nid, fl, want);
				int n;
				ng = 0;
				for_each_free_mem_range(i, nid, (enum memblock_flags)fl, &s, &e, &n)
					mb_push(got, ng, { s, e, n, 0 });
				mb_same_ranges(t, __LINE__, "free ranges", got, ng, want, nw, true);
				ng = 0;
				for_each_free_mem_range_reverse(i, nid, (enum memblock_flags)fl, &s, &e, &n)
					mb_push(got, ng, { s, e, n, 0 });
				for (unsigned k = 0; k < ng / 2; k++)
					swap(got[k], got[ng - 1 - k]);
				mb_same_ranges(t, __LINE__, "free ranges reversed", got, ng, want, nw, true);
			}
		}

		/* Without a second list: the memory regions themselves, filtered. */
		unsigned nr = mb_model_regions(m, want);
		nw = 0;
		for (unsigned k = 0; k < nr; k++)
			if (!mb_model_skip(want[k], NUMA_NO_NODE, MEMBLOCK_NONE))
				want[nw++] = want[k];
		ng = 0;
		for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e,
				   nullptr)
			mb_push(got, ng, { s, e, 0, 0 });
		mb_same_ranges(t, __LINE__, "memory ranges", got, ng, want, nw, false);
		ng = 0;
		for_each_mem_range_rev(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &s,
				       &e, nullptr)
			mb_push(got, ng, { s, e, 0, 0 });
		for (unsigned k = 0; k < ng / 2; k++)
			swap(got[k], got[ng - 1 - k]);
		mb_same_ranges(t, __LINE__, "memory ranges reversed", got, ng, want, nw, false);

		/* Whole pages of each region, any node; and the bytes below a page frame. */
		nr = mb_model_regions(m, want);
		nw = 0;
		for (unsigned k = 0; k < nr; k++) {
			phys_addr_t ps = PFN_UP(want[k].start), pe = PFN_DOWN(want[k].end);
			if (ps < pe)
				want[nw++] = { ps, pe, want[k].nid, 0 };
		}
		ng = 0;
		unsigned long sp, ep;
		int ip, pn;
		for_each_mem_pfn_range(ip, MAX_NUMNODES, &sp, &ep, &pn)
			mb_push(got, ng, { sp, ep, pn, 0 });
		mb_same_ranges(t, __LINE__, "pfn ranges", got, ng, want, nw, true);
		static const unsigned long limits[] = { 0, 3, 9, 17, 1000 };
		for (unsigned long limit : limits) {
			phys_addr_t bytes = 0;
			for (unsigned k = 0; k < nw; k++)
				if (want[k].start < limit)
					bytes += (min((phys_addr_t)limit, want[k].end) - want[k].start) << 12;
			KEXPECT_EQ(t, memblock_mem_size(limit), bytes);
		}

		/* Point and range queries. */
		for (int u = 0; u < UNITS; u++) {
			phys_addr_t a = u * UNIT + 0x10;
			if (memblock_is_memory(a) != m.mem[u] || memblock_is_reserved(a) != m.res[u] ||
			    memblock_is_map_memory(a) != (m.mem[u] && !(m.flags[u] & MEMBLOCK_NOMAP)))
				ktest_fail(t, __FILE__, __LINE__, "round %d: point query at 0x%llx",
					   round, (unsigned long long)a);
		}
		nr = mb_model_regions(m, want);
		for (int k = 0; k < 16; k++) {
			unsigned b = mb_rand_below(UNITS), len = 1 + mb_rand_below(6);
			phys_addr_t base = b * UNIT, end = min(b + len, (unsigned)UNITS) * UNIT;
			bool in_one = false, any_res = false;
			for (unsigned r = 0; r < nr; r++)
				in_one |= base >= want[r].start && end <= want[r].end;
			for (phys_addr_t a = base; a < end; a += UNIT)
				any_res |= m.res[a / UNIT];
			if (memblock_is_region_memory(base, end - base) != in_one ||
			    memblock_is_region_reserved(base, end - base) != any_res)
				ktest_fail(t, __FILE__, __LINE__, "round %d: range query [0x%llx, 0x%llx)",
					   round, (unsigned long long)base, (unsigned long long)end);
		}

		/* Finding free space, both directions, against the model. */
		nw = mb_model_free(m, NUMA_NO_NODE, MEMBLOCK_NONE, want);
		for (int k = 0; k < 24; k++) {
			static const phys_addr_t aligns[] = { 0x800, 0x1000, 0x4000 };
			phys_addr_t align = aligns[mb_rand_below(3)];
			phys_addr_t size = (1 + mb_rand_below(8)) * UNIT;
			phys_addr_t start = mb_rand_below(UNITS) * UNIT;
			phys_addr_t end = mb_rand_below(4) ? ALL : mb_rand_below(UNITS + 1) * UNIT;
			bool bu = mb_rand_below(2);
			memblock_set_bottom_up(bu);
			phys_addr_t f = memblock_find_in_range_node(size, align, start, end,
								    NUMA_NO_NODE, MEMBLOCK_NONE);
			/* An end of 0 means the current limit, which is no limit here. */
			phys_addr_t x = mb_model_find(want, nw, bu, size, align, start, end ? end : ALL);
			if (f != x)
				ktest_fail(t, __FILE__, __LINE__,
					   "round %d: find %s size 0x%llx align 0x%llx [0x%llx, 0x%llx): 0x%llx, model 0x%llx",
					   round, bu ? "bottom-up" : "top-down", (unsigned long long)size,
					   (unsigned long long)align, (unsigned long long)start,
					   (unsigned long long)end, (unsigned long long)f,
					   (unsigned long long)x);
		}
	}
}

/* Empty lists yield nothing: no zero-sized range, and no reserved range of every address. */
void memblock_empty_lists_yield_nothing(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	phys_addr_t s, e;
	u64 i;
	int n = 0, ip;
	unsigned long sp, ep;
	for_each_reserved_mem_region(i, &s, &e)
		n++;
	for_each_mem_range(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
		n++;
	for_each_mem_range_rev(i, &memblock.memory, nullptr, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e,
			       nullptr)
		n++;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr)
		n++;
	for_each_mem_pfn_range(ip, MAX_NUMNODES, &sp, &ep, nullptr)
		n++;
	KEXPECT_EQ(t, n, 0);
	KEXPECT_FALSE(t, memblock_is_reserved(0));
	KEXPECT_FALSE(t, memblock_is_region_reserved(0, ALL));
	/* No RAM known yet: allocation fails cleanly. */
	KEXPECT_TRUE(t, memblock_alloc(0x100, SMP_CACHE_BYTES) == nullptr);
	KEXPECT_EQ(t, memblock_phys_alloc(0x1000, 0x1000), (phys_addr_t)0);
	KEXPECT_EQ(t, memblock.reserved.total_size, (phys_addr_t)0);

	/* Memory but no reservation: all of it is free. */
	KASSERT_EQ(t, memblock_add(0x2000, 0x3000), 0);
	n = 0;
	for_each_reserved_mem_region(i, &s, &e)
		n++;
	KEXPECT_EQ(t, n, 0);
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &s, &e, nullptr) {
		KEXPECT_EQ(t, s, (phys_addr_t)0x2000);
		KEXPECT_EQ(t, e, (phys_addr_t)0x5000);
		n++;
	}
	KEXPECT_EQ(t, n, 1);
}

/* Node lookup by page frame and the DRAM bounds. */
void memblock_node_and_bounds_queries(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	KASSERT_EQ(t, memblock_add_node(0x1000, 0x3000, 0), 0);
	KASSERT_EQ(t, memblock_add_node(0x4000, 0x2000, 1), 0);
	KASSERT_EQ(t, memblock_add(0x9000, 0x1800), 0);
	KEXPECT_EQ(t, memblock_start_of_DRAM(), (phys_addr_t)0x1000);
	KEXPECT_EQ(t, memblock_end_of_DRAM(), (phys_addr_t)0xa800);

	static const struct {
		unsigned long pfn;
		int nid;
		unsigned long start, end;
	} cases[] = { { 1, 0, 1, 4 }, { 3, 0, 1, 4 }, { 4, 1, 4, 6 }, { 6, -1, 0, 0 },
		      { 0xa, NONODE, 9, 0xa }, { 0, -1, 0, 0 } };
	for (const auto &c : cases) {
		unsigned long s = 0, e = 0;
		KEXPECT_EQ(t, memblock_search_pfn_nid(c.pfn, &s, &e), c.nid);
		if (c.nid != -1) {
			KEXPECT_EQ(t, s, c.start);
			KEXPECT_EQ(t, e, c.end);
		}
	}
	/* Touching regions of different nodes are two regions: a range across them is not in one. */
	KEXPECT_TRUE(t, memblock_is_region_memory(0x1000, 0x3000));
	KEXPECT_FALSE(t, memblock_is_region_memory(0x3000, 0x2000));
	KEXPECT_FALSE(t, memblock_is_region_memory(0x9000, 0x2000));
}

/* --- limits --------------------------------------------------------------------------------- */

enum mb_limit_kind { LIM_ENFORCE, LIM_CAP, LIM_REMOVE_MAP, LIM_TRIM };

struct mb_limit_case {
	const char *name;
	mb_limit_kind kind;
	phys_addr_t a, b;
	struct xr mem[4];
	struct xr res[4];
};

/*
 * Layout: memory [0x1000, 0x3000), [0x5000, 0x8000), NOMAP [0x8000, 0x9000);
 * reserved [0x1000, 0x2000), [0x5800, 0x6800), [0x8000, 0x9000).
 */
const struct mb_limit_case mb_limit_cases[] = {
	{ "limit inside the second region", LIM_ENFORCE, 0x3000, 0,
	  { { 0x1000, 0x2000, 0, NONODE }, { 0x5000, 0x1000, 0, NONODE } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5800, 0x800, 0, NONODE } } },
	{ "limit at the end of the first region", LIM_ENFORCE, 0x2000, 0,
	  { { 0x1000, 0x2000, 0, NONODE } }, { { 0x1000, 0x1000, 0, NONODE } } },
	{ "limit above all memory changes nothing", LIM_ENFORCE, 0x100000, 0,
	  { { 0x1000, 0x2000, 0, NONODE }, { 0x5000, 0x3000, 0, NONODE }, { 0x8000, 0x1000, NM, NONODE } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5800, 0x1000, 0, NONODE }, { 0x8000, 0x1000, 0, NONODE } } },
	{ "limit 0 changes nothing", LIM_ENFORCE, 0, 0,
	  { { 0x1000, 0x2000, 0, NONODE }, { 0x5000, 0x3000, 0, NONODE }, { 0x8000, 0x1000, NM, NONODE } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5800, 0x1000, 0, NONODE }, { 0x8000, 0x1000, 0, NONODE } } },
	{ "cap keeps the window and NOMAP memory", LIM_CAP, 0x2000, 0x4000,
	  { { 0x2000, 0x1000, 0, NONODE }, { 0x5000, 0x1000, 0, NONODE }, { 0x8000, 0x1000, NM, NONODE } },
	  { { 0x5800, 0x800, 0, NONODE } } },
	{ "cap over a hole removes all mappable memory", LIM_CAP, 0x3000, 0x2000,
	  { { 0x8000, 0x1000, NM, NONODE } }, {} },
	{ "cap with a size that would wrap", LIM_CAP, 0x5800, ALL,
	  { { 0x5800, 0x2800, 0, NONODE }, { 0x8000, 0x1000, NM, NONODE } },
	  { { 0x5800, 0x1000, 0, NONODE }, { 0x8000, 0x1000, 0, NONODE } } },
	{ "mem limit keeps NOMAP memory above it", LIM_REMOVE_MAP, 0x3000, 0,
	  { { 0x1000, 0x2000, 0, NONODE }, { 0x5000, 0x1000, 0, NONODE }, { 0x8000, 0x1000, NM, NONODE } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5800, 0x800, 0, NONODE } } },
	{ "trim to 8 KiB drops what is left empty", LIM_TRIM, 0x2000, 0,
	  { { 0x6000, 0x2000, 0, NONODE } },
	  { { 0x1000, 0x1000, 0, NONODE }, { 0x5800, 0x1000, 0, NONODE }, { 0x8000, 0x1000, 0, NONODE } } },
};

void memblock_limits(struct ktest *t)
{
	for (const auto &c : mb_limit_cases) {
		mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
		KASSERT_EQ(t, memblock_add(0x1000, 0x2000), 0);
		KASSERT_EQ(t, memblock_add(0x5000, 0x4000), 0);
		KASSERT_EQ(t, memblock_mark_nomap(0x8000, 0x1000), 0);
		KASSERT_EQ(t, memblock_reserve(0x1000, 0x1000), 0);
		KASSERT_EQ(t, memblock_reserve(0x5800, 0x1000), 0);
		KASSERT_EQ(t, memblock_reserve(0x8000, 0x1000), 0);
		switch (c.kind) {
		case LIM_ENFORCE:
			memblock_enforce_memory_limit(c.a);
			break;
		case LIM_CAP:
			memblock_cap_memory_range(c.a, c.b);
			break;
		case LIM_REMOVE_MAP:
			memblock_mem_limit_remove_map(c.a);
			break;
		case LIM_TRIM:
			memblock_trim_memory(c.a);
			break;
		}
		MB_CHECK(t, c.name, &memblock.memory, c.mem);
		MB_CHECK(t, c.name, &memblock.reserved, c.res);
	}
}

/* Trimming unaligned regions keeps the total in step with the regions. */
void memblock_trim_unaligned(struct ktest *t)
{
	mb_sandbox sb(mbt_mem, ARRAY_SIZE(mbt_mem), mbt_res, ARRAY_SIZE(mbt_res));
	KASSERT_EQ(t, memblock_add(0x1800, 0x2000), 0);
	KASSERT_EQ(t, memblock_add(0x5000, 0x800), 0);
	KASSERT_EQ(t, memblock_add(0x6000, 0x1000), 0);
	KASSERT_EQ(t, memblock_add(0xfffffffffffff800ULL, 0x800), 0);
	memblock_trim_memory(0x1000);
	static const struct xr want[] = { { 0x2000, 0x1000, 0, NONODE }, { 0x6000, 0x1000, 0, NONODE } };
	MB_CHECK(t, "trim", &memblock.memory, want);

	/* Trimming everything away leaves the empty list. */
	memblock_trim_memory(0x4000);
	static const struct xr none[] = { { 0, 0, 0, 0 } };
	MB_CHECK(t, "trim to nothing", &memblock.memory, none);
}

/* The debug option logs every change; the boot test judges the lines this produces. */
void memblock_debug_messages(struct ktest *t)
{
	KEXPECT_EQ(t, memblock_debug != 0, strstr(saved_command_line, "memblock=debug") != nullptr);
	mb_sandbox sb(mbt_mem4, ARRAY_SIZE(mbt_mem4), mbt_res4, ARRAY_SIZE(mbt_res4), 1);
	phys_addr_t ram = __pa(mbt_ram);
	KASSERT_EQ(t, memblock_add(ram, sizeof(mbt_ram)), 0);
	KASSERT_EQ(t, memblock_reserve(ram + 0x1000, 0x1000), 0);
	KASSERT_EQ(t, memblock_free(ram + 0x1000, 0x1000), 0);
	KASSERT_EQ(t, memblock_remove(ram + 0xf000, 0x1000), 0);
	KASSERT_TRUE(t, memblock_alloc_try_nid(0x100, 0x40, 0, 0, NUMA_NO_NODE) != nullptr);
	for (int i = 0; i < 5; i++)
		KASSERT_EQ(t, memblock_reserve(ram + 0x1000 + i * 0x2000, 0x1000), 0);
	KEXPECT_EQ(t, memblock.reserved.max, 8UL);
	__memblock_dump_all();
}

} // namespace

KTEST_SUITE(memblock_debug, KTEST_CASE(memblock_debug_messages));

KTEST_SUITE(memblock,
	    KTEST_CASE(memblock_list_operations),
	    KTEST_CASE(memblock_remove_last_region),
	    KTEST_CASE(memblock_full_array_before_resize),
	    KTEST_CASE(memblock_reserved_array_grows),
	    KTEST_CASE(memblock_memory_array_avoids_changed_range),
	    KTEST_CASE(memblock_memory_array_growth_needs_reservation),
	    KTEST_CASE(memblock_alloc_placement),
	    KTEST_CASE(memblock_alloc_never_first_page),
	    KTEST_CASE(memblock_alloc_skips_nomap),
	    KTEST_CASE(memblock_alloc_node_preference),
	    KTEST_CASE(memblock_alloc_mirror_first),
	    KTEST_CASE(memblock_alloc_virtual),
	    KTEST_CASE(memblock_random_against_model),
	    KTEST_CASE(memblock_empty_lists_yield_nothing),
	    KTEST_CASE(memblock_node_and_bounds_queries),
	    KTEST_CASE(memblock_limits),
	    KTEST_CASE(memblock_trim_unaligned));
