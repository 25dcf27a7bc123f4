/*
 * Memory types: the MTRR image read from the boot CPU and its type lookup, the PAT layout,
 * the registry of physical ranges (RAM in page flags, device ranges in the tree), run-time
 * ioremap/iounmap in the vmalloc space with its refusals, and the cache-mode calls.
 */
#include <quarn/ktest.h>
#include <quarn/string.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/io.h>
#include <quarn/vmalloc.h>
#include <quarn/slab.h>
#include <quarn/init.h>
#include <asm/mtrr.h>
#include <asm/pat.h>
#include <asm/memtype.h>
#include <asm/pgtable.h>
#include <asm/set_memory.h>
#include <asm/cpufeature.h>
#include "text_log.h"

namespace {

/* Physical ranges below 3 GiB that are neither RAM nor claimed, under a write-back MTRR. */
constexpr u64 DEV_WB = 0x30000000;
/* The HPET: its capability word names the vendor in the upper half. */
constexpr u64 HPET_PHYS = 0xfed00000;

u8 lookup(u64 start, u64 end, u8 *uniform)
{
	*uniform = 0xee;
	return mtrr_type_lookup(start, end, uniform);
}

void memtype_mtrr_state_and_lookup(struct ktest *t)
{
	KASSERT_TRUE(t, mtrr_enabled());
	pr_info("memtype test: MTRR default %s, enabled %#x, fixed %d, %u variable ranges\n",
		mtrr_attrib_to_str(mtrr_state.def_type), mtrr_state.enabled, mtrr_state.have_fixed,
		num_var_ranges);
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		const struct mtrr_var_range *v = &mtrr_state.var_ranges[i];
		if (v->mask_lo & 0x800)
			pr_info("memtype test: MTRR %u base %#llx mask %#llx %s\n", i,
				(unsigned long long)v->base_hi << 32 | (v->base_lo & ~0xfffu),
				(unsigned long long)v->mask_hi << 32 | (v->mask_lo & ~0xfffu),
				mtrr_attrib_to_str(v->base_lo & 0xff));
	}
	u8 uniform;
	/* RAM well inside the default area: one source, write-back. */
	KEXPECT_EQ(t, lookup(0x100000, 0x200000, &uniform), MTRR_TYPE_WRBACK);
	KEXPECT_EQ(t, uniform, 1);
	/* Below 1 MiB the fixed ranges decide from the start alone. */
	KEXPECT_EQ(t, lookup(0x0, 0x1000, &uniform), mtrr_state.fixed_ranges[0]);
	KEXPECT_EQ(t, uniform, 0);
	KEXPECT_EQ(t, lookup(0xa0000, 0x200000, &uniform), mtrr_state.fixed_ranges[8 + 8]);
	KEXPECT_EQ(t, uniform, 0);

	/* Off: the lookup says so and leaves *uniform alone. */
	u8 saved = mtrr_state.enabled;
	mtrr_state.enabled = 0;
	KEXPECT_EQ(t, lookup(0x100000, 0x200000, &uniform), MTRR_TYPE_INVALID);
	KEXPECT_EQ(t, uniform, 0xee);
	mtrr_state.enabled = saved;
}

