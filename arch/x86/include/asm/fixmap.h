/*
 * Fixed mappings: kernel virtual pages at compile-time addresses, counted down from
 * FIXADDR_TOP. Index i maps the page at FIXADDR_TOP - i * 4096. The permanent slots come first;
 * the early-ioremap slots (FIX_BTMAP_*) fill one 2 MiB block backed by a single page table.
 */
#pragma once
#include <quarn/types.h>
#include <asm/page_types.h>
#include <asm/pgtable_types.h>

constexpr unsigned long VSYSCALL_ADDR = 0xffffffffff600000UL;
/* The page just below the top 2 MiB block's end: 0xffffffffff7ff000. */
constexpr unsigned long FIXADDR_TOP = 0xffffffffff800000UL - PAGE_SIZE;

constexpr unsigned int NR_FIX_BTMAPS = 64;     /* pages per early-ioremap slot */
constexpr unsigned int FIX_BTMAPS_SLOTS = 8;
constexpr unsigned int TOTAL_FIX_BTMAPS = NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS;
constexpr unsigned int MAX_IO_APICS = 128;

enum fixed_addresses {
	VSYSCALL_PAGE = (FIXADDR_TOP - VSYSCALL_ADDR) >> PAGE_SHIFT,
	FIX_DBGP_BASE,
	FIX_EARLYCON_MEM_BASE,
	FIX_APIC_BASE,
	FIX_IO_APIC_BASE_0,
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + MAX_IO_APICS - 1,
	FIX_PARAVIRT_BOOTMAP,
	FIX_APEI_GHES_IRQ,
	FIX_APEI_GHES_NMI,
	__end_of_permanent_fixed_addresses,
	/* The early-ioremap slots start on a page-table boundary so one table covers them all. */
	FIX_BTMAP_END = 1024,
	FIX_BTMAP_BEGIN = FIX_BTMAP_END + TOTAL_FIX_BTMAPS - 1,
	FIX_TBOOT_BASE,
	__end_of_fixed_addresses
};
static_assert(VSYSCALL_PAGE == 511);
static_assert(FIX_BTMAP_BEGIN == 1535 && __end_of_fixed_addresses == 1537);
static_assert(__end_of_permanent_fixed_addresses <= FIX_BTMAP_END);
static_assert(((FIX_BTMAP_END ^ FIX_BTMAP_BEGIN) & ~(PTRS_PER_TABLE - 1)) == 0,
	      "the early-ioremap slots must share one page table");

constexpr unsigned long FIXADDR_SIZE = (unsigned long)__end_of_permanent_fixed_addresses << PAGE_SHIFT;
constexpr unsigned long FIXADDR_START = FIXADDR_TOP - FIXADDR_SIZE;
static_assert(FIXADDR_START == 0xffffffffff579000UL);

static constexpr unsigned long __fix_to_virt(unsigned int idx) { return FIXADDR_TOP - ((unsigned long)idx << PAGE_SHIFT); }
static constexpr unsigned int __virt_to_fix(unsigned long x) { return (unsigned int)((FIXADDR_TOP - (x & PAGE_MASK)) >> PAGE_SHIFT); }
static constexpr unsigned long fix_to_virt(enum fixed_addresses idx) { return __fix_to_virt(idx); }
static_assert(fix_to_virt(FIX_BTMAP_BEGIN) == 0xffffffffff200000UL);

/* Entries set after boot (for the paravirtual and debugging code). */
extern int fixmaps_set;

void __native_set_fixmap(enum fixed_addresses idx, pte_t pte);
void native_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t flags);
static inline void __set_fixmap(enum fixed_addresses idx, phys_addr_t phys, pgprot_t flags)
{
	native_set_fixmap(idx, phys, flags);
}
static inline void set_fixmap(enum fixed_addresses idx, phys_addr_t phys) { __set_fixmap(idx, phys, PAGE_KERNEL); }
static inline void set_fixmap_nocache(enum fixed_addresses idx, phys_addr_t phys)
{
	__set_fixmap(idx, phys, __pgprot(pgprot_val(PAGE_KERNEL_IO) | cachemode2protval(_PAGE_CACHE_MODE_UC_MINUS)));
}
static inline void clear_fixmap(enum fixed_addresses idx) { __set_fixmap(idx, 0, __pgprot(0)); }
