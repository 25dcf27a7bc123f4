/*
 * Early ioremap: boot code maps firmware tables and device registers through eight temporary
 * slots of the fixed-mapping area before vmalloc exists. One static page table (bm_pte) backs
 * all slots, so mapping never allocates memory.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/early_ioremap.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>

#undef pr_fmt
#define pr_fmt(fmt) "early_ioremap: " fmt

static int early_ioremap_debug;
static int after_paging_init;

/* Slot bookkeeping; boot CPU only, so no lock. */
static void *prev_map[FIX_BTMAPS_SLOTS];
static unsigned long prev_size[FIX_BTMAPS_SLOTS];
static unsigned long slot_virt[FIX_BTMAPS_SLOTS];

static pte_t bm_pte[PTRS_PER_TABLE] __aligned(PAGE_SIZE);

static int __init early_ioremap_debug_setup(char *str)
{
	(void)str;
	early_ioremap_debug = 1;
	return 0;
}
early_param("early_ioremap_debug", early_ioremap_debug_setup);

/* The middle-level entry for addr, walked from the table that CR3 points at now. */
pmd_t *early_ioremap_pmd(unsigned long addr)
{
	pgd_t *base = (pgd_t *)__va(read_cr3_pa() & PTE_PFN_MASK);
	pgd_t *pgd = &base[pgd_index(addr)];
	p4d_t *p4d = p4d_offset(pgd, addr);
	pud_t *pud = pud_offset(p4d, addr);
	return pmd_offset(pud, addr);
}

static pte_t *early_ioremap_pte(unsigned long addr)
{
	return &bm_pte[pte_index(addr)];
}

void early_ioremap_setup(void)
{
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (WARN_ON(prev_map[i]))
			break;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
		slot_virt[i] = __fix_to_virt(FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * i);
}

void __init early_ioremap_init(void)
{
	early_ioremap_setup();

	pmd_t *pmd = early_ioremap_pmd(fix_to_virt(FIX_BTMAP_BEGIN));
	memset(bm_pte, 0, sizeof(bm_pte));
	pmd_populate_kernel(pmd, bm_pte);

	/* Every slot must lie under this one page table. */
	if (pmd != early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END))) {
		WARN_ON(1);
		printk(KERN_WARNING "pmd %p != %p\n", pmd, early_ioremap_pmd(fix_to_virt(FIX_BTMAP_END)));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_BEGIN): %08lx\n", fix_to_virt(FIX_BTMAP_BEGIN));
		printk(KERN_WARNING "fix_to_virt(FIX_BTMAP_END):   %08lx\n", fix_to_virt(FIX_BTMAP_END));
		printk(KERN_WARNING "FIX_BTMAP_END:       %d\n", FIX_BTMAP_END);
		printk(KERN_WARNING "FIX_BTMAP_BEGIN:     %d\n", FIX_BTMAP_BEGIN);
	}
}

void __early_set_fixmap(unsigned idx, phys_addr_t phys, pgprot_t flags)
{
	if (idx >= __end_of_fixed_addresses)
		BUG();
	unsigned long addr = __fix_to_virt(idx);
	pte_t *pte = early_ioremap_pte(addr);
	flags = __pgprot(pgprot_val(flags) & __supported_pte_mask);
	if (pgprot_val(flags))
		set_pte(pte, pfn_pte(phys >> PAGE_SHIFT, flags));
	else
		pte_clear(pte);
	__flush_tlb_one_kernel(addr);
}

void early_ioremap_shutdown(void)
{
}

void early_ioremap_reset(void)
{
	early_ioremap_shutdown();
	after_paging_init = 1;
}

static void set_slot_page(unsigned idx, phys_addr_t phys, pgprot_t prot)
{
	if (after_paging_init)
		__set_fixmap((enum fixed_addresses)idx, phys, prot);
	else
		__early_set_fixmap(idx, phys, prot);
}

static void *__early_ioremap(resource_size_t phys_addr, unsigned long size, pgprot_t prot)
{
	WARN_ON(system_state != SYSTEM_BOOTING);

	int slot = -1;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (!prev_map[i]) {
			slot = (int)i;
			break;
		}
	}
	if (WARN(slot < 0, "%s(%08llx, %08lx) not found slot\n", __func__, (unsigned long long)phys_addr, size))
		return nullptr;

	/* Don't allow wraparound or zero size. */
	resource_size_t last_addr = phys_addr + size - 1;
	if (WARN_ON(!size || last_addr < phys_addr))
		return nullptr;

	prev_size[slot] = size;
	unsigned long offset = phys_addr & ~PAGE_MASK;
	phys_addr &= PAGE_MASK;
	size = ALIGN(last_addr + 1, (resource_size_t)PAGE_SIZE) - phys_addr;

	unsigned int nrpages = (unsigned int)(size >> PAGE_SHIFT);
	if (WARN_ON(size >> PAGE_SHIFT > NR_FIX_BTMAPS))
		return nullptr;

	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	while (nrpages > 0) {
		set_slot_page(idx, phys_addr, prot);
		phys_addr += PAGE_SIZE;
		--idx;
		--nrpages;
	}
	WARN(early_ioremap_debug, "%s(%08llx, %08lx) [%d] => %08lx + %08lx\n", __func__,
	     (unsigned long long)(phys_addr - size), size, slot, offset, slot_virt[slot]);

	prev_map[slot] = (void *)(offset + slot_virt[slot]);
	return prev_map[slot];
}

