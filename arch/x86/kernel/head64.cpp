/*
 * First C code of the boot CPU: fixing the early page tables for the load address, building
 * direct-map pages on demand before the final tables exist, and the hand-over to start_kernel.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/string.h>
#include <asm/page_types.h>
#include <asm/pgtable_types.h>
#include <asm/processor.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <quarn/bootsteps.h>

u64 __supported_pte_mask = ~0ULL;
u64 sme_me_mask;
unsigned long page_offset_base = __PAGE_OFFSET_BASE;
struct boot_params boot_params __aligned(4096);
char boot_command_line[COMMAND_LINE_SIZE] __section(".init.data");

/* Before the switch to the link address, data must be reached through its physical copy. */
template <typename T> static __always_inline T *fixup_pointer(T *ptr, unsigned long physaddr)
{
	return (T *)((unsigned long)ptr - (unsigned long)_text + physaddr);
}

extern "C" __section(".head.text") unsigned long __startup_64(unsigned long physaddr,
							      struct boot_params *bp)
{
	(void)bp;
	/* Nothing can be reported this early: an impossible load address stops here. */
	if (physaddr >> __PHYSICAL_MASK_SHIFT)
		for (;;)
			;
	unsigned long load_delta = physaddr - (unsigned long)(_text - __START_KERNEL_map);
	if (load_delta & (PMD_SIZE - 1))
		for (;;)
			;
	/* Memory encryption is not active on the platforms we run on: the mask stays 0. */
	u64 mask = *fixup_pointer(&sme_me_mask, physaddr);
	load_delta += mask;

	pgdval_t *pgd = fixup_pointer(early_top_pgt, physaddr);
	pgd[511] += load_delta;
	pudval_t *pud = fixup_pointer(level3_kernel_pgt, physaddr);
	pud[510] += load_delta;
	pud[511] += load_delta;
	pmdval_t *pmd = fixup_pointer(level2_fixmap_pgt, physaddr);
	pmd[506] += load_delta;
	pmd[507] += load_delta;

	/* Identity map of the image for the switch to the link address. */
	unsigned int *next_pgt_ptr = fixup_pointer(&next_early_pgt, physaddr);
	pud = fixup_pointer(early_dynamic_pgts[(*next_pgt_ptr)++], physaddr);
	pmd = fixup_pointer(early_dynamic_pgts[(*next_pgt_ptr)++], physaddr);
	u64 pgtable_flags = _KERNPG_TABLE_NOENC + mask;

	unsigned i = (physaddr >> PGDIR_SHIFT) % PTRS_PER_TABLE;
	pgd[i] = (pgdval_t)pud + pgtable_flags;
	pgd[(i + 1) % PTRS_PER_TABLE] = (pgdval_t)pud + pgtable_flags;
	i = (physaddr >> PUD_SHIFT) % PTRS_PER_TABLE;
	pud[i] = (pudval_t)pmd + pgtable_flags;
	pud[(i + 1) % PTRS_PER_TABLE] = (pudval_t)pmd + pgtable_flags;

	pmdval_t pmd_entry = __PAGE_KERNEL_LARGE_EXEC & *fixup_pointer(&__supported_pte_mask, physaddr);
	pmd_entry += mask + physaddr;
	unsigned long npmd = DIV_ROUND_UP((unsigned long)(_end - _text), PMD_SIZE);
	for (i = 0; i < npmd; i++) {
		unsigned idx = i + (physaddr >> PMD_SHIFT);
		pmd[idx % PTRS_PER_TABLE] = pmd_entry + i * PMD_SIZE;
	}

	/* The kernel map keeps only the image, shifted by the load delta. */
	pmd = fixup_pointer(level2_kernel_pgt, physaddr);
	for (i = 0; i < pmd_index((unsigned long)_text); i++)
		pmd[i] &= ~_PAGE_PRESENT;
	for (; i <= pmd_index((unsigned long)_end); i++)
		if (pmd[i] & _PAGE_PRESENT)
			pmd[i] += load_delta;
	for (; i < PTRS_PER_TABLE; i++)
		pmd[i] &= ~_PAGE_PRESENT;

	*fixup_pointer(&phys_base, physaddr) += load_delta - mask;
	return mask;
}

extern "C" unsigned long __startup_secondary_64(void)
{
	return sme_me_mask;
}

extern "C" void reset_early_page_tables(void)
{
	memset(early_top_pgt, 0, sizeof(early_top_pgt[0]) * (PTRS_PER_TABLE - 1));
	next_early_pgt = 0;
	native_write_cr3(__pa_symbol(early_top_pgt) + sme_me_mask);
}