void memtype_mtrr_rules(struct ktest *t)
{
	static const struct {
		u8 a, b, merged;
		int forced_uc;
	} overlaps[] = {
		{ MTRR_TYPE_WRBACK, MTRR_TYPE_WRTHROUGH, MTRR_TYPE_WRTHROUGH, 0 },
		{ MTRR_TYPE_WRTHROUGH, MTRR_TYPE_WRBACK, MTRR_TYPE_WRTHROUGH, 0 },
		{ MTRR_TYPE_WRBACK, MTRR_TYPE_WRCOMB, MTRR_TYPE_UNCACHABLE, 1 },
		{ MTRR_TYPE_WRBACK, MTRR_TYPE_UNCACHABLE, MTRR_TYPE_UNCACHABLE, 1 },
		{ MTRR_TYPE_WRBACK, MTRR_TYPE_WRPROT, MTRR_TYPE_UNCACHABLE, 1 },
		{ MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, MTRR_TYPE_WRBACK, 0 },
	};
	for (const auto &o : overlaps) {
		u8 a = o.a, b = o.b;
		KEXPECT_EQ(t, check_type_overlap(&a, &b), o.forced_uc);
		KEXPECT_EQ(t, a, o.merged);
		KEXPECT_EQ(t, b, o.merged);
	}

	static const struct {
		unsigned long base, size;
		int ok;
	} adds[] = { { 0x100, 0x100, 1 }, { 0x100, 0x300, 0 }, { 0x180, 0x100, 0 }, { 0x0, 0x1000, 1 } };
	for (const auto &a : adds)
		KEXPECT_EQ(t, generic_validate_add_page(a.base, a.size, MTRR_TYPE_WRBACK) == 0, (bool)a.ok);

	/* A variable range's read-back: a free register is (0, 0, 0). */
	for (unsigned int i = 0; i < num_var_ranges; i++) {
		if (mtrr_state.var_ranges[i].mask_lo & 0x800)
			continue;
		unsigned long base = 1, size = 1;
		mtrr_type type = 1;
		generic_get_mtrr(i, &base, &size, &type);
		KEXPECT_EQ(t, base, 0UL);
		KEXPECT_EQ(t, size, 0UL);
		KEXPECT_EQ(t, type, 0);
		break;
	}
}

void memtype_pat_layout(struct ktest *t)
{
	KASSERT_TRUE(t, pat_enabled());
	/* Slot bits: WC in slot 1 (PWT), UC- in 2 (PCD), UC in 3, WP in 5, WT in 7. */
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WB), 0ULL);
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WC), (pgprotval_t)_PAGE_PWT);
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS), (pgprotval_t)_PAGE_PCD);
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_UC), (pgprotval_t)(_PAGE_PCD | _PAGE_PWT));
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WP), (pgprotval_t)(_PAGE_PAT | _PAGE_PWT));
	KEXPECT_EQ(t, cachemode2protval(_PAGE_CACHE_MODE_WT), (pgprotval_t)(_PAGE_PAT | _PAGE_PCD | _PAGE_PWT));
	for (int m = 0; m < 6; m++)
		KEXPECT_EQ(t, (int)pgprot2cachemode(cachemode2pgprot((enum page_cache_mode)m)), m);
	KEXPECT_TRUE(t, text_log_count("x86/PAT: Configuration [0-7]: WB  WC  UC- UC  WB  WP  UC- WT  ") > 0);
}

int list_lines(void)
{
	static char buf[2048];
	pat_memtype_list_format(buf, sizeof(buf));
	int n = 0;
	for (char *p = buf; *p; p++)
		n += *p == '\n';
	return n;
}

