/*
 * Kernel page tables after boot: the direct map against the firmware map, the record of mapped
 * frames and the per-size counters, the split of a mapping request, the kernel image mapping
 * after the trim, fixed mappings, entry encoding, the real-mode reservation, and attribute
 * changes with large-page splits and the kernel-text protections.
 */
#include <quarn/ktest.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/init.h>
#include <asm/pgtable.h>
#include <asm/realmode.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/setup.h>
#include <asm/tlbflush.h>
#include "../../arch/x86/mm/mm_internal.h"

namespace {

constexpr unsigned long MiB = 1UL << 20;
constexpr unsigned long GiB = 1UL << 30;

/* [start, end) is wholly covered by RAM (or kernel-reserved RAM) of the firmware map. */
bool e820_ram_covers(u64 start, u64 end)
{
	u64 pos = start;
	bool progress = true;
	while (pos < end && progress) {
		progress = false;
		for (u32 i = 0; i < e820_table->nr_entries; i++) {
			const struct e820_entry &e = e820_table->entries[i];
			if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
				continue;
			if (e.addr <= pos && pos < e.addr + e.size) {
				pos = e.addr + e.size;
				progress = true;
			}
		}
	}
	return pos >= end;
}

/* Calls fn(vaddr, phys, size, level, flags) for every leaf of the direct map's top-level slot. */
template <typename F> void for_each_direct_map_leaf(F fn)
{
	pgd_t *pgd = pgd_offset_k(page_offset_base);
	if (!pgd_present(*pgd))
		return;
	pud_t *pud = (pud_t *)pgd_page_vaddr(*pgd);
	for (unsigned i = 0; i < PTRS_PER_PUD; i++) {
		unsigned long va1 = page_offset_base + i * PUD_SIZE;
		if (pud_none(pud[i]))
			continue;
		if (pud_large(pud[i]) || !pud_present(pud[i])) {
			fn(va1, (u64)pud_pfn(pud[i]) << PAGE_SHIFT, PUD_SIZE, PG_LEVEL_1G, pud_flags(pud[i]));
			continue;
		}
		pmd_t *pmd = (pmd_t *)pud_page_vaddr(pud[i]);
		for (unsigned j = 0; j < PTRS_PER_PMD; j++) {
			unsigned long va2 = va1 + j * PMD_SIZE;
			if (pmd_none(pmd[j]))
				continue;
			if (pmd_large(pmd[j]) || !pmd_present(pmd[j])) {
				fn(va2, (u64)pmd_pfn(pmd[j]) << PAGE_SHIFT, PMD_SIZE, PG_LEVEL_2M, pmd_flags(pmd[j]));
				continue;
			}
			pte_t *pte = (pte_t *)pmd_page_vaddr(pmd[j]);
			for (unsigned k = 0; k < PTRS_PER_PTE; k++)
				if (!pte_none(pte[k]))
					fn(va2 + k * PAGE_SIZE, (u64)pte_pfn(pte[k]) << PAGE_SHIFT, PAGE_SIZE,
					   PG_LEVEL_4K, pte_flags(pte[k]));
		}
	}
}

/* Every page of every RAM range of the firmware map is mapped: present, writable, NX, its frame. */
void direct_map_covers_ram(struct ktest *t)
{
	KASSERT_EQ(t, read_cr3_pa(), (unsigned long)__pa_symbol(init_top_pgt));
	unsigned long checked = 0, bad = 0;
	/* The CPU start-up area has its own protections (read-only constants, executable code). */
	u64 rm_start = real_mode_header ? (u64)__pa(real_mode_header) : 0;
	u64 rm_end = real_mode_header ? rm_start + ALIGN(real_mode_size_needed(), PAGE_SIZE) : 0;
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM && e.type != E820_TYPE_RESERVED_KERN)
			continue;
		u64 addr = e.addr, size = e.size;
		u64 start = ALIGN(addr, (u64)PAGE_SIZE), end = (addr + size) & PAGE_MASK;
		for (u64 pa = start; pa < end;) {
			unsigned int level;
			if (pa >= rm_start && pa < rm_end) {
				pa += PAGE_SIZE;
				continue;
			}
			pte_t *pte = lookup_address((unsigned long)__va(pa), &level);
			if (!pte || !(pte_val(*pte) & _PAGE_PRESENT)) {
				if (bad++ < 4)
					ktest_fail(t, __FILE__, __LINE__, "RAM page %#llx not mapped",
						   (unsigned long long)pa);
				pa += PAGE_SIZE;
				continue;
			}
			u64 size = level == PG_LEVEL_1G ? PUD_SIZE : level == PG_LEVEL_2M ? PMD_SIZE : PAGE_SIZE;
			u64 frame = level == PG_LEVEL_1G ? (u64)pud_pfn(*(pud_t *)pte) << PAGE_SHIFT
				    : level == PG_LEVEL_2M ? (u64)pmd_pfn(*(pmd_t *)pte) << PAGE_SHIFT
							   : (u64)pte_pfn(*pte) << PAGE_SHIFT;
			u64 leaf_start = pa & ~(size - 1);
			bool ok = frame == leaf_start && (pte_val(*pte) & _PAGE_RW) && !(pte_val(*pte) & _PAGE_USER);
			if (__supported_pte_mask & _PAGE_NX)
				ok = ok && (pte_val(*pte) & _PAGE_NX);
			if (!ok && bad++ < 4)
				ktest_fail(t, __FILE__, __LINE__, "RAM page %#llx: entry %#llx level %u",
					   (unsigned long long)pa, (unsigned long long)pte_val(*pte), level);
			pa = leaf_start + size;
			checked++;
		}
	}
	KEXPECT_EQ(t, bad, 0UL);
	KEXPECT_GT(t, checked, 0UL);
}

