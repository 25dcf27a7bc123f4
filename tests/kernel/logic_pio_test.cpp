/* Tests of the logical port-I/O registry: placement, refusals and translations. */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/logic_pio.h>

namespace {

char nodes[8];
struct fwnode_handle *node(int i) { return (struct fwnode_handle *)&nodes[i]; }

struct logic_pio_hwaddr mk(int n, resource_size_t hw, resource_size_t size, unsigned long flags)
{
	struct logic_pio_hwaddr r = {};
	r.fwnode = node(n);
	r.hw_start = hw;
	r.size = size;
	r.flags = flags;
	return r;
}

} // namespace

static void logic_pio_mmio_windows(struct ktest *t)
{
	static struct logic_pio_hwaddr a, b, dup, overlap, touching;
	a = mk(0, 0x1000, 0x1000, LOGIC_PIO_CPU_MMIO);
	b = mk(1, 0x3000, 0x1000, LOGIC_PIO_CPU_MMIO);
	KASSERT_EQ(t, logic_pio_register_range(&a), 0);
	KASSERT_EQ(t, logic_pio_register_range(&b), 0);
	KEXPECT_EQ(t, a.io_start, 0ull);
	KEXPECT_EQ(t, b.io_start, 0x1000ull);

	/* One registration per owner; the first stays as it was. */
	dup = mk(0, 0x8000, 0x100, LOGIC_PIO_CPU_MMIO);
	KEXPECT_EQ(t, logic_pio_register_range(&dup), -EEXIST);
	KEXPECT_EQ(t, find_io_range_by_fwnode(node(0)), &a);
	KEXPECT_EQ(t, a.hw_start, 0x1000ull);

	overlap = mk(2, 0x3800, 0x1000, LOGIC_PIO_CPU_MMIO);
	KEXPECT_EQ(t, logic_pio_register_range(&overlap), -EFAULT);
	touching = mk(3, 0x0800, 0x800, LOGIC_PIO_CPU_MMIO); /* ends exactly at a's start */
	KEXPECT_EQ(t, logic_pio_register_range(&touching), -EFAULT);

	KEXPECT_EQ(t, logic_pio_to_hwaddr(0x1010), 0x3010ull);
	KEXPECT_EQ(t, logic_pio_to_hwaddr(0x0ff), 0x10ffull);
	KEXPECT_EQ(t, logic_pio_to_hwaddr(0x5000), ~0ull);
	KEXPECT_EQ(t, logic_pio_trans_cpuaddr(0x1005), 5ul);
	KEXPECT_EQ(t, logic_pio_trans_cpuaddr(0x3fff), 0x1ffful);
	KEXPECT_EQ(t, logic_pio_trans_cpuaddr(0x9000), ~0ul);
	/* A memory-mapped window is not translated as an indirect one. */
	KEXPECT_EQ(t, logic_pio_trans_hwaddr(node(0), 0x1000, 1), ~0ul);

	logic_pio_unregister_range(&b);
	logic_pio_unregister_range(&a);
	KEXPECT_EQ(t, find_io_range_by_fwnode(node(0)), (struct logic_pio_hwaddr *)nullptr);
}

static void logic_pio_too_big(struct ktest *t)
{
	static struct logic_pio_hwaddr big, next;
	big = mk(0, 0x100000, 0x20000, LOGIC_PIO_CPU_MMIO);
	KASSERT_EQ(t, logic_pio_register_range(&big), 0);
	KEXPECT_EQ(t, big.size, 0x10000ull);
	KEXPECT_EQ(t, big.io_start, 0ull);
	next = mk(1, 0x400000, 0x10, LOGIC_PIO_CPU_MMIO);
	KEXPECT_EQ(t, logic_pio_register_range(&next), -E2BIG);
	logic_pio_unregister_range(&big);
}

static void logic_pio_indirect(struct ktest *t)
{
	static struct logic_pio_hwaddr two, one;
	two = mk(4, 0x0, 2, LOGIC_PIO_INDIRECT);
	KEXPECT_EQ(t, logic_pio_register_range(&two), -E2BIG);
	one = mk(5, 0x60, 1, LOGIC_PIO_INDIRECT);
	KASSERT_EQ(t, logic_pio_register_range(&one), 0);
	KEXPECT_EQ(t, one.io_start, 0xffffull);
	KEXPECT_EQ(t, logic_pio_trans_hwaddr(node(5), 0x60, 1), 0xfffful);
	KEXPECT_EQ(t, logic_pio_trans_hwaddr(node(5), 0x60, 2), ~0ul); /* does not fit */
	KEXPECT_EQ(t, logic_pio_trans_hwaddr(node(6), 0x60, 1), ~0ul); /* unknown node */
	logic_pio_unregister_range(&one);
}

static void logic_pio_invalid(struct ktest *t)
{
	static struct logic_pio_hwaddr r;
	KEXPECT_EQ(t, logic_pio_register_range(nullptr), -EINVAL);
	r = mk(0, 0, 0, LOGIC_PIO_CPU_MMIO);
	KEXPECT_EQ(t, logic_pio_register_range(&r), -EINVAL);
	r = mk(0, 0, 0x10, 7);
	KEXPECT_EQ(t, logic_pio_register_range(&r), -EINVAL);
	r = mk(0, 0, 0x10, LOGIC_PIO_CPU_MMIO);
	r.fwnode = nullptr;
	KEXPECT_EQ(t, logic_pio_register_range(&r), -EINVAL);
}

KTEST_SUITE(logic_pio, KTEST_CASE(logic_pio_mmio_windows), KTEST_CASE(logic_pio_too_big),
	    KTEST_CASE(logic_pio_indirect), KTEST_CASE(logic_pio_invalid));