void memtype_device_ranges(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/pat.cpp", 1);
	enum page_cache_mode got;
	const u64 a = DEV_WB, b = DEV_WB + 0x4000;
	int lines = list_lines();

	/* Same type twice: two records. Another type: refused without a place for the grant. */
	KEXPECT_EQ(t, reserve_memtype(a, b, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, reserve_memtype(a, b, _PAGE_CACHE_MODE_UC_MINUS, NULL), 0);
	KEXPECT_EQ(t, list_lines(), lines + 2);
	KEXPECT_EQ(t, reserve_memtype(a, b, _PAGE_CACHE_MODE_WC, NULL), -EBUSY);
	KEXPECT_TRUE(t, text_log_count("conflicting memory types 30000000-30004000 write-combining<->uncached-minus") > 0);
	/* With a place for it, the existing type is granted. */
	KEXPECT_EQ(t, reserve_memtype(a, b, _PAGE_CACHE_MODE_WC, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, lookup_memtype(a + 0x1000), _PAGE_CACHE_MODE_UC_MINUS);
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, free_memtype(a, b), 0);
	KEXPECT_EQ(t, list_lines(), lines);

	/* Never reserved: refused with a message. */
	KEXPECT_EQ(t, free_memtype(a, b), -EINVAL);
	KEXPECT_TRUE(t, text_log_count("freeing invalid memtype [mem 0x30000000-0x30003fff]") > 0);

	/* Freeing the tail of a record keeps its head. */
	KEXPECT_EQ(t, reserve_memtype(a, b, _PAGE_CACHE_MODE_WC, &got), 0);
	KEXPECT_EQ(t, free_memtype(a + 0x2000, b), 0);
	KEXPECT_EQ(t, lookup_memtype(a), _PAGE_CACHE_MODE_WC);
	KEXPECT_EQ(t, lookup_memtype(a + 0x2000), _PAGE_CACHE_MODE_UC_MINUS);
	KEXPECT_EQ(t, free_memtype(a, a + 0x2000), 0);
	KEXPECT_EQ(t, list_lines(), lines);

	/* The legacy ISA window is never recorded and always write-back. */
	KEXPECT_EQ(t, reserve_memtype(0xa0000, 0xb0000, _PAGE_CACHE_MODE_UC_MINUS, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WB);
	KEXPECT_EQ(t, list_lines(), lines);
	KEXPECT_EQ(t, free_memtype(0xa0000, 0xb0000), 0);

	/* An empty range warns and fails. */
	KEXPECT_EQ(t, reserve_memtype(a, a, _PAGE_CACHE_MODE_WB, &got), -EINVAL);

	/* Write-back over an uncachable MTRR area becomes uncached-minus. */
	u8 uniform;
	if (mtrr_type_lookup(HPET_PHYS, HPET_PHYS + 0x1000, &uniform) == MTRR_TYPE_UNCACHABLE) {
		KEXPECT_EQ(t, reserve_memtype(HPET_PHYS, HPET_PHYS + 0x1000, _PAGE_CACHE_MODE_WB, &got), 0);
		KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);
		KEXPECT_EQ(t, free_memtype(HPET_PHYS, HPET_PHYS + 0x1000), 0);
	}
}

void memtype_ram_pages(struct ktest *t)
{
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	KASSERT_TRUE(t, pg != NULL);
	u64 phys = page_to_phys(pg);
	enum page_cache_mode got;

	KEXPECT_EQ(t, pat_pagerange_is_ram(phys, phys + 2 * PAGE_SIZE), 1);
	/* The first MiB never counts as RAM; RAM next to a hole is mixed. */
	KEXPECT_EQ(t, pat_pagerange_is_ram(0x1000, 0x9f000), 0);
	KEXPECT_EQ(t, pat_pagerange_is_ram(DEV_WB, DEV_WB + 0x1000), 0);

	KEXPECT_EQ(t, reserve_memtype(phys, phys + PAGE_SIZE, _PAGE_CACHE_MODE_WC, &got), 0);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
	KEXPECT_EQ(t, lookup_memtype(phys), _PAGE_CACHE_MODE_WC);
	/* A typed RAM page cannot take a second type. */
	KEXPECT_EQ(t, reserve_memtype(phys, phys + PAGE_SIZE, _PAGE_CACHE_MODE_UC_MINUS, &got), -EBUSY);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_WC);
	KEXPECT_TRUE(t, text_log_count("reserve_ram_pages_type failed") > 0);
	KEXPECT_EQ(t, free_memtype(phys, phys + PAGE_SIZE), 0);
	KEXPECT_EQ(t, lookup_memtype(phys), _PAGE_CACHE_MODE_WB);
	/* Write-protected RAM is refused, uncached-minus offered. */
	KEXPECT_EQ(t, reserve_memtype(phys, phys + PAGE_SIZE, _PAGE_CACHE_MODE_WP, &got), -EINVAL);
	KEXPECT_EQ(t, got, _PAGE_CACHE_MODE_UC_MINUS);

	/* set_memory_uc/wb: the direct map follows and the registry records the type. */
	unsigned long va = (unsigned long)page_address(pg);
	unsigned int level;
	KEXPECT_EQ(t, set_memory_uc(va, 2), 0);
	pte_t *pte = lookup_address(va + PAGE_SIZE, &level);
	KASSERT_TRUE(t, pte != NULL);
	KEXPECT_EQ(t, pte_val(*pte) & _PAGE_CACHE_MASK, (pteval_t)_PAGE_PCD);
	KEXPECT_EQ(t, lookup_memtype(phys + PAGE_SIZE), _PAGE_CACHE_MODE_UC_MINUS);
	/* A second cache-mode change of typed pages is refused. */
	KEXPECT_NE(t, set_memory_wc(va, 1), 0);
	*(volatile u64 *)va = 0x1234;
	KEXPECT_EQ(t, *(volatile u64 *)va, 0x1234ULL);
	KEXPECT_EQ(t, set_memory_wb(va, 2), 0);
	pte = lookup_address(va + PAGE_SIZE, &level);
	KEXPECT_EQ(t, pte_val(*pte) & _PAGE_CACHE_MASK, (pteval_t)0);
	KEXPECT_EQ(t, lookup_memtype(phys), _PAGE_CACHE_MODE_WB);
	__free_pages(pg, 1);
}

