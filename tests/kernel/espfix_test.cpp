/* espfix stacks: the one stack page appears at every value of address bits 16-31, and the slot layout. */
#include <quarn/ktest.h>
#include <quarn/percpu.h>
#include <asm/espfix.h>
#include <asm/pgtable_64_types.h>

static unsigned long unspread(unsigned long addr)
{
	unsigned long off = addr - ESPFIX_BASE_ADDR;
	return (off & 0xffffUL) | ((off >> 16) & ~0xffffUL);
}

static void espfix_boot_cpu_stack_is_mapped_everywhere(struct ktest *t)
{
	unsigned long stack = per_cpu(espfix_stack, 0);
	unsigned long waddr = per_cpu(espfix_waddr, 0);
	KASSERT_NE(t, stack, 0UL);
	KASSERT_NE(t, waddr, 0UL);
	KEXPECT_TRUE(t, is_espfix_address(stack));
	KEXPECT_FALSE(t, is_espfix_address(waddr));
	KEXPECT_EQ(t, stack & 0xffff0000UL, 0UL);
	KEXPECT_EQ(t, stack & 63, 0UL);

	/* Whatever bits 16-31 a user stack carries, the address reads the CPU's own slot. */
	static const unsigned long user_bits[] = { 0x0000, 0x0001, 0x1234, 0x8000, 0xfffe, 0xffff };
	volatile unsigned long *w = (volatile unsigned long *)waddr;
	for (unsigned long bits : user_bits) {
		unsigned long pattern = 0x5a5a000000000000UL | bits;
		w[0] = pattern;
		w[7] = ~pattern;
		volatile unsigned long *r = (volatile unsigned long *)(stack | (bits << 16));
		KEXPECT_EQ(t, r[0], pattern);
		KEXPECT_EQ(t, r[7], ~pattern);
	}
}

static void espfix_slot_layout(struct ktest *t)
{
	/* 64 CPUs share a page in distinct 64-byte slots; CPU 64 starts the next page number. */
	unsigned long page0 = unspread(espfix_base_addr(0)) >> 12;
	unsigned long seen = 0;
	for (unsigned int cpu = 0; cpu < 64; cpu++) {
		unsigned long raw = unspread(espfix_base_addr(cpu));
		KEXPECT_EQ(t, raw >> 12, page0);
		unsigned int slot = (raw & 0xfff) / 64;
		KEXPECT_FALSE(t, seen & (1UL << slot));
		seen |= 1UL << slot;
	}
	KEXPECT_EQ(t, seen, ~0UL);
	KEXPECT_EQ(t, (unspread(espfix_base_addr(64)) >> 12) ^ page0, 1UL);
	KEXPECT_EQ(t, (unspread(espfix_base_addr(8191)) >> 12) ^ page0, 127UL);
	KEXPECT_EQ(t, espfix_base_addr(8191) & 0xffff0000UL, 0UL);
}

static void espfix_second_setup_changes_nothing(struct ktest *t)
{
	unsigned long stack = per_cpu(espfix_stack, 0), waddr = per_cpu(espfix_waddr, 0);
	KEXPECT_EQ(t, init_espfix_ap(0), 0);
	KEXPECT_EQ(t, per_cpu(espfix_stack, 0), stack);
	KEXPECT_EQ(t, per_cpu(espfix_waddr, 0), waddr);
}

KTEST_SUITE(espfix, KTEST_CASE(espfix_boot_cpu_stack_is_mapped_everywhere), KTEST_CASE(espfix_slot_layout),
	    KTEST_CASE(espfix_second_setup_changes_nothing));
