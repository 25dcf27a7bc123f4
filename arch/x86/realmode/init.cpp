/*
 * Real-mode trampoline: the area below 1 MiB that other CPUs wake up in is reserved while the
 * boot allocator runs; an early initcall copies the blob there, relocates it, fills in the data
 * the starting CPUs read and sets the area's page protections.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/memblock.h>
#include <asm/page_types.h>
#include <asm/realmode.h>
#include <asm/setup.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/pgtable_types.h>
#include <asm/set_memory.h>
#include <asm/tlbflush.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <quarn/string.h>
#include <quarn/cpumask.h>
#include <quarn/slab.h>
#include <quarn/kexec.h>

struct real_mode_header *real_mode_header;
u32 *trampoline_cr4_features;

/* The trampoline blob, when the image carries one. */
extern "C" char real_mode_blob[] __weak;
extern "C" char real_mode_blob_end[] __weak;
extern "C" u32 real_mode_relocs[] __weak;
extern "C" char secondary_startup_64[];
extern unsigned long mmu_cr4_features;

/* Before the blob's own size is known, the area is sized for the trampoline: 6 pages. */
static constexpr unsigned long REAL_MODE_AREA_DEFAULT = 6 * PAGE_SIZE;

unsigned long real_mode_size_needed(void)
{
	unsigned long start = (unsigned long)real_mode_blob;
	unsigned long end = (unsigned long)real_mode_blob_end;
	if (!start || end <= start)
		return REAL_MODE_AREA_DEFAULT;
	return ALIGN(end - start, PAGE_SIZE);
}

static void __init set_real_mode_mem(phys_addr_t mem)
{
	real_mode_header = (struct real_mode_header *)__va(mem);
}

void __init reserve_real_mode(void)
{
	if (real_mode_header)
		return;

	unsigned long size = real_mode_size_needed();
	WARN_ON(slab_is_available());

	/* Other CPUs wake up in real mode: the area must lie below 1 MiB. */
	phys_addr_t mem = memblock_find_in_range(0, 1 << 20, size, PAGE_SIZE);
	if (!mem) {
		pr_info("No sub-1M memory is available for the trampoline\n");
		return;
	}

	(void)memblock_reserve(mem, size);
	set_real_mode_mem(mem);
	crash_reserve_low_1M();
}

static constexpr u32 MSR_EFER_NR = 0xc0000080;
static constexpr u64 EFER_LMA_BIT = 1ULL << 10;

static void __init setup_real_mode(void)
{
	size_t blob_size = (size_t)(real_mode_blob_end - real_mode_blob);
	unsigned char *base = (unsigned char *)real_mode_header;

	memcpy(base, real_mode_blob, blob_size);

	phys_addr_t phys = __pa(base);
	u16 seg = (u16)(phys >> 4);
	const u32 *rel = real_mode_relocs;

	/* 16-bit segment fields, then 32-bit address fields. */
	u32 count = *rel++;
	while (count--)
		*(u16 *)(base + *rel++) = seg;
	count = *rel++;
	while (count--)
		*(u32 *)(base + *rel++) += (u32)phys;

	struct trampoline_header *th = (struct trampoline_header *)__va((phys_addr_t)real_mode_header->trampoline_header);
	th->start = (u64)(unsigned long)secondary_startup_64;
	th->efer = rdmsrl(MSR_EFER_NR) & ~EFER_LMA_BIT;
	trampoline_cr4_features = &th->cr4;
	th->cr4 = (u32)mmu_cr4_features;
	th->flags = sme_me_mask ? 1 : 0;

	/* Low memory one-to-one at entry 0; the direct map and the kernel as the kernel has them. */
	u64 *pgd = (u64 *)__va((phys_addr_t)real_mode_header->trampoline_pgd);
	pgd[0] = pgd_val(trampoline_pgd_entry);
	for (unsigned int i = (unsigned int)((page_offset_base >> 39) & 511); i < 512; i++)
		pgd[i] = init_top_pgt[i];
}

/* The area is data except its code; the code and the constants below ro_end do not change. */
static void __init set_real_mode_permissions(void)
{
	unsigned long base = (unsigned long)real_mode_header;
	size_t size = real_mode_size_needed();
	unsigned long ro_end = (unsigned long)__va((phys_addr_t)real_mode_header->ro_end);
	unsigned long text_start = (unsigned long)__va((phys_addr_t)real_mode_header->text_start);
	unsigned long ro_size = ALIGN(ro_end, PAGE_SIZE) - base;
	unsigned long text_size = ALIGN(ro_end, PAGE_SIZE) - text_start;

	(void)set_memory_nx(base, (int)(size >> PAGE_SHIFT));
	(void)set_memory_ro(base, (int)(ro_size >> PAGE_SHIFT));
	(void)set_memory_x(text_start, (int)(text_size >> PAGE_SHIFT));
}

static int __init init_real_mode(void)
{
	if (!real_mode_header)
		panic("Real mode trampoline was not allocated");
	setup_real_mode();
	set_real_mode_permissions();
	return 0;
}
early_initcall(init_real_mode);

/* Switch this CPU to the trampoline page table, dropping every cached translation. */
void load_trampoline_pgtable(void)
{
	if (boot_cpu_has(X86_FEATURE_PCID))
		cr4_clear_bits(X86_CR4_PCIDE);
	native_write_cr3(real_mode_header->trampoline_pgd);
	__flush_tlb_all();
}
