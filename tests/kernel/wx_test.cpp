/*
 * The W+X check: effective protection across levels on a built table, and a writable,
 * executable page made on purpose in the kernel's own table is found and gone again.
 */
#include <quarn/ktest.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

namespace {

pgd_t t_pgd[512] __aligned(PAGE_SIZE);
pud_t t_pud[512] __aligned(PAGE_SIZE);
pmd_t t_pmd[512] __aligned(PAGE_SIZE);
pmd_t t_pmd_ro[512] __aligned(PAGE_SIZE);
pte_t t_pte[512] __aligned(PAGE_SIZE);
pud_t t_pud_hv[512] __aligned(PAGE_SIZE);

constexpr u64 TABLE = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER | _PAGE_ACCESSED | _PAGE_DIRTY;
constexpr u64 TABLE_RO = TABLE & ~_PAGE_RW;
constexpr u64 RWX = _PAGE_PRESENT | _PAGE_RW | _PAGE_ACCESSED | _PAGE_DIRTY;

u64 table(const void *p, u64 flags)
{
	return __pa_symbol(p) | flags;
}

/*
 * Three W+X small pages and one W+X 2 MiB page count; read-only, NX, non-present, a
 * read-only upper level and the hypervisor slots do not.
 */
void wx_effective_protection(struct ktest *t)
{
	ktest_expect_warnings(t, "arch/x86/mm/dump_pagetables.cpp", 1);
	memset(t_pgd, 0, sizeof(t_pgd));
	memset(t_pud, 0, sizeof(t_pud));
	memset(t_pmd, 0, sizeof(t_pmd));
	memset(t_pmd_ro, 0, sizeof(t_pmd_ro));
	memset(t_pte, 0, sizeof(t_pte));
	memset(t_pud_hv, 0, sizeof(t_pud_hv));

	t_pgd[0] = __pgd(table(t_pud, TABLE));
	t_pud[0] = __pud(table(t_pmd, TABLE));
	t_pmd[0] = __pmd(table(t_pte, TABLE));
	for (unsigned i = 0; i < 3; i++)
		t_pte[i] = __pte(((u64)(0x100 + i) << PAGE_SHIFT) | RWX);
	t_pte[3] = __pte((0x103ULL << PAGE_SHIFT) | (RWX & ~_PAGE_RW));
	t_pte[4] = __pte((0x104ULL << PAGE_SHIFT) | RWX | _PAGE_NX);
	t_pte[5] = __pte(_PAGE_PROTNONE | _PAGE_RW);
	t_pmd[1] = __pmd((0x200ULL << PAGE_SHIFT) | RWX | _PAGE_PSE);
	/* Writable leaves under a read-only upper entry are not writable. */
	t_pud[1] = __pud(table(t_pmd_ro, TABLE_RO));
	t_pmd_ro[0] = __pmd((0x400ULL << PAGE_SHIFT) | RWX | _PAGE_PSE);
	/* NX in an upper level covers everything below it. */
	t_pud[2] = __pud((0x40000ULL << PAGE_SHIFT) | RWX | _PAGE_PSE | _PAGE_NX);
	/* The hypervisor's slots are not walked. */
	t_pgd[256] = __pgd(table(t_pud_hv, TABLE));
	t_pud_hv[0] = __pud((0x80000ULL << PAGE_SHIFT) | RWX | _PAGE_PSE);

	KEXPECT_EQ(t, ptdump_count_wx_pages(t_pgd), 3UL + 512UL);

	/* A 1 GiB W+X leaf in the kernel half counts every page. */
	t_pgd[300] = __pgd(table(t_pud_hv, TABLE));
	KEXPECT_EQ(t, ptdump_count_wx_pages(t_pgd), 3UL + 512UL + (PUD_SIZE >> PAGE_SHIFT));
}

/* A writable, executable page made in the kernel table is found; removing it clears the count. */
void wx_found_in_kernel_table(struct ktest *t)
{
	if (!(__supported_pte_mask & _PAGE_NX))
		return; /* without NX every writable page is executable anyway */
	static u8 page[PAGE_SIZE] __aligned(PAGE_SIZE);

	unsigned long before = ptdump_count_wx_pages(nullptr);
	__set_fixmap(FIX_DBGP_BASE, __pa_symbol(page), PAGE_KERNEL_EXEC);
	KEXPECT_EQ(t, ptdump_count_wx_pages(nullptr), before + 1);
	clear_fixmap(FIX_DBGP_BASE);
	KEXPECT_EQ(t, ptdump_count_wx_pages(nullptr), before);
}

KTEST_SUITE(wx, KTEST_CASE(wx_effective_protection), KTEST_CASE(wx_found_in_kernel_table));

} // namespace