/* Outside the first megabyte, every leaf of the direct map lies in RAM: holes stay unmapped. */
void direct_map_maps_only_ram(struct ktest *t)
{
	unsigned long bad = 0;
	u64 top = 0;
	for_each_direct_map_leaf([&](unsigned long va, u64 pa, unsigned long size, int level, u64 flags) {
		(void)level;
		if (!(flags & _PAGE_PRESENT))
			return;
		if (va - page_offset_base != pa && bad++ < 4)
			ktest_fail(t, __FILE__, __LINE__, "va %#lx maps %#llx", va, (unsigned long long)pa);
		top = max(top, pa + size);
		if (pa + size <= MiB)
			return;
		if (!e820_ram_covers(max(pa, (u64)MiB), pa + size) && bad++ < 4)
			ktest_fail(t, __FILE__, __LINE__, "leaf [%#llx-%#llx) is not RAM",
				   (unsigned long long)pa, (unsigned long long)(pa + size));
	});
	KEXPECT_EQ(t, bad, 0UL);
	KEXPECT_LE(t, top, (u64)max_pfn << PAGE_SHIFT);
	/* Beyond the end of RAM nothing is mapped. */
	unsigned int level;
	pte_t *pte = lookup_address((unsigned long)__va((u64)max_pfn << PAGE_SHIFT), &level);
	KEXPECT_TRUE(t, !pte || !(pte_val(*pte) & _PAGE_PRESENT));
}

/*
 * The per-size counters agree with the leaves that are there; in particular a 1 GiB page that
 * several steps of the boot walk reach is counted once.
 */
void direct_pages_count_matches_leaves(struct ktest *t)
{
	unsigned long seen[PG_LEVEL_NUM] = {};
	for_each_direct_map_leaf([&](unsigned long, u64, unsigned long, int level, u64 flags) {
		if (flags & _PAGE_PRESENT)
			seen[level]++;
	});
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_4K], seen[PG_LEVEL_4K]);
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_2M], seen[PG_LEVEL_2M]);
	KEXPECT_EQ(t, direct_pages_count[PG_LEVEL_1G], seen[PG_LEVEL_1G]);
	/* 1 GiB leaves only where the processor and the options allow them. */
	if (!(direct_map_page_size_mask() & (1U << PG_LEVEL_1G)))
		KEXPECT_EQ(t, seen[PG_LEVEL_1G], 0UL);
}

