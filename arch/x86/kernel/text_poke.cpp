/*
 * Writing live kernel text: the boot-time copy, the write of running (possibly read-only) text
 * through a private writable alias, and the breakpoint protocol that replaces an instruction
 * while other CPUs may be executing it.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bug.h>
#include <quarn/bsearch.h>
#include <quarn/string.h>
#include <quarn/spinlock.h>
#include <asm/irqflags.h>
#include <asm/page_types.h>
#include <asm/ptrace.h>
#include <asm/text-patching.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/vmalloc.h>
#include <quarn/page-flags.h>
#include <asm/kaslr.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/tlbflush.h>
#include <quarn/smp.h>

DEFINE_SPINLOCK(text_mutex);

/* Byte copy that is not memcpy: memcpy itself is one of the sites being rewritten. */
static __always_inline void text_copy(void *dst, const void *src, size_t len)
{
	__asm__ __volatile__("rep movsb" : "+D"(dst), "+S"(src), "+c"(len) : : "memory");
}

/* IRET to the next instruction: serialising on every x86-64 CPU and allowed in any mode. */
void sync_core(void)
{
	unsigned long tmp;
	__asm__ __volatile__("mov %%ss, %0\n\t"
			     "pushq %q0\n\t"
			     "pushq %%rsp\n\t"
			     "addq $8, (%%rsp)\n\t"
			     "pushfq\n\t"
			     "mov %%cs, %0\n\t"
			     "pushq %q0\n\t"
			     "pushq $1f\n\t"
			     "iretq\n\t"
			     "1:"
			     : "=&r"(tmp)
			     :
			     : "cc", "memory");
}

void do_sync_core(void *info)
{
	sync_core();
}

/*
 * Only this CPU runs the text being written (start-up, or text not yet executable): copy with
 * interrupts off, then discard anything prefetched.
 */
void text_poke_early(void *addr, const void *opcode, size_t len)
{
	unsigned long flags;
	local_irq_save(flags);
	text_copy(addr, opcode, len);
	local_irq_restore(flags);
	sync_core();
}

/* --- the private writable alias ------------------------------------------------------- */

/*
 * A private top-level table with the kernel half of the kernel's own (kept in step through
 * pgd_list) and, in its user half, one 2 MiB block whose page table maps the page(s) being
 * written at poking_addr. Nothing else ever runs on it.
 */
/* Top-level slots of the kernel half. */
static constexpr unsigned int KERNEL_PGD_BOUNDARY = 256;
static constexpr unsigned int KERNEL_PGD_PTRS = 256;

static pgd_t *poking_pgd;
unsigned long poking_addr;
static pte_t *poking_ptep; /* the entry of poking_addr; the next page's entry follows it */

static void *poking_table(void)
{
	void *t = (void *)get_zeroed_page(GFP_KERNEL);
	BUG_ON(!t);
	return t;
}

void __init poking_init(void)
{
	struct page *pgd_page = alloc_page(GFP_KERNEL | __GFP_ZERO);
	BUG_ON(!pgd_page);
	poking_pgd = (pgd_t *)page_address(pgd_page);

	/* The default mapping base of a task, moved by a random number of pages within the half. */
	unsigned long base = PAGE_ALIGN(TASK_SIZE_MAX / 3);
	poking_addr = base + (kaslr_get_random_long("Poking") & PAGE_MASK) % (TASK_SIZE_MAX - base - 3 * PAGE_SIZE);
	/* The two pages a write may span stay in one 2 MiB block, under one page table. */
	if (((poking_addr + PAGE_SIZE) & ~PMD_MASK) == 0)
		poking_addr += PAGE_SIZE;

	{
		spin_guard g(&pgd_lock);
		memcpy(poking_pgd + KERNEL_PGD_BOUNDARY, kernel_pgd() + KERNEL_PGD_BOUNDARY,
		       KERNEL_PGD_PTRS * sizeof(pgd_t));
		list_add(&pgd_page->lru, &pgd_list);
	}

	pgd_t *pgd = poking_pgd + pgd_index(poking_addr);
	p4d_t *p4d = p4d_offset(pgd, poking_addr);
	p4d_populate_kernel(p4d, (pud_t *)poking_table());
	pud_t *pud = pud_offset(p4d, poking_addr);
	pud_populate_kernel(pud, (pmd_t *)poking_table());
	pmd_t *pmd = pmd_offset(pud, poking_addr);
	pmd_populate_kernel(pmd, (pte_t *)poking_table());
	poking_ptep = pte_offset_kernel(pmd, poking_addr);
}

static struct page *text_page(void *addr)
{
	if (is_vmalloc_or_module_addr(addr))
		return vmalloc_to_page(addr);
	struct page *page = virt_to_page(addr);
	/* Core kernel text is reserved memory; anything else here is a caller's mistake. */
	WARN_ON(!PageReserved(page));
	return page;
}

/*
 * Writes len bytes at addr through the alias, so that read-only text can be changed: the
 * target page(s) are mapped writable at poking_addr only in the private table, only while
 * interrupts are off. Before the alias exists (early start-up, text still writable) the
 * kernel's own mapping is used.
 */
