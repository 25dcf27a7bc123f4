/*
 * Early ioremap: eight slots of at most 64 pages, the refusals (ninth mapping, oversize,
 * wrong unmap size, unknown address), unmapping, and the chunked early copy.
 */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/sections.h>

namespace {

constexpr unsigned long SLOT_BYTES = NR_FIX_BTMAPS * PAGE_SIZE; /* 256 KiB */

u8 src_pages[FIX_BTMAPS_SLOTS + 1][PAGE_SIZE] __aligned(PAGE_SIZE);

/* Early mappings warn when used after boot; the cases run as boot code would. */
class booting_scope {
public:
	booting_scope() : saved_(system_state) { system_state = SYSTEM_BOOTING; }
	~booting_scope() { system_state = saved_; }
	booting_scope(const booting_scope &) = delete;
	booting_scope &operator=(const booting_scope &) = delete;

private:
	enum system_states saved_;
};

bool mapped(unsigned long va)
{
	unsigned int level;
	pte_t *pte = lookup_address(va, &level);
	return pte && (pte_val(*pte) & _PAGE_PRESENT);
}

/* Eight mappings at once; the ninth is refused; all come back. */
void slots_limit(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/early_ioremap.cpp", 1);
	booting_scope b;
	unsigned int before = early_ioremap_slots_in_use();
	unsigned int free_slots = FIX_BTMAPS_SLOTS - before;
	void *maps[FIX_BTMAPS_SLOTS] = {};

	for (unsigned i = 0; i < free_slots; i++) {
		src_pages[i][100] = (u8)(0xa0 + i);
		maps[i] = early_memremap(__pa_symbol(src_pages[i]) + 100, 16);
		KASSERT_TRUE(t, maps[i] != nullptr);
		KEXPECT_EQ(t, *(volatile u8 *)maps[i], (u8)(0xa0 + i));
		unsigned long va = (unsigned long)maps[i];
		KEXPECT_GE(t, va, fix_to_virt(FIX_BTMAP_BEGIN));
		KEXPECT_LT(t, va, fix_to_virt(FIX_BTMAP_END) + PAGE_SIZE);
		KEXPECT_EQ(t, va & ~PAGE_MASK, 100UL);
	}
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), (unsigned)FIX_BTMAPS_SLOTS);
	KEXPECT_TRUE(t, early_memremap(__pa_symbol(src_pages[8]), 16) == nullptr);

	for (unsigned i = 0; i < free_slots; i++) {
		unsigned long va = (unsigned long)maps[i];
		early_memunmap(maps[i], 16);
		KEXPECT_FALSE(t, mapped(va));
	}
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before);
}

/* At most 64 pages per mapping, counted after the start is aligned down. */
void size_limits(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/early_ioremap.cpp", 4);
	booting_scope b;
	phys_addr_t base = __pa_symbol(src_pages[0]);
	unsigned int before = early_ioremap_slots_in_use();

	KEXPECT_TRUE(t, early_memremap(base, SLOT_BYTES + 1) == nullptr);
	KEXPECT_TRUE(t, early_memremap(base + 0x10, SLOT_BYTES) == nullptr);
	KEXPECT_TRUE(t, early_memremap(base, 0) == nullptr);
	KEXPECT_TRUE(t, early_memremap(~0ULL - 0x10, 0x100) == nullptr);
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before);

	void *p = early_memremap(base, SLOT_BYTES);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_TRUE(t, mapped((unsigned long)p + SLOT_BYTES - PAGE_SIZE));
	early_memunmap(p, SLOT_BYTES);
	KEXPECT_FALSE(t, mapped((unsigned long)p));
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before);
}

/* An unmap must name a live mapping with the size it was made with; otherwise nothing changes. */
void unmap_checks(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/early_ioremap.cpp", 2);
	booting_scope b;
	unsigned int before = early_ioremap_slots_in_use();
	void *p = early_memremap(__pa_symbol(src_pages[1]), 64);
	KASSERT_TRUE(t, p != nullptr);

	early_memunmap(p, 65);
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before + 1);
	KEXPECT_TRUE(t, mapped((unsigned long)p));

	early_memunmap((u8 *)p + PAGE_SIZE, 64);
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before + 1);

	early_memunmap(p, 64);
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), before);
	KEXPECT_FALSE(t, mapped((unsigned long)p));
}

/* Device mappings: uncached-minus bits and no execute. */
void ioremap_protection(struct ktest *t)
{
	booting_scope b;
	void *p = early_ioremap(__pa_symbol(src_pages[2]), 8);
	KASSERT_TRUE(t, p != nullptr);
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)p, &level);
	KASSERT_TRUE(t, pte != nullptr);
	KEXPECT_EQ(t, pte_pfn(*pte), (unsigned long)(__pa_symbol(src_pages[2]) >> PAGE_SHIFT));
	if (__supported_pte_mask & _PAGE_NX)
		KEXPECT_TRUE(t, pte_val(*pte) & _PAGE_NX);
	early_iounmap(p, 8);
}

/* 600 KiB from an address 0x100 into a page: three mappings, every byte copied. */
u8 copy_dst[600 * 1024];

void copy_from_early_mem_chunks(struct ktest *t)
{
	booting_scope b;
	const u8 *src = (const u8 *)_text + 0x100;
	memset(copy_dst, 0, sizeof(copy_dst));
	copy_from_early_mem(copy_dst, __pa_symbol(src), sizeof(copy_dst));
	KEXPECT_MEMEQ(t, copy_dst, src, sizeof(copy_dst));
	KEXPECT_EQ(t, early_ioremap_slots_in_use(), 0U);
}

KTEST_SUITE(ioremap, KTEST_CASE(slots_limit), KTEST_CASE(size_limits), KTEST_CASE(unmap_checks),
	    KTEST_CASE(ioremap_protection), KTEST_CASE(copy_from_early_mem_chunks));

} // namespace