void memtype_ioremap_refuses_ram(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/ioremap.cpp", 1);
	void *buf = kmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, buf != NULL);
	phys_addr_t phys = __pa(buf);
	int before = text_log_count("ioremap on RAM at ");
	/* A few bytes inside a RAM page are RAM too. */
	KEXPECT_TRUE(t, ioremap_nocache(phys, 64) == NULL);
	KEXPECT_TRUE(t, ioremap_cache(phys & PAGE_MASK, PAGE_SIZE) == NULL);
	/* The warning is given once, the refusal every time. */
	KEXPECT_EQ(t, text_log_count("ioremap on RAM at "), before ? before : 1);
	KEXPECT_EQ(t, lookup_memtype(phys & PAGE_MASK), _PAGE_CACHE_MODE_WB);
	kfree(buf);

	/* Nothing at all, or a range that wraps: no mapping, no message. */
	KEXPECT_TRUE(t, ioremap_nocache(DEV_WB, 0) == NULL);
	KEXPECT_TRUE(t, ioremap_nocache(~0ULL - 0xfff, 0x2000) == NULL);
}

void memtype_ioremap_device(struct ktest *t)
{
	ktest_expect_reports(t, "Call Trace", "Call Trace:", 1);
	int lines = list_lines();
	void __iomem *hpet = ioremap_nocache(HPET_PHYS, 0x400);
	KASSERT_TRUE(t, hpet != NULL);
	KEXPECT_TRUE(t, is_vmalloc_addr((void *)hpet));
	/* The capability word: vendor 0x8086 in the upper half of QEMU's HPET. */
	u32 cap = readl(hpet);
	KEXPECT_EQ(t, cap >> 16, 0x8086u);
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)hpet, &level);
	KASSERT_TRUE(t, pte != NULL);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_4K);
	KEXPECT_EQ(t, pte_val(*pte) & _PAGE_CACHE_MASK, (pteval_t)_PAGE_PCD);
	KEXPECT_EQ(t, pte_val(*pte) & _PAGE_NX, (pteval_t)_PAGE_NX);
	KEXPECT_EQ(t, list_lines(), lines + 1);

	/* A second mapping at an offset keeps the page offset. */
	void __iomem *again = ioremap_nocache(HPET_PHYS + 0x10, 8);
	KASSERT_TRUE(t, again != NULL);
	KEXPECT_EQ(t, (unsigned long)again & 0xfff, 0x10UL);
	iounmap(again);

	iounmap(hpet);
	KEXPECT_TRUE(t, find_vm_area((void *)hpet) == NULL);
	KEXPECT_EQ(t, list_lines(), lines);

	/* Bad addresses: a directly mapped one is ignored, an unknown one reported. */
	iounmap((void __iomem *)__va(0x200000));
	int bad = text_log_count("iounmap: bad address");
	iounmap((void __iomem *)(VMALLOC_START + 0x1230000));
	KEXPECT_EQ(t, text_log_count("iounmap: bad address"), bad + 1);
}