void early_iounmap(void *addr, unsigned long size)
{
	int slot = -1;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++) {
		if (prev_map[i] == addr) {
			slot = (int)i;
			break;
		}
	}
	if (WARN(slot < 0, "early_iounmap(%p, %08lx) not found slot\n", addr, size))
		return;
	if (WARN(prev_size[slot] != size, "early_iounmap(%p, %08lx) [%d] size not consistent %08lx\n",
		 addr, size, slot, prev_size[slot]))
		return;
	WARN(early_ioremap_debug, "early_iounmap(%p, %08lx) [%d]\n", addr, size, slot);

	unsigned long virt_addr = (unsigned long)addr;
	if (WARN_ON(virt_addr < fix_to_virt(FIX_BTMAP_BEGIN)))
		return;

	unsigned long offset = virt_addr & ~PAGE_MASK;
	unsigned int nrpages = (unsigned int)(ALIGN(offset + size, PAGE_SIZE) >> PAGE_SHIFT);
	unsigned idx = FIX_BTMAP_BEGIN - NR_FIX_BTMAPS * slot;
	while (nrpages > 0) {
		if (after_paging_init)
			clear_fixmap((enum fixed_addresses)idx);
		else
			__early_set_fixmap(idx, 0, __pgprot(0));
		--idx;
		--nrpages;
	}
	prev_map[slot] = nullptr;
}

void early_memunmap(void *addr, unsigned long size)
{
	early_iounmap(addr, size);
}

/* Memory encryption is never active on our platforms: protections stay as asked. */
pgprot_t early_memremap_pgprot_adjust(u64 phys_addr, unsigned long size, pgprot_t prot)
{
	(void)phys_addr;
	(void)size;
	return prot;
}

void *early_ioremap(resource_size_t phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, PAGE_KERNEL_IO);
}

void *early_memremap(u64 phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, PAGE_KERNEL);
	return __early_ioremap(phys_addr, size, prot);
}

void *early_memremap_ro(u64 phys_addr, unsigned long size)
{
	pgprot_t prot = early_memremap_pgprot_adjust(phys_addr, size, PAGE_KERNEL_RO);
	return __early_ioremap(phys_addr, size, prot);
}

void *early_memremap_prot(u64 phys_addr, unsigned long size, unsigned long prot_val)
{
	return __early_ioremap(phys_addr, size, __pgprot(prot_val));
}

void *early_memremap_encrypted(u64 phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, __pgprot(pgprot_val(PAGE_KERNEL) | _PAGE_ENC));
}

void *early_memremap_decrypted(u64 phys_addr, unsigned long size)
{
	return __early_ioremap(phys_addr, size, __pgprot(pgprot_val(PAGE_KERNEL) & ~_PAGE_ENC));
}

/* Write-protected mappings need the PAT slot that holds write-protect. */
static bool pat_slot_wp_available(void)
{
	return __pte2cachemode_tbl[_PAGE_CACHE_MODE_WP] == _PAGE_CACHE_MODE_WP;
}

void *early_memremap_encrypted_wp(u64 phys_addr, unsigned long size)
{
	if (!pat_slot_wp_available())
		return nullptr;
	pgprotval_t prot = ((pgprot_val(PAGE_KERNEL) | _PAGE_ENC) & ~_PAGE_CACHE_MASK) |
			   cachemode2protval(_PAGE_CACHE_MODE_WP);
	return __early_ioremap(phys_addr, size, __pgprot(prot));
}

void *early_memremap_decrypted_wp(u64 phys_addr, unsigned long size)
{
	if (!pat_slot_wp_available())
		return nullptr;
	pgprotval_t prot = ((pgprot_val(PAGE_KERNEL) & ~_PAGE_ENC) & ~_PAGE_CACHE_MASK) |
			   cachemode2protval(_PAGE_CACHE_MODE_WP);
	return __early_ioremap(phys_addr, size, __pgprot(prot));
}

static constexpr unsigned long MAX_MAP_CHUNK = NR_FIX_BTMAPS << PAGE_SHIFT;

void __init copy_from_early_mem(void *dest, u64 src, unsigned long size)
{
	char *d = (char *)dest;
	while (size) {
		unsigned long slop = src & ~PAGE_MASK;
		unsigned long clen = size;
		if (clen > MAX_MAP_CHUNK - slop)
			clen = MAX_MAP_CHUNK - slop;
		void *p = early_memremap(src & PAGE_MASK, clen + slop);
		/* A failed mapping has already been reported; copying on would read nothing. */
		if (!p)
			return;
		memcpy(d, (char *)p + slop, clen);
		early_memunmap(p, clen + slop);
		d += clen;
		src += clen;
		size -= clen;
	}
}

unsigned int early_ioremap_slots_in_use(void)
{
	unsigned int count = 0;
	for (unsigned i = 0; i < FIX_BTMAPS_SLOTS; i++)
		if (prev_map[i])
			count++;
	return count;
}

static int __init check_early_ioremap_leak(void)
{
	unsigned int count = early_ioremap_slots_in_use();
	if (WARN(count, "Debug warning: early ioremap leak of %d areas detected.\n"
			"please boot with early_ioremap_debug and report the dmesg.\n", (int)count))
		return 1;
	return 0;
}
late_initcall(check_early_ioremap_leak);