void pfn_mapped_record(struct ktest *t)
{
	KEXPECT_TRUE(t, pfn_range_is_mapped(0, 256));
	KEXPECT_FALSE(t, pfn_range_is_mapped(max_pfn, max_pfn + 1));
	KEXPECT_EQ(t, max_pfn_mapped, max_pfn);
	for (u32 i = 0; i < e820_table->nr_entries; i++) {
		const struct e820_entry &e = e820_table->entries[i];
		if (e.type != E820_TYPE_RAM || e.addr + e.size <= MiB)
			continue;
		unsigned long s = PFN_UP(max(e.addr, (u64)MiB)), en = PFN_DOWN(e.addr + e.size);
		KEXPECT_TRUE(t, pfn_range_is_mapped(s, en));
	}
	/* A range that spans a hole is not mapped as a whole (the PCI hole below 4 GiB). */
	if (max_pfn > (4 * GiB >> PAGE_SHIFT))
		KEXPECT_FALSE(t, pfn_range_is_mapped(0, max_pfn));
}

/* Splitting requests: 1 GiB and 2 MiB runs between 4 KiB heads and tails, neighbours merged. */
void split_mem_range_pieces(struct ktest *t)
{
	/* After boot the split never widens a piece, so the result depends only on the inputs. */
	KASSERT_TRUE(t, after_bootmem);
	const unsigned m2 = 1U << PG_LEVEL_2M, m1g = 1U << PG_LEVEL_1G;
	const unsigned mask = direct_map_page_size_mask();
	const bool gb = mask & m1g;

	struct expect {
		unsigned long start, end;
		unsigned mask;
	};
	struct split_case {
		unsigned long start, end;
		int n;
		expect pieces[5];
	};
	const split_case with_gb[] = {
		{ GiB, 3 * GiB, 1, { { GiB, 3 * GiB, m2 | m1g } } },
		{ MiB, 3 * GiB + 4096, 4,
		  { { MiB, 2 * MiB, 0 }, { 2 * MiB, GiB, m2 }, { GiB, 3 * GiB, m2 | m1g }, { 3 * GiB, 3 * GiB + 4096, 0 } } },
		{ 2 * MiB - 4096, 2 * GiB + 2 * MiB + 4096, 5,
		  { { 2 * MiB - 4096, 2 * MiB, 0 }, { 2 * MiB, GiB, m2 }, { GiB, 2 * GiB, m2 | m1g },
		    { 2 * GiB, 2 * GiB + 2 * MiB, m2 }, { 2 * GiB + 2 * MiB, 2 * GiB + 2 * MiB + 4096, 0 } } },
	};
	const split_case without_gb[] = {
		{ GiB, 3 * GiB, 1, { { GiB, 3 * GiB, m2 } } },
		{ MiB, 3 * GiB + 4096, 3, { { MiB, 2 * MiB, 0 }, { 2 * MiB, 3 * GiB, m2 }, { 3 * GiB, 3 * GiB + 4096, 0 } } },
		{ 2 * MiB - 4096, 2 * GiB + 2 * MiB + 4096, 3,
		  { { 2 * MiB - 4096, 2 * MiB, 0 }, { 2 * MiB, 2 * GiB + 2 * MiB, m2 },
		    { 2 * GiB + 2 * MiB, 2 * GiB + 2 * MiB + 4096, 0 } } },
	};
	const split_case common[] = {
		{ 0, MiB, 1, { { 0, MiB, 0 } } },
		/* Partial pages at either end are dropped. */
		{ 0x1800, 0x3800, 1, { { 0x1000, 0x3000, 0 } } },
		{ 0x1800, 0x1900, 0, {} },
	};

	auto run = [&](const split_case *cases, size_t n) {
		for (size_t c = 0; c < n; c++) {
			struct map_range mr[NR_RANGE_MR] = {};
			int got = split_mem_range(mr, 0, cases[c].start, cases[c].end);
			if (!KEXPECT_EQ(t, got, cases[c].n))
				continue;
			for (int i = 0; i < got; i++) {
				KEXPECT_EQ(t, mr[i].start, cases[c].pieces[i].start);
				KEXPECT_EQ(t, mr[i].end, cases[c].pieces[i].end);
				KEXPECT_EQ(t, mr[i].page_size_mask, cases[c].pieces[i].mask & mask);
			}
		}
	};
	if (gb)
		run(with_gb, ARRAY_SIZE(with_gb));
	else if (mask & m2)
		run(without_gb, ARRAY_SIZE(without_gb));
	run(common, ARRAY_SIZE(common));
}

