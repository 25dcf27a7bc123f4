/*
 * Page-table dump: describes a whole top-level table as runs of addresses with equal
 * attributes under headers for the regions of the kernel's address space, into a sequential
 * file or the kernel log; and the boot-time check that no kernel mapping is both writable and
 * executable.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64_types.h>
#include <quarn/seq_file.h>

struct seq_file;

struct addr_marker {
	unsigned long start_address;
	const char *name;
	unsigned long max_lines; /* 0: unlimited */
};

enum address_markers_idx {
	USER_SPACE_NR,
	KERNEL_SPACE_NR,
	LDT_NR,
	LOW_KERNEL_NR,
	VMALLOC_START_NR,
	VMEMMAP_START_NR,
	CPU_ENTRY_AREA_NR,
	ESPFIX_START_NR,
	EFI_END_NR,
	HIGH_KERNEL_NR,
	MODULES_VADDR_NR,
	MODULES_END_NR,
	FIXADDR_START_NR,
	END_OF_SPACE_NR,
};

/* The run-time starts (2-5) are filled by pt_dump_init; until then they hold the defaults. */
static struct addr_marker address_markers[] = {
	[USER_SPACE_NR] = { 0, "User Space", 0 },
	[KERNEL_SPACE_NR] = { 0x8000000000000000UL, "Kernel Space", 0 },
	[LDT_NR] = { LDT_BASE_ADDR, "LDT remap", 0 },
	[LOW_KERNEL_NR] = { __PAGE_OFFSET_DEFAULT, "Low Kernel Mapping", 0 },
	[VMALLOC_START_NR] = { __VMALLOC_BASE_DEFAULT, "vmalloc() Area", 0 },
	[VMEMMAP_START_NR] = { __VMEMMAP_BASE_DEFAULT, "Vmemmap", 0 },
	[CPU_ENTRY_AREA_NR] = { CPU_ENTRY_AREA_BASE, "CPU entry Area", 0 },
	[ESPFIX_START_NR] = { ESPFIX_BASE_ADDR, "ESPfix Area", 16 },
	[EFI_END_NR] = { EFI_VA_END, "EFI Runtime Services", 0 },
	[HIGH_KERNEL_NR] = { __START_KERNEL_map, "High Kernel Mapping", 0 },
	[MODULES_VADDR_NR] = { MODULES_VADDR, "Modules", 0 },
	[MODULES_END_NR] = { MODULES_END, "End Modules", 0 },
	[FIXADDR_START_NR] = { FIXADDR_START, "Fixmap Area", 0 },
	[END_OF_SPACE_NR] = { ~0UL, nullptr, 0 },
};
static_assert(ARRAY_SIZE(address_markers) == 14);

struct pg_state {
	int level; /* of the pending run: 1 top .. 5 PTE; 0 before the first entry */
	pgprotval_t current_prot;
	pgprotval_t effective_prot;
	unsigned long start_address;
	unsigned long current_address;
	const struct addr_marker *marker;
	unsigned long lines;
	bool to_dmesg;
	bool check_wx;
	unsigned long wx_pages;
	struct seq_file *seq;
};

static const char *const level_name[] = { "cr3", "pgd", "p4d", "pud", "pmd", "pte" };