void *__text_poke(void *addr, const void *opcode, size_t len)
{
	bool cross_page = ((unsigned long)addr & ~PAGE_MASK) + len > PAGE_SIZE;
	BUG_ON(((unsigned long)addr & ~PAGE_MASK) + len > 2 * PAGE_SIZE);

	unsigned long flags;
	if (!poking_pgd) {
		local_irq_save(flags);
		text_copy(addr, opcode, len);
		sync_core();
		BUG_ON(memcmp(addr, opcode, len));
		local_irq_restore(flags);
		return addr;
	}

	struct page *pages[2] = { text_page(addr), nullptr };
	BUG_ON(!pages[0]);
	if (cross_page) {
		pages[1] = text_page((u8 *)addr + PAGE_SIZE);
		BUG_ON(!pages[1]);
	}

	/* Writable, never executable, never global: no other address space can see it. */
	pgprot_t prot = __pgprot(pgprot_val(PAGE_KERNEL) & ~_PAGE_GLOBAL);

	local_irq_save(flags);
	{
		spin_guard g(&init_mm_page_table_lock);
		set_pte(poking_ptep, pfn_pte(page_to_pfn(pages[0]), prot));
		if (cross_page)
			set_pte(poking_ptep + 1, pfn_pte(page_to_pfn(pages[1]), prot));

		/* Loading CR3 (without the keep-entries bit) drops this table's non-global entries. */
		unsigned long prev_cr3 = native_read_cr3();
		native_write_cr3(__pa(poking_pgd));
		text_copy((u8 *)poking_addr + ((unsigned long)addr & ~PAGE_MASK), opcode, len);
		pte_clear(poking_ptep);
		if (cross_page)
			pte_clear(poking_ptep + 1);
		__flush_tlb_one_kernel(poking_addr);
		if (cross_page)
			__flush_tlb_one_kernel(poking_addr + PAGE_SIZE);
		native_write_cr3(prev_cr3);
	}
	sync_core();
	/* The live bytes must be what was asked for. */
	BUG_ON(memcmp(addr, opcode, len));
	local_irq_restore(flags);
	return addr;
}

/* Caller holds text_mutex. */
void *text_poke(void *addr, const void *opcode, size_t len)
{
	lockdep_assert_held(&text_mutex);
	return __text_poke(addr, opcode, len);
}

/* All other CPUs are stopped by the debugger, which cannot take the mutex. */
void *text_poke_kgdb(void *addr, const void *opcode, size_t len)
{
	return __text_poke(addr, opcode, len);
}

/* --- the breakpoint protocol ----------------------------------------------------------- */

/* The batch in progress: published before the first INT3 is written, cleared after the last. */
static struct {
	struct text_poke_loc *vec;
	int nr_entries;
} bp_patching;

int patch_cmp(const void *key, const void *elt)
{
	const struct text_poke_loc *tp = (const struct text_poke_loc *)elt;
	if (key < tp->addr)
		return -1;
	if (key > tp->addr)
		return 1;
	return 0;
}

int poke_int3_handler(struct pt_regs *regs)
{
	int nr = READ_ONCE(bp_patching.nr_entries);
	smp_rmb();
	if (likely(!nr))
		return 0;
	if (user_mode(regs))
		return 0;

	/* INT3 has already advanced the instruction pointer past itself. */
	void *ip = (void *)(regs->ip - 1);
	struct text_poke_loc *tp;
	if (nr > 1) {
		tp = (struct text_poke_loc *)bsearch(ip, bp_patching.vec, nr,
						     sizeof(struct text_poke_loc), patch_cmp);
		if (!tp)
			return 0;
	} else {
		tp = bp_patching.vec;
		if (tp->addr != ip)
			return 0;
	}
	regs->ip = (unsigned long)tp->detour;
	return 1;
}

/* Caller holds text_mutex; tp is sorted by address. */
void text_poke_bp_batch(struct text_poke_loc *tp, unsigned int nr_entries)
{
	lockdep_assert_held(&text_mutex);
	static const u8 int3 = INT3_INSN_OPCODE;
	int patched_all_but_first = 0;

	bp_patching.vec = tp;
	smp_wmb();
	WRITE_ONCE(bp_patching.nr_entries, (int)nr_entries);
	smp_wmb();

	/* 1: every site starts with a breakpoint. */
	for (unsigned int i = 0; i < nr_entries; i++)
		text_poke(tp[i].addr, &int3, 1);
	on_each_cpu(do_sync_core, nullptr, 1);

	/* 2: the tails of the new instructions, behind the breakpoints. */
	for (unsigned int i = 0; i < nr_entries; i++) {
		if (tp[i].len - 1 > 0) {
			text_poke((u8 *)tp[i].addr + 1, tp[i].opcode + 1, tp[i].len - 1);
			patched_all_but_first++;
		}
	}
	if (patched_all_but_first)
		on_each_cpu(do_sync_core, nullptr, 1);

	/* 3: the first bytes, which removes the breakpoints. */
	for (unsigned int i = 0; i < nr_entries; i++)
		text_poke(tp[i].addr, tp[i].opcode, 1);
	on_each_cpu(do_sync_core, nullptr, 1);

	WRITE_ONCE(bp_patching.nr_entries, 0);
	smp_wmb();
	bp_patching.vec = nullptr;
}

/* Caller holds text_mutex. */
void text_poke_bp(void *addr, const void *opcode, size_t len, void *handler)
{
	lockdep_assert_held(&text_mutex);
	struct text_poke_loc tp;

	if (WARN_ONCE(len > POKE_MAX_OPCODE_SIZE, "len is larger than %d\n", POKE_MAX_OPCODE_SIZE))
		return;

	tp.detour = handler;
	tp.addr = addr;
	tp.len = len;
	memcpy(tp.opcode, opcode, len);
	text_poke_bp_batch(&tp, 1);
}