/* The image mapping keeps exactly the image, up to the break area's end rounded to 2 MiB. */
void image_mapping_trimmed(struct ktest *t)
{
	unsigned long first = pmd_index((unsigned long)_text);
	unsigned long last = pmd_index(ALIGN((unsigned long)_brk_end, PMD_SIZE) - 1);
	for (unsigned long i = 0; i < PTRS_PER_PMD; i++) {
		pmd_t e = ((pmd_t *)level2_kernel_pgt)[i];
		if (i >= first && i <= last)
			KEXPECT_TRUE(t, pmd_val(e) & _PAGE_PRESENT);
		else if (!KEXPECT_TRUE(t, pmd_none(e)))
			ktest_fail(t, __FILE__, __LINE__, "image slot %lu still mapped", i);
	}
	/* And it maps the image's own frames. */
	KEXPECT_EQ(t, slow_virt_to_phys((void *)_text), (phys_addr_t)__pa_symbol(_text));
	KEXPECT_EQ(t, slow_virt_to_phys((void *)__bss_start), (phys_addr_t)__pa_symbol(__bss_start));
}

/* Encoding: frames of non-present entries are stored inverted and read back unchanged. */
void entry_encoding(struct ktest *t)
{
	const struct {
		unsigned long pfn;
		pgprotval_t prot;
	} cases[] = {
		{ 0x1234, __PAGE_KERNEL },
		{ 0x1234, _PAGE_PROTNONE | _PAGE_ACCESSED },
		{ 0xfffff, _PAGE_RW },
		{ 0, _PAGE_PRESENT },
	};
	for (const auto &c : cases) {
		pte_t pte = pfn_pte(c.pfn, __pgprot(c.prot));
		KEXPECT_EQ(t, pte_pfn(pte), c.pfn);
		bool inverted = !(c.prot & _PAGE_PRESENT);
		u64 stored = (pte_val(pte) & PTE_PFN_MASK) >> PAGE_SHIFT;
		if (inverted)
			KEXPECT_NE(t, stored, (u64)c.pfn);
		else
			KEXPECT_EQ(t, stored, (u64)c.pfn);
	}
	/* Large entries keep the low frame bits clear and the PAT bit at bit 12. */
	pmd_t pmd = pfn_pmd(0x200, __pgprot(__PAGE_KERNEL_LARGE | _PAGE_PAT_LARGE));
	KEXPECT_EQ(t, pmd_pfn(pmd), 0x200UL);
	KEXPECT_TRUE(t, pmd_flags(pmd) & _PAGE_PAT_LARGE);
	/* "none" ignores accessed and dirty. */
	KEXPECT_TRUE(t, pte_none(__pte(_PAGE_ACCESSED | _PAGE_DIRTY)));
	KEXPECT_FALSE(t, pte_none(__pte(_PAGE_PROTNONE)));
}

void lookup_levels(struct ktest *t)
{
	unsigned int level = 99;
	/* An empty top-level slot: nothing, level 0. */
	KEXPECT_TRUE(t, lookup_address(LDT_BASE_ADDR, &level) == nullptr);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_NONE);
	/* The direct map of the first megabyte uses 4 KiB pages (its holes forbid larger ones). */
	pte_t *pte = lookup_address((unsigned long)__va(0x1000), &level);
	KASSERT_TRUE(t, pte != nullptr);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_4K);
	KEXPECT_EQ(t, pte_pfn(*pte), 1UL);
	KEXPECT_EQ(t, slow_virt_to_phys(__va(0x1234)), (phys_addr_t)0x1234);
}

