/*
 * espfix stacks for 16-bit user stack segments.
 *
 * IRET to a 16-bit stack segment restores only SP's low 16 bits and leaves bits 16-31 of the
 * kernel's RSP visible to user space. The return path therefore switches, for such frames, to a
 * tiny per-CPU stack whose address bits 16-31 are free to carry the user's own bits: the one
 * physical stack page is mapped read-only at every value of those bits, and written through its
 * direct-map alias.
 *
 * Layout of an espfix address: the raw offset (page number x 4 KiB + slot x 64) keeps its low
 * 16 bits in place and has the bits above moved up by 16, so bits 16-31 are zero; the region
 * base (top-level slot 510) is added. 64 CPUs share one stack page, each owning 64 bytes.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/percpu.h>
#include <quarn/gfp.h>
#include <quarn/mm.h>
#include <quarn/spinlock.h>
#include <quarn/topology.h>
#include <quarn/string.h>
#include <asm/pgtable.h>
#include <asm/pgtable_64_types.h>
#include <asm/cpufeature.h>
#include <asm/espfix.h>

static constexpr unsigned int ESPFIX_STACK_SIZE = 64;
static constexpr unsigned int ESPFIX_STACKS_PER_PAGE = PAGE_SIZE / ESPFIX_STACK_SIZE;
static constexpr unsigned int ESPFIX_PAGE_SPACE = 1U << (PGDIR_SHIFT - PAGE_SHIFT - 16);
static constexpr unsigned int ESPFIX_MAX_CPUS = ESPFIX_STACKS_PER_PAGE * ESPFIX_PAGE_SPACE;
static constexpr unsigned int ESPFIX_MAX_PAGES = DIV_ROUND_UP(NR_CPUS, ESPFIX_STACKS_PER_PAGE);
/* Four 1 GiB upper entries cover the 4 GiB that address bits 16-31 span. */
static constexpr unsigned int ESPFIX_PUD_CLONES = 4;
static constexpr unsigned int ESPFIX_PMD_CLONES = PTRS_PER_PMD;
/* One page-table entry every 64 KiB: entries 0, 16, 32, ... from the page's own index. */
static constexpr unsigned int ESPFIX_PTE_CLONES = PTRS_PER_PTE / 16;
static constexpr unsigned long ESPFIX_RANDOM_MULTIPLIER = 0xc345c6b72fd16123UL;

static_assert(ESPFIX_MAX_PAGES == 128, "the page table holds one pointer per group of 64 CPUs");
static_assert(ESPFIX_MAX_CPUS >= NR_CPUS, "espfix region too small for NR_CPUS");

DEFINE_PER_CPU_READ_MOSTLY(unsigned long, espfix_stack);
DEFINE_PER_CPU_READ_MOSTLY(unsigned long, espfix_waddr);

static unsigned int page_random, slot_random;
static void *espfix_pages[ESPFIX_MAX_PAGES];
static pud_t espfix_pud_page[PTRS_PER_PUD] __aligned(PAGE_SIZE);

/*
 * Serialises allocation of the shared table and stack pages. Pages are allocated before it is
 * taken (allocation may sleep); a set-up that loses the race gives its pages back.
 */
static DEFINE_SPINLOCK(espfix_init_lock);

unsigned long espfix_base_addr(unsigned int cpu)
{
	unsigned long page = (cpu / ESPFIX_STACKS_PER_PAGE) ^ page_random;
	unsigned long slot = (cpu + slot_random) % ESPFIX_STACKS_PER_PAGE;
	unsigned long addr = (page << PAGE_SHIFT) + slot * ESPFIX_STACK_SIZE;

	addr = (addr & 0xffffUL) | ((addr & ~0xffffUL) << 16);
	return addr + ESPFIX_BASE_ADDR;
}

bool is_espfix_address(unsigned long sp)
{
	return ((long)sp >> PGDIR_SHIFT) == ((long)ESPFIX_BASE_ADDR >> PGDIR_SHIFT);
}

static void init_espfix_random(void)
{
	unsigned long rand = 0;
	bool got = false;

	if (boot_cpu_has(X86_FEATURE_RDRAND)) {
		for (int i = 0; i < 10 && !got; i++) {
			bool ok;
			__asm__ __volatile__("rdrand %0" : "=r"(rand), "=@ccc"(ok));
			got = ok;
		}
	}
	if (!got) {
		unsigned int lo, hi;
		__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
		rand = (((unsigned long)hi << 32) | lo) * ESPFIX_RANDOM_MULTIPLIER;
	}
	slot_random = rand % ESPFIX_STACKS_PER_PAGE;
	page_random = (rand >> 6) & (ESPFIX_PAGE_SPACE - 1);
}