/* The first fragment of a line: at info level in the log. */
__printf(2, 3) static void pt_dump_seq_printf(struct pg_state *st, const char *fmt, ...)
{
	char buf[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (st->seq)
		seq_printf(st->seq, "%s", buf);
	else if (st->to_dmesg)
		printk(KERN_INFO "%s", buf);
}

/* Further fragments of the same line. */
__printf(2, 3) static void pt_dump_cont_printf(struct pg_state *st, const char *fmt, ...)
{
	char buf[128];
	va_list args;
	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (st->seq)
		seq_printf(st->seq, "%s", buf);
	else if (st->to_dmesg)
		pr_cont("%s", buf);
}

static void printk_prot(struct pg_state *st, pgprotval_t pr, int level)
{
	if (!(pr & _PAGE_PRESENT)) {
		pt_dump_cont_printf(st, "                              ");
	} else {
		pt_dump_cont_printf(st, (pr & _PAGE_USER) ? "USR " : "    ");
		pt_dump_cont_printf(st, (pr & _PAGE_RW) ? "RW " : "ro ");
		pt_dump_cont_printf(st, (pr & _PAGE_PWT) ? "PWT " : "    ");
		pt_dump_cont_printf(st, (pr & _PAGE_PCD) ? "PCD " : "    ");
		/* Bit 7 is PSE in the upper levels and PAT in a PTE. */
		pt_dump_cont_printf(st, (level <= 4 && (pr & _PAGE_PSE)) ? "PSE " : "    ");
		bool pat = (level == 5 && (pr & _PAGE_PAT)) || ((level == 4 || level == 3) && (pr & _PAGE_PAT_LARGE));
		pt_dump_cont_printf(st, pat ? "PAT " : "    ");
		pt_dump_cont_printf(st, (pr & _PAGE_GLOBAL) ? "GLB " : "    ");
		pt_dump_cont_printf(st, (pr & _PAGE_NX) ? "NX " : "x  ");
	}
	pt_dump_cont_printf(st, "%s\n", level_name[level]);
}

/* Addresses are sign-extended from bit 47. */
static unsigned long normalize_addr(unsigned long u)
{
	return (unsigned long)((long)(u << 16) >> 16);
}

static void note_page(struct pg_state *st, pgprotval_t new_prot, pgprotval_t new_eff, int level)
{
	static const char units[] = "BKMGTPE";

	if (!st->level) {
		st->current_prot = new_prot;
		st->effective_prot = new_eff;
		st->level = level;
		st->marker = address_markers;
		st->lines = 0;
		pt_dump_seq_printf(st, "---[ %s ]---\n", st->marker->name);
		return;
	}

	if (new_prot == st->current_prot && new_eff == st->effective_prot && level == st->level &&
	    st->current_address < st->marker[1].start_address)
		return;

	/* A run that is not present maps nothing, whatever bits its entries keep. */
	pgprotval_t eff = st->effective_prot;
	if (st->check_wx && (st->current_prot & _PAGE_PRESENT) && (eff & _PAGE_RW) && !(eff & _PAGE_NX)) {
		/* Without NX every writable page is executable: count, but it is not a finding. */
		if (__supported_pte_mask & _PAGE_NX)
			WARN_ONCE(1, "x86/mm: Found insecure W+X mapping at address %pS\n",
				  (void *)st->start_address);
		st->wx_pages += (st->current_address - st->start_address) / PAGE_SIZE;
	}

	if (!st->marker->max_lines || st->lines < st->marker->max_lines) {
		int width = (int)sizeof(unsigned long) * 2;
		pt_dump_seq_printf(st, "0x%0*lx-0x%0*lx   ", width, st->start_address, width,
				   st->current_address);
		unsigned long delta = st->current_address - st->start_address;
		const char *unit = units;
		while (!(delta & 1023) && unit[1]) {
			delta >>= 10;
			unit++;
		}
		pt_dump_cont_printf(st, "%9lu%c ", delta, *unit);
		printk_prot(st, st->current_prot, st->level);
	}
	st->lines++;

	if (st->current_address >= st->marker[1].start_address) {
		if (st->marker->max_lines && st->lines > st->marker->max_lines) {
			unsigned long nskip = st->lines - st->marker->max_lines;
			pt_dump_seq_printf(st, "... %lu entr%s skipped ... \n", nskip, nskip == 1 ? "y" : "ies");
		}
		st->marker++;
		st->lines = 0;
		pt_dump_seq_printf(st, "---[ %s ]---\n", st->marker->name);
	}

	st->start_address = st->current_address;
	st->current_prot = new_prot;
	st->effective_prot = new_eff;
	st->level = level;
}

/* User and writable hold only if every level allows them; NX holds if any level sets it. */
static pgprotval_t effective_prot(pgprotval_t prot1, pgprotval_t prot2)
{
	return (prot1 & prot2 & (_PAGE_USER | _PAGE_RW)) | ((prot1 | prot2) & _PAGE_NX);
}

static void walk_pte_level(struct pg_state *st, pmd_t addr, pgprotval_t eff_in, unsigned long p)
{
	pte_t *pte = (pte_t *)pmd_page_vaddr(addr);
	for (unsigned i = 0; i < PTRS_PER_PTE; i++, pte++) {
		st->current_address = normalize_addr(p + i * PAGE_SIZE);
		pgprotval_t prot = pte_flags(*pte);
		note_page(st, prot, effective_prot(eff_in, prot), 5);
	}
}

static void walk_pmd_level(struct pg_state *st, pud_t addr, pgprotval_t eff_in, unsigned long p)
{
	pmd_t *pmd = (pmd_t *)pud_page_vaddr(addr);
	for (unsigned i = 0; i < PTRS_PER_PMD; i++, pmd++) {
		st->current_address = normalize_addr(p + i * PMD_SIZE);
		if (pmd_none(*pmd)) {
			note_page(st, 0, 0, 4);
			continue;
		}
		pgprotval_t prot = pmd_flags(*pmd);
		pgprotval_t eff = effective_prot(eff_in, prot);
		if (pmd_large(*pmd) || !pmd_present(*pmd))
			note_page(st, prot, eff, 4);
		else
			walk_pte_level(st, *pmd, eff, p + i * PMD_SIZE);
	}
}

static void walk_pud_level(struct pg_state *st, pgd_t addr, pgprotval_t eff_in, unsigned long p)
{
	pud_t *pud = (pud_t *)pgd_page_vaddr(addr);
	for (unsigned i = 0; i < PTRS_PER_PUD; i++, pud++) {
		st->current_address = normalize_addr(p + i * PUD_SIZE);
		if (pud_none(*pud)) {
			note_page(st, 0, 0, 3);
			continue;
		}
		pgprotval_t prot = pud_flags(*pud);
		pgprotval_t eff = effective_prot(eff_in, prot);
		if (pud_large(*pud) || !pud_present(*pud))
			note_page(st, prot, eff, 3);
		else
			walk_pmd_level(st, *pud, eff, p + i * PUD_SIZE);
	}
}

/* Top-level slots 256..271 belong to a hypervisor. */
static bool is_hypervisor_range(unsigned idx)
{
	return idx >= 256 && idx < 272;
}

static unsigned long ptdump_walk_pgd_level_core(struct seq_file *m, pgd_t *pgd, bool checkwx,
						bool dmesg, bool report)
{
	pgd_t *start = pgd ? pgd : kernel_pgd();
	struct pg_state st = {};
	st.to_dmesg = dmesg;
	st.check_wx = checkwx;
	st.seq = m;

	for (unsigned i = 0; i < PTRS_PER_PGD; i++, start++) {
		unsigned long addr = (unsigned long)i << PGDIR_SHIFT;
		st.current_address = normalize_addr(addr);
		if (pgd_none(*start) || is_hypervisor_range(i)) {
			note_page(&st, 0, 0, 1);
			continue;
		}
		pgprotval_t prot = pgd_flags(*start);
		/* The fourth level is folded: the upper table hangs off the top-level entry. */
		if (!pgd_present(*start))
			note_page(&st, prot, prot, 1);
		else
			walk_pud_level(&st, *start, prot, addr);
	}

	/* The address after the top of the space: flushes the last run. */
	st.current_address = 0;
	note_page(&st, 0, 0, 0);

	if (checkwx && report) {
		if (st.wx_pages)
			pr_info("x86/mm: Checked W+X mappings: FAILED, %lu W+X pages found.\n", st.wx_pages);
		else
			pr_info("x86/mm: Checked W+X mappings: passed, no W+X pages found.\n");
	}
	return st.wx_pages;
}

void ptdump_walk_pgd_level(struct seq_file *m, pgd_t *pgd)
{
	(void)ptdump_walk_pgd_level_core(m, pgd, false, pgd != nullptr, false);
}

/* The user twin of a top-level table lies in the page above it (page-table isolation). */
static pgd_t *kernel_to_user_pgdp(pgd_t *pgdp)
{
	return (pgd_t *)((unsigned long)pgdp + PAGE_SIZE);
}

void ptdump_walk_pgd_level_debugfs(struct seq_file *m, pgd_t *pgd, bool user)
{
	if (user && boot_cpu_has(X86_FEATURE_PTI))
		pgd = kernel_to_user_pgdp(pgd);
	(void)ptdump_walk_pgd_level_core(m, pgd, false, false, false);
}

void ptdump_walk_user_pgd_level_checkwx(void)
{
	if (!(__supported_pte_mask & _PAGE_NX) || !boot_cpu_has(X86_FEATURE_PTI))
		return;
	pr_info("x86/mm: Checking user space page tables\n");
	(void)ptdump_walk_pgd_level_core(nullptr, kernel_to_user_pgdp(kernel_pgd()), true, false, true);
}

void ptdump_walk_pgd_level_checkwx(void)
{
	(void)ptdump_walk_pgd_level_core(nullptr, nullptr, true, false, true);
}

unsigned long ptdump_count_wx_pages(pgd_t *pgd)
{
	return ptdump_walk_pgd_level_core(nullptr, pgd, true, false, false);
}

static int __init pt_dump_init(void)
{
	address_markers[LDT_NR].start_address = LDT_BASE_ADDR;
	address_markers[LOW_KERNEL_NR].start_address = page_offset_base;
	address_markers[VMALLOC_START_NR].start_address = vmalloc_base;
	address_markers[VMEMMAP_START_NR].start_address = vmemmap_base;
	return 0;
}
device_initcall(pt_dump_init);