/* A fixed-map slot maps a page at its fixed address and is cleared again. */
void fixmap_slot(struct ktest *t)
{
	static u64 target[PAGE_SIZE / 8] __aligned(PAGE_SIZE);
	target[7] = 0x5157ab1e5eedULL;
	unsigned long va = fix_to_virt(FIX_DBGP_BASE);
	KEXPECT_EQ(t, va, 0xffffffffff5ff000UL);
	set_fixmap(FIX_DBGP_BASE, __pa_symbol(target));
	KEXPECT_EQ(t, ((volatile u64 *)va)[7], 0x5157ab1e5eedULL);
	unsigned int level;
	pte_t *pte = lookup_address(va, &level);
	KASSERT_TRUE(t, pte != nullptr);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_4K);
	if (__supported_pte_mask & _PAGE_NX)
		KEXPECT_TRUE(t, pte_val(*pte) & _PAGE_NX);
	clear_fixmap(FIX_DBGP_BASE);
	KEXPECT_FALSE(t, pte_val(*lookup_address(va, &level)) & _PAGE_PRESENT);
}

void real_mode_area_reserved(struct ktest *t)
{
	KASSERT_TRUE(t, real_mode_header != nullptr);
	phys_addr_t pa = __pa(real_mode_header);
	KEXPECT_EQ(t, pa & ~PAGE_MASK, (phys_addr_t)0);
	KEXPECT_LE(t, pa + real_mode_size_needed(), (phys_addr_t)MiB);
	/* A second call keeps the area. */
	struct real_mode_header *before = real_mode_header;
	reserve_real_mode();
	KEXPECT_EQ(t, real_mode_header, before);
}

void nx_setup(struct ktest *t)
{
	KEXPECT_EQ(t, !!(__supported_pte_mask & _PAGE_NX), boot_cpu_has(X86_FEATURE_NX));
	if (boot_cpu_has(X86_FEATURE_PGE))
		KEXPECT_TRUE(t, __default_kernel_pte_mask & _PAGE_GLOBAL);
}


/* Identity maps: large leaves at the right frames, present slots kept, allocation failure. */
pgd_t id_pgd[512] __aligned(PAGE_SIZE);
u8 id_pool[4][PAGE_SIZE] __aligned(PAGE_SIZE);
unsigned id_pool_used, id_pool_limit;

void *id_alloc(void *context)
{
	(void)context;
	if (id_pool_used >= id_pool_limit)
		return nullptr;
	void *p = id_pool[id_pool_used++];
	memset(p, 0, PAGE_SIZE);
	return p;
}