void __init init_espfix_bsp(void)
{
	pgd_t *pgd = pgd_offset_k(ESPFIX_BASE_ADDR);
	p4d_t *p4d = p4d_offset(pgd, ESPFIX_BASE_ADDR);

	p4d_populate_kernel(p4d, espfix_pud_page);
	init_espfix_random();
	init_espfix_ap(0);
}

static inline pgprotval_t espfix_table_flags(void)
{
	return (_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_NX) & __supported_pte_mask;
}

static inline pgprotval_t espfix_page_flags(void)
{
	return (_PAGE_PRESENT | _PAGE_ACCESSED | _PAGE_DIRTY | _PAGE_GLOBAL | _PAGE_NX) &
	       __supported_pte_mask;
}

static void *espfix_alloc_page(int node, bool zero)
{
	struct page *page = alloc_pages_node(node, GFP_KERNEL | (zero ? __GFP_ZERO : 0), 0);
	return page ? page_address(page) : nullptr;
}

int init_espfix_ap(int cpu)
{
	if (per_cpu(espfix_stack, cpu))
		return 0;

	unsigned long addr = espfix_base_addr(cpu);
	unsigned int page = cpu / ESPFIX_STACKS_PER_PAGE;
	void *stack_page = READ_ONCE(espfix_pages[page]);

	if (!stack_page) {
		int node = cpu_to_node(cpu);
		/*
		 * Everything the set-up may need, taken before the lock. A CPU without its espfix
		 * stack must never return to a 16-bit stack segment, so a failure here is reported
		 * to the caller, which keeps the CPU from running user code.
		 */
		pmd_t *new_pmd = (pmd_t *)espfix_alloc_page(node, true);
		pte_t *new_pte = (pte_t *)espfix_alloc_page(node, true);
		void *new_stack = espfix_alloc_page(node, false);
		bool used_pmd = false, used_pte = false, used_stack = false;

		if (!new_pmd || !new_pte || !new_stack) {
			if (new_pmd)
				free_page((unsigned long)new_pmd);
			if (new_pte)
				free_page((unsigned long)new_pte);
			if (new_stack)
				free_page((unsigned long)new_stack);
			pr_err("espfix: no memory for the stack of CPU %d\n", cpu);
			return -ENOMEM;
		}

		{
			spin_guard guard(&espfix_init_lock);
			stack_page = espfix_pages[page];
			if (!stack_page) {
				pud_t *pud_p = &espfix_pud_page[pud_index(addr)];
				pud_t pud = *pud_p;
				if (!pud_present(pud)) {
					pud = __pud(__pa(new_pmd) | espfix_table_flags() | _PAGE_ENC);
					for (unsigned int n = 0; n < ESPFIX_PUD_CLONES; n++)
						set_pud(&pud_p[n], pud);
					used_pmd = true;
				}

				pmd_t *pmd_p = (pmd_t *)pud_page_vaddr(pud) + pmd_index(addr);
				pmd_t pmd = *pmd_p;
				if (!pmd_present(pmd)) {
					pmd = __pmd(__pa(new_pte) | espfix_table_flags() | _PAGE_ENC);
					for (unsigned int n = 0; n < ESPFIX_PMD_CLONES; n++)
						set_pmd(&pmd_p[n], pmd);
					used_pte = true;
				}

				pte_t *pte_p = (pte_t *)pmd_page_vaddr(pmd) + pte_index(addr);
				pte_t pte = __pte(__pa(new_stack) | espfix_page_flags() | _PAGE_ENC);
				for (unsigned int n = 0; n < ESPFIX_PTE_CLONES * 16; n += 16)
					set_pte(&pte_p[n], pte);

				stack_page = new_stack;
				used_stack = true;
				WRITE_ONCE(espfix_pages[page], stack_page);
			}
		}

		if (!used_pmd)
			free_page((unsigned long)new_pmd);
		if (!used_pte)
			free_page((unsigned long)new_pte);
		if (!used_stack)
			free_page((unsigned long)new_stack);
	}

	per_cpu(espfix_waddr, cpu) = (unsigned long)stack_page + (addr & ~PAGE_MASK);
	per_cpu(espfix_stack, cpu) = addr;
	return 0;
}