void memtype_ioremap_type_conflict(struct ktest *t)
{
	enum page_cache_mode got;
	KASSERT_EQ(t, reserve_memtype(DEV_WB, DEV_WB + PAGE_SIZE, _PAGE_CACHE_MODE_WB, &got), 0);
	KASSERT_EQ(t, got, _PAGE_CACHE_MODE_WB);
	/* Write-combining may not be served as write-back: refused, reservation given back. */
	KEXPECT_TRUE(t, ioremap_wc(DEV_WB, PAGE_SIZE) == NULL);
	KEXPECT_TRUE(t, text_log_count("ioremap error for 0x30000000-0x30001000, requested 0x1, got 0x0") > 0);
	/* A write-back mapping agrees with the record. */
	void __iomem *p = ioremap_cache(DEV_WB, PAGE_SIZE);
	KEXPECT_TRUE(t, p != NULL);
	iounmap(p);
	KEXPECT_EQ(t, free_memtype(DEV_WB, DEV_WB + PAGE_SIZE), 0);
	KEXPECT_EQ(t, lookup_memtype(DEV_WB), _PAGE_CACHE_MODE_UC_MINUS);
}

void memtype_ioremap_huge_entries(struct ktest *t)
{
	static const struct {
		u64 phys;
		unsigned long size;
		unsigned int level;
	} cases[] = {
		{ DEV_WB, PMD_SIZE, PG_LEVEL_2M },          /* both starts 2 MiB aligned */
		{ DEV_WB + 0x1000, PMD_SIZE, PG_LEVEL_4K }, /* physical start only 4 KiB aligned */
		{ DEV_WB, 3 * PMD_SIZE, PG_LEVEL_2M },
	};
	bool huge = boot_cpu_has(X86_FEATURE_PSE) && !strstr(boot_command_line, "nohugeiomap");
	for (const auto &c : cases) {
		unsigned int want = huge ? c.level : (unsigned)PG_LEVEL_4K;
		void __iomem *p = ioremap_nocache(c.phys, c.size);
		KASSERT_TRUE(t, p != NULL);
		unsigned int level;
		pte_t *pte = lookup_address((unsigned long)p, &level);
		KASSERT_TRUE(t, pte != NULL);
		KEXPECT_EQ(t, level, want);
		/* The last byte is reachable and the entry holds the right frame. */
		pte = lookup_address((unsigned long)p + c.size - 1, &level);
		KASSERT_TRUE(t, pte != NULL);
		unsigned long mask = level == PG_LEVEL_2M ? PMD_MASK : PAGE_MASK;
		KEXPECT_EQ(t, (pte_val(*pte) & PTE_PFN_MASK & mask) + (((unsigned long)p + c.size - 1) & ~mask),
			   (pteval_t)(c.phys + c.size - 1));
		iounmap(p);
	}
	/* After huge and small mappings of the same space went, the area can be reused. */
	void __iomem *p = ioremap_nocache(DEV_WB, PMD_SIZE);
	KEXPECT_TRUE(t, p != NULL);
	iounmap(p);
}

} // namespace

KTEST_SUITE(memtype, KTEST_CASE(memtype_mtrr_state_and_lookup), KTEST_CASE(memtype_mtrr_rules),
	    KTEST_CASE(memtype_pat_layout), KTEST_CASE(memtype_device_ranges),
	    KTEST_CASE(memtype_ram_pages), KTEST_CASE(memtype_ioremap_refuses_ram),
	    KTEST_CASE(memtype_ioremap_device), KTEST_CASE(memtype_ioremap_type_conflict),
	    KTEST_CASE(memtype_ioremap_huge_entries));