void ident_mapping(struct ktest *t)
{
	const unsigned long flag = __PAGE_KERNEL_LARGE_EXEC;
	memset(id_pgd, 0, sizeof(id_pgd));
	id_pool_used = 0;
	id_pool_limit = 4;

	struct x86_mapping_info info = {};
	info.alloc_pgt_page = id_alloc;
	info.page_flag = flag;
	KASSERT_EQ(t, kernel_ident_mapping_init(&info, id_pgd, 0, 4 * MiB + 1), 0);
	KEXPECT_EQ(t, info.kernpg_flag, (unsigned long)(_KERNPG_TABLE & __default_kernel_pte_mask));
	KASSERT_TRUE(t, pgd_present(id_pgd[0]));
	pud_t *pud = (pud_t *)pgd_page_vaddr(id_pgd[0]);
	KASSERT_TRUE(t, pud_present(pud[0]));
	pmd_t *pmd = (pmd_t *)pud_page_vaddr(pud[0]);
	KEXPECT_EQ(t, pmd_val(pmd[0]), (pmdval_t)(0 | flag));
	KEXPECT_EQ(t, pmd_val(pmd[1]), (pmdval_t)(2 * MiB | flag));
	KEXPECT_EQ(t, pmd_val(pmd[2]), (pmdval_t)(4 * MiB | flag)); /* the partial unit is mapped whole */
	KEXPECT_TRUE(t, pmd_none(pmd[3]));
	KEXPECT_EQ(t, id_pool_used, 2U);

	/* A virtual offset: [1 GiB, 1 GiB + 2 MiB) maps frames from 0; present slots stay. */
	pmd[0] = __pmd(0x5000000 | flag);
	info.offset = GiB;
	KASSERT_EQ(t, kernel_ident_mapping_init(&info, id_pgd, 0, 2 * MiB), 0);
	KASSERT_TRUE(t, pud_present(pud[1]));
	KEXPECT_EQ(t, pmd_val(((pmd_t *)pud_page_vaddr(pud[1]))[0]), (pmdval_t)(0 | flag));
	KEXPECT_EQ(t, pmd_val(pmd[0]), (pmdval_t)(0x5000000 | flag));

	/* 1 GiB leaves leave present upper slots alone. */
	info.offset = 0;
	info.direct_gbpages = true;
	info.page_flag = flag;
	pud[2] = __pud(0x7fc0000000ULL | flag);
	KASSERT_EQ(t, kernel_ident_mapping_init(&info, id_pgd, 2 * GiB, 4 * GiB), 0);
	KEXPECT_EQ(t, pud_val(pud[2]), (pudval_t)(0x7fc0000000ULL | flag));
	KEXPECT_EQ(t, pud_val(pud[3]), (pudval_t)(3 * GiB | flag));

	/* No page for a new table: -ENOMEM. */
	info.direct_gbpages = false;
	id_pool_limit = id_pool_used;
	KEXPECT_EQ(t, kernel_ident_mapping_init(&info, id_pgd, 8 * GiB, 8 * GiB + 2 * MiB), -ENOMEM);
}

void kernel_address_validity(struct ktest *t)
{
	KEXPECT_TRUE(t, virt_addr_valid(_text));
	KEXPECT_TRUE(t, virt_addr_valid(__va(MiB)));
	KEXPECT_FALSE(t, virt_addr_valid(__START_KERNEL_map + KERNEL_IMAGE_SIZE));
	KEXPECT_FALSE(t, virt_addr_valid(page_offset_base - 1));

	KEXPECT_EQ(t, kern_addr_valid((unsigned long)__va(MiB)), 1);
	KEXPECT_EQ(t, kern_addr_valid((unsigned long)_text), 1);
	KEXPECT_EQ(t, kern_addr_valid(0x0000800000000000UL), 0); /* not sign-extended */
	KEXPECT_EQ(t, kern_addr_valid(LDT_BASE_ADDR), 0);
}

KTEST_SUITE(pgtable, KTEST_CASE(direct_map_covers_ram), KTEST_CASE(direct_map_maps_only_ram),
	    KTEST_CASE(direct_pages_count_matches_leaves), KTEST_CASE(pfn_mapped_record),
	    KTEST_CASE(split_mem_range_pieces), KTEST_CASE(image_mapping_trimmed),
	    KTEST_CASE(entry_encoding), KTEST_CASE(lookup_levels), KTEST_CASE(fixmap_slot),
	    KTEST_CASE(real_mode_area_reserved), KTEST_CASE(nx_setup), KTEST_CASE(ident_mapping),
	    KTEST_CASE(kernel_address_validity));

/* --- attribute changes ------------------------------------------------------------------------ */

u8 cpa_buf[2 * PAGE_SIZE] __aligned(PAGE_SIZE);

/* Read-only on one page of the direct map: the large page is split, its alias follows. */
void set_memory_ro_splits_and_follows_alias(struct ktest *t)
{
	unsigned long direct = (unsigned long)__va(__pa_symbol(cpa_buf));
	unsigned long image = (unsigned long)cpa_buf;
	unsigned int level;

	KASSERT_EQ(t, set_memory_ro(direct, 1), 0);
	pte_t *pte = lookup_address(direct, &level);
	KASSERT_TRUE(t, pte != nullptr);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_4K);
	KEXPECT_FALSE(t, pte_val(*pte) & _PAGE_RW);
	/* The neighbour page stays writable. */
	pte_t *next = lookup_address(direct + PAGE_SIZE, &level);
	KEXPECT_TRUE(t, pte_val(*next) & _PAGE_RW);
	/* The image alias of the same frame is read-only too. */
	pte_t *alias = lookup_address(image, &level);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_4K);
	KEXPECT_FALSE(t, pte_val(*alias) & _PAGE_RW);

	KASSERT_EQ(t, set_memory_rw(direct, 1), 0);
	KEXPECT_TRUE(t, pte_val(*lookup_address(direct, &level)) & _PAGE_RW);
	KEXPECT_TRUE(t, pte_val(*lookup_address(image, &level)) & _PAGE_RW);
	cpa_buf[0] = 1; /* writable again through the image */
}