extern "C" int __early_make_pgtable(unsigned long address, u64 pmd)
{
	unsigned long physaddr = address - page_offset_base;
	if (physaddr >= (1UL << __PHYSICAL_MASK_SHIFT) ||
	    (native_read_cr3() & 0x7ffffffffffff000UL & ~sme_me_mask) != __pa_symbol(early_top_pgt))
		return -1;

again:
	pgdval_t *pgd_p = &early_top_pgt[pgd_index(address)];
	pgdval_t pgd = *pgd_p;
	pudval_t *pud_p;
	if (pgd) {
		pud_p = (pudval_t *)((pgd & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
	} else {
		if (next_early_pgt >= 64) {
			reset_early_page_tables();
			goto again;
		}
		pud_p = (pudval_t *)early_dynamic_pgts[next_early_pgt++];
		memset(pud_p, 0, PAGE_SIZE);
		*pgd_p = (pgdval_t)pud_p - __START_KERNEL_map + phys_base + _KERNPG_TABLE_NOENC + sme_me_mask;
	}
	pud_p += pud_index(address);
	pudval_t pud = *pud_p;
	pmdval_t *pmd_p;
	if (pud) {
		pmd_p = (pmdval_t *)((pud & PTE_PFN_MASK) + __START_KERNEL_map - phys_base);
	} else {
		if (next_early_pgt >= 64) {
			reset_early_page_tables();
			goto again;
		}
		pmd_p = (pmdval_t *)early_dynamic_pgts[next_early_pgt++];
		memset(pmd_p, 0, PAGE_SIZE);
		*pud_p = (pudval_t)pmd_p - __START_KERNEL_map + phys_base + _KERNPG_TABLE_NOENC + sme_me_mask;
	}
	pmd_p[pmd_index(address)] = pmd;
	return 0;
}

extern "C" int early_make_pgtable(unsigned long address)
{
	unsigned long physaddr = address - page_offset_base;
	u64 pmd = (physaddr & ~(PMD_SIZE - 1)) + early_pmd_flags;
	return __early_make_pgtable(address, pmd);
}

/* (offset, length) ranges of the parameter page that stay when a boot loader set `sentinel`. */
struct boot_params_keep {
	u16 off;
	u16 len;
};
static const boot_params_keep boot_params_to_save[] __initconst = {
	{ 0x000, 64 },   { 0x040, 20 }, { 0x058, 8 },   { 0x060, 16 },  { 0x080, 16 },
	{ 0x090, 16 },   { 0x0a0, 16 }, { 0x0b0, 16 },  { 0x1c0, 32 },  { 0x1e0, 4 },
	{ 0x1e4, 4 },    { 0x1e8, 1 },  { 0x1e9, 1 },   { 0x1ea, 1 },   { 0x290, 64 },
	{ 0x1ec, 1 },    { 0x1f1, 119 }, { 0x2d0, 2560 }, { 0xd00, 492 },
};

void __init sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	static u8 scratch[4096] __initdata;
	memset(scratch, 0, sizeof(scratch));
	for (const auto &k : boot_params_to_save)
		memcpy(scratch + k.off, (u8 *)bp + k.off, k.len);
	memcpy(bp, scratch, sizeof(scratch));
}

void __init copy_bootdata(char *real_mode_data)
{
	memcpy(&boot_params, real_mode_data, sizeof(boot_params));
	sanitize_boot_params(&boot_params);
	unsigned long cmd = boot_params.hdr.cmd_line_ptr | ((u64)boot_params.ext_cmd_line_ptr << 32);
	if (cmd) {
		memcpy(boot_command_line, __va(cmd), COMMAND_LINE_SIZE);
		/* A loader that fills all 2,048 bytes leaves no terminator: keep the copy a string. */
		boot_command_line[COMMAND_LINE_SIZE - 1] = '\0';
	}
}

extern "C" [[noreturn]] void __init x86_64_start_reservations(char *real_mode_data)
{
	if (!boot_params.hdr.version)
		copy_bootdata((char *)__va(real_mode_data));
	x86_early_init_platform_quirks();
	start_kernel();
}

extern "C" [[noreturn]] void __init x86_64_start_kernel(char *real_mode_data)
{
	reset_early_page_tables();
	memset(__bss_start, 0, (unsigned long)(__bss_stop - __bss_start));
	memset(init_top_pgt, 0, PAGE_SIZE);
	sme_early_init();
	idt_setup_early_handler();
	copy_bootdata((char *)__va(real_mode_data));
	load_ucode_bsp();
	init_top_pgt[511] = early_top_pgt[511];
	x86_64_start_reservations(real_mode_data);
}