/* A change that covers one whole 2 MiB page keeps it large and splits nothing. */
void whole_large_page_kept(struct ktest *t)
{
	unsigned long candidate = 0;
	for (u64 pa = 64 * MiB; pa + PMD_SIZE <= ((u64)max_pfn << PAGE_SHIFT); pa += PMD_SIZE) {
		unsigned int level;
		pte_t *pte = lookup_address((unsigned long)__va(pa), &level);
		if (pte && level == PG_LEVEL_2M && (pte_val(*pte) & _PAGE_PRESENT) &&
		    e820_ram_covers(pa, pa + PMD_SIZE) &&
		    !(pa <= __pa_symbol(_end) && pa + PMD_SIZE > __pa_symbol(_text))) {
			candidate = (unsigned long)__va(pa);
			break;
		}
	}
	if (!candidate)
		return; /* every 2 MiB unit sits under a 1 GiB page */
	unsigned long counts[PG_LEVEL_NUM];
	memcpy(counts, direct_pages_count, sizeof(counts));
	KASSERT_EQ(t, set_memory_ro(candidate, PMD_SIZE / PAGE_SIZE), 0);
	unsigned int level;
	pte_t *pte = lookup_address(candidate, &level);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_2M);
	KEXPECT_FALSE(t, pte_val(*pte) & _PAGE_RW);
	KEXPECT_TRUE(t, pte_val(*pte) & _PAGE_PSE);
	KASSERT_EQ(t, set_memory_rw(candidate, PMD_SIZE / PAGE_SIZE), 0);
	KEXPECT_TRUE(t, pte_val(*lookup_address(candidate, &level)) & _PAGE_RW);
	KEXPECT_EQ(t, level, (unsigned)PG_LEVEL_2M);
	KEXPECT_MEMEQ(t, counts, direct_pages_count, sizeof(counts));
}

/* Kernel text cannot be made non-executable: the request is trimmed and reported. */
void text_stays_executable(struct ktest *t)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return;
	unsigned long text = (unsigned long)_text;
	KEXPECT_EQ(t, set_memory_nx(text, 1), 0);
	unsigned int level;
	pte_t *pte = lookup_address(text, &level);
	KASSERT_TRUE(t, pte != nullptr);
	KEXPECT_FALSE(t, pte_val(*pte) & _PAGE_NX);
}

void empty_request_changes_nothing(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/pageattr.cpp", 1);
	unsigned long addr = (unsigned long)__va(__pa_symbol(cpa_buf));
	KEXPECT_EQ(t, change_page_attr_set_clr(&addr, 1, __pgprot(0), __pgprot(0), 0, 0, nullptr), 0);
	/* Unaligned start: rounded down, the page changes, a one-time warning. */
	unsigned long unaligned = addr + 8;
	KEXPECT_EQ(t, set_memory_ro(unaligned, 1), 0);
	unsigned int level;
	KEXPECT_FALSE(t, pte_val(*lookup_address(addr, &level)) & _PAGE_RW);
	KEXPECT_EQ(t, set_memory_rw(addr, 1), 0);
	KEXPECT_TRUE(t, pte_val(*lookup_address(addr, &level)) & _PAGE_RW);
}

KTEST_SUITE(pageattr, KTEST_CASE(set_memory_ro_splits_and_follows_alias),
	    KTEST_CASE(whole_large_page_kept), KTEST_CASE(text_stays_executable),
	    KTEST_CASE(empty_request_changes_nothing));

} // namespace
