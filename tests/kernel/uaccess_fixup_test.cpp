/*
 * Fault entry and fix-ups: the exception-table handlers applied to crafted sites, prefetch
 * recognition, spurious kernel faults, the descriptor line of the fault report; and the memory
 * services around them: the table-freeing batch of the TLB gather, taking every reverse-map
 * lock of an address space, frame vectors, page dumps and the MPX bounds-table paths that work
 * without the processor feature.
 */
#include <quarn/ktest.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/mm_debug.h>
#include <quarn/mmu_context.h>
#include <quarn/rmap.h>
#include <quarn/i_mmap.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/shmem_fs.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/frame_vector.h>
#include <quarn/bootsteps.h>
#include <quarn/usercopy.h>
#include <quarn/vmalloc.h>
#include <quarn/kthread.h>
#include <quarn/sched/task.h>
#include <quarn/delay.h>
#include <asm/desc.h>
#include <asm/extable.h>
#include <asm/fault.h>
#include <asm/mmu_context.h>
#include <asm/mpx.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/sections.h>
#include <asm/tlb.h>
#include <asm/traps.h>
#include "ktest_uaccess.h"
#include "text_log.h"
#include "test_mm.h"

#define FX_FAIL(t, ...) ktest_fail(t, __FILE__, __LINE__, __VA_ARGS__)

/* A site whose one instruction is covered by an entry naming `handler`; its two addresses. */
#define FIXUP_SITE(handler, insn, fix)                                                 \
	__asm__ __volatile__("lea 1f(%%rip), %0\n\t"                                   \
			     "lea 2f(%%rip), %1\n\t"                                   \
			     "jmp 2f\n"                                                \
			     "1:	nop\n"                                             \
			     "2:\n" _ASM_EXTABLE_HANDLE(1b, 2b, handler)               \
			     : "=r"(insn), "=r"(fix))

static void fixup_handlers(struct ktest *t)
{
	unsigned long insn, fix;
	struct pt_regs regs;

	/* A failure reported through the thread: the error bit is set, execution resumes. */
	FIXUP_SITE(ex_handler_ext, insn, fix);
	memset(&regs, 0, sizeof(regs));
	regs.ip = insn;
	current->thread.uaccess_err = 0;
	KEXPECT_EQ(t, fixup_exception(&regs, X86_TRAP_PF, 0, 0), 1);
	KEXPECT_EQ(t, regs.ip, fix);
	KEXPECT_EQ(t, (int)current->thread.uaccess_err, 1);
	current->thread.uaccess_err = 0;
	KEXPECT_FALSE(t, ex_has_fault_handler(insn));

	/* Reference counts: the counter saturates; the flags of the operation say the report. */
	static const struct {
		unsigned long flags;
		const char *report;
	} rc[] = {
		{ 1UL << 11, "refcount_t overflow at" },
		{ 1UL << 6, "refcount_t hit zero at" },
		{ 0, "refcount_t unexpected saturation at" },
		{ 1UL << 7, nullptr },
	};
	ktest_expect_warnings(t, "lib/refcount_report.cpp", 3);
	FIXUP_SITE(ex_handler_refcount, insn, fix);
	for (auto &c : rc) {
		int counter = 7;
		int before = c.report ? text_log_count(c.report) : 0;
		memset(&regs, 0, sizeof(regs));
		regs.ip = insn;
		regs.cx = (unsigned long)&counter;
		regs.flags = c.flags;
		if (!fixup_exception(&regs, X86_TRAP_OF, 0, 0) || regs.ip != fix)
			FX_FAIL(t, "flags %#lx: not fixed up", c.flags);
		if (counter != (int)0xc0000000)
			FX_FAIL(t, "flags %#lx: counter %d", c.flags, counter);
		if (c.report && text_log_count(c.report) != before + 1)
			FX_FAIL(t, "flags %#lx: no \"%s\" report", c.flags, c.report);
	}

	/* A faulting FPU restore starts the registers over and warns once. */
	ktest_expect_warnings(t, "arch/x86/mm/extable.cpp", 1);
	FIXUP_SITE(ex_handler_fprestore, insn, fix);
	for (int i = 0; i < 2; i++) {
		memset(&regs, 0, sizeof(regs));
		regs.ip = insn;
		KEXPECT_EQ(t, fixup_exception(&regs, X86_TRAP_GP, 0, 0), 1);
		KEXPECT_EQ(t, regs.ip, fix);
	}
	KEXPECT_EQ(t, text_log_count("Bad FPU state detected at"), 1);
}

/* --- prefetch ------------------------------------------------------------------------------ */

static void fault_prefetch_recognised(struct ktest *t)
{
	static const struct {
		u8 code[16];
		unsigned long error_code;
		int prefetch;
	} cases[] = {
		{ { 0x0f, 0x18, 0x00 }, 0, 1 },			  /* prefetchnta (%rax) */
		{ { 0x0f, 0x0d, 0x08 }, 2, 1 },			  /* prefetchw (%rax) */
		{ { 0x3e, 0x0f, 0x18, 0x08 }, 0, 1 },		  /* with a segment override */
		{ { 0x66, 0xf3, 0x48, 0x0f, 0x18, 0x00 }, 0, 1 }, /* size, rep and REX prefixes */
		{ { 0x0f, 0x18, 0x00 }, 0x10, 0 },		  /* an instruction fetch never is */
		{ { 0x0f, 0x0b }, 0, 0 },			  /* ud2 */
		{ { 0x8b, 0x00 }, 0, 0 },			  /* mov (%rax), %eax */
		{ { 0x26, 0x0f, 0x1f, 0x00 }, 0, 0 },		  /* a prefixed nop */
		{ { 0x2f, 0x0f, 0x18 }, 0, 0 },			  /* not a segment override */
		{ { 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3, 0xf3,
		    0xf3, 0x0f },
		  0, 0 }, /* longer than any instruction */
	};
	for (unsigned i = 0; i < ARRAY_SIZE(cases); i++) {
		struct pt_regs regs;
		memset(&regs, 0, sizeof(regs));
		regs.cs = __KERNEL_CS;
		regs.ip = (unsigned long)cases[i].code;
		int r = is_prefetch(&regs, cases[i].error_code, 0x1000);
		if (r != cases[i].prefetch)
			FX_FAIL(t, "case %u: %d", i, r);
	}
	/* An unreadable instruction is not a prefetch. */
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.cs = __KERNEL_CS;
	regs.ip = ktest_fault_boundary();
	if (regs.ip)
		KEXPECT_EQ(t, is_prefetch(&regs, 0, 0x1000), 0);
}

/* --- spurious kernel faults ---------------------------------------------------------------- */

static void fault_spurious_kernel(struct ktest *t)
{
	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page != nullptr);
	char *rw = (char *)vmap(&page, 1, VMAREA_MAP, PAGE_KERNEL);
	char *ro = (char *)vmap(&page, 1, VMAREA_MAP, __pgprot(__PAGE_KERNEL_RO));
	KASSERT_TRUE(t, rw && ro);
	unsigned long text = (unsigned long)&fault_spurious_kernel;
	static const struct {
		unsigned long error_code;
		int rw, ro;
	} cases[] = {
		/* A write-protection fault is stale only where the entry allows writes. */
		{ 0x3, 1, 0 },
		/* Neither page is executable. */
		{ 0x11, 0, 0 },
		/* Only write and fetch protection faults are candidates. */
		{ 0x1, 0, 0 },
		{ 0x2, 0, 0 },
		{ 0x7, 0, 0 },
		{ 0x13, 0, 0 },
	};
	for (auto &c : cases) {
		int r1 = spurious_kernel_fault(c.error_code, (unsigned long)rw);
		int r2 = spurious_kernel_fault(c.error_code, (unsigned long)ro);
		if (r1 != c.rw || r2 != c.ro)
			FX_FAIL(t, "error code %#lx: writable %d, read-only %d", c.error_code, r1, r2);
	}
	/* Kernel text is executable. */
	KEXPECT_EQ(t, spurious_kernel_fault(0x11, text), 1);
	vunmap(ro);
	/* Nothing mapped there any more. */
	KEXPECT_EQ(t, spurious_kernel_fault(0x3, (unsigned long)ro), 0);
	vunmap(rw);
	__free_page(page);
}

/* --- the descriptor line of the fault report ----------------------------------------------- */

static void fault_show_ldttss(struct ktest *t)
{
	static u8 gdt[64];
	memset(gdt, 0, sizeof(gdt));
	/* Selector 0x10: base 0x1122334455667788, limit 0xabcde. */
	u8 *d = gdt + 0x10;
	d[0] = 0xde;
	d[1] = 0xbc;
	d[2] = 0x88;
	d[3] = 0x77;
	d[4] = 0x66;
	d[5] = 0x89;
	d[6] = 0x0a;
	d[7] = 0x55;
	d[8] = 0x44;
	d[9] = 0x33;
	d[10] = 0x22;
	d[11] = 0x11;
	struct desc_ptr good = { sizeof(gdt) - 1, (unsigned long)gdt };
	struct desc_ptr bad = { sizeof(gdt) - 1, ktest_fault_boundary() };
	static const struct {
		const struct desc_ptr *gdt;
		const char *name;
		u16 sel;
		const char *line;
	} cases[] = {
		{ &good, "UCA", 0, "UCA: NULL" },
		{ &good, "UCB", 0x10, "UCB: 0x10 -- base=0x1122334455667788 limit=0xabcde" },
		{ &good, "UCC", 0x13, "UCC: 0x13 -- base=0x1122334455667788 limit=0xabcde" },
		{ &good, "UCD", 0x30, "UCD: 0x30 -- out of bounds" },
		{ &bad, "UCE", 0x10, "UCE: 0x10 -- GDT entry is not readable" },
	};
	for (auto &c : cases) {
		int before = text_log_count(c.line);
		show_ldttss(c.gdt, c.name, c.sel);
		if (text_log_count(c.line) != before + 1)
			FX_FAIL(t, "no line \"%s\"", c.line);
	}
}

/* --- a fault on the guard page of the task stack ------------------------------------------- */

static int stack_guard_thread(void *arg)
{
	/* Just below the stack's lowest byte, with the stack itself still usable. */
	((volatile char *)current->stack)[-64] = 1;
	return 0;
}

static void fault_stack_guard_reported(struct ktest *t)
{
	ktest_expect_reports(t, "BUG", "BUG: stack guard page was hit", 1);
	int before = text_log_count("kernel stack overflow (page fault)");
	struct task_struct *p = kthread_create(stack_guard_thread, nullptr, "uc-guard");
	KASSERT_FALSE(t, IS_ERR(p));
	get_task_struct(p);
	wake_up_process(p);
	for (int i = 0; i < 500 && !READ_ONCE(p->exit_state); i++)
		msleep(10);
	KEXPECT_NE(t, READ_ONCE(p->exit_state), 0);
	KEXPECT_EQ(t, text_log_count("kernel stack overflow (page fault)"), before + 1);
	put_task_struct(p);
	/* The system goes on: this CPU still takes exceptions on its double-fault stack later. */
	KEXPECT_TRUE(t, current->pid == 1);
}

KTEST_SUITE(uaccess_fixup, KTEST_CASE(fixup_handlers), KTEST_CASE(fault_prefetch_recognised),
	    KTEST_CASE(fault_spurious_kernel), KTEST_CASE(fault_show_ldttss),
	    KTEST_CASE(fault_stack_guard_reported));

/* --- an address space of the test's own -------------------------------------------------- */

/* --- the table batch of the TLB gather ----------------------------------------------------- */

static void tlb_tables_freed_after_grace_period(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm != nullptr);
	/* More tables than one batch holds: the first batch is handed over when full. */
	const unsigned int n = MAX_TABLE_BATCH + 10;
	struct page **pages = (struct page **)kvmalloc(n * sizeof(*pages), GFP_KERNEL);
	KASSERT_TRUE(t, pages != nullptr);
	unsigned int got = 0;
	for (; got < n; got++) {
		pages[got] = alloc_page(GFP_KERNEL);
		if (!pages[got])
			break;
		get_page(pages[got]); /* ours, so the free shows as a dropped count */
	}
	KEXPECT_EQ(t, got, n);

	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, 0, TASK_SIZE_MAX);
	for (unsigned int i = 0; i < got; i++)
		tlb_remove_table(&tlb, pages[i]);
	KEXPECT_TRUE(t, tlb.batch != nullptr);
	tlb_finish_mmu(&tlb, 0, TASK_SIZE_MAX);
	KEXPECT_TRUE(t, tlb.batch == nullptr);
	rcu_barrier();
	unsigned int freed = 0;
	for (unsigned int i = 0; i < got; i++) {
		freed += page_ref_count(pages[i]) == 1;
		put_page(pages[i]);
	}
	KEXPECT_EQ(t, freed, got);
	kvfree(pages);
	mmput(mm);
}

/* --- every reverse-map lock of an address space -------------------------------------------- */

static struct vm_area_struct *add_area(struct mm_struct *mm, unsigned long start, struct file *file,
				       unsigned long flags)
{
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return nullptr;
	vma->vm_start = start;
	vma->vm_end = start + PAGE_SIZE;
	vma->vm_flags = flags;
	vma->vm_page_prot = vm_get_page_prot(flags);
	if (file)
		vma->vm_file = get_file(file);
	if (insert_vm_struct(mm, vma)) {
		if (file)
			fput(file);
		vm_area_free(vma);
		return nullptr;
	}
	return vma;
}

static bool mapping_free(struct address_space *mapping)
{
	if (!down_write_trylock(&mapping->i_mmap_rwsem))
		return false;
	up_write(&mapping->i_mmap_rwsem);
	return true;
}

static void mm_all_locks_taken_once(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm != nullptr);
	struct file *file = shmem_file_setup("uc_locks", 4 * PAGE_SIZE, 0);
	KASSERT_FALSE(t, IS_ERR(file));
	struct address_space *mapping = file->f_mapping;

	down_write(&mm->mmap_sem);
	/* Two areas of the same file and one anonymous area with its anon_vma. */
	struct vm_area_struct *a = add_area(mm, 0x10000000UL, file, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE);
	struct vm_area_struct *b = add_area(mm, 0x10100000UL, file, VM_READ | VM_SHARED | VM_MAYREAD | VM_MAYSHARE);
	struct vm_area_struct *c = add_area(mm, 0x10200000UL, nullptr, VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE);
	KEXPECT_TRUE(t, a && b && c);
	if (c)
		KEXPECT_EQ(t, anon_vma_prepare(c), 0);

	/* The shared file is locked once (a second lock would never return). */
	KEXPECT_EQ(t, mm_take_all_locks(mm), 0);
	KEXPECT_TRUE(t, test_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	KEXPECT_FALSE(t, mapping_free(mapping));
	if (c && c->anon_vma) {
		KEXPECT_TRUE(t, c->anon_vma->root->all_locks_taken);
		KEXPECT_FALSE(t, down_read_trylock(&c->anon_vma->root->rwsem));
	}
	mm_drop_all_locks(mm);
	KEXPECT_FALSE(t, test_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	KEXPECT_TRUE(t, mapping_free(mapping));
	if (c && c->anon_vma)
		KEXPECT_FALSE(t, c->anon_vma->root->all_locks_taken);

	/* A pending signal: -EINTR with nothing held. */
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_EQ(t, mm_take_all_locks(mm), -EINTR);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_TRUE(t, mapping_free(mapping));
	KEXPECT_FALSE(t, test_bit(AS_MM_ALL_LOCKS, &mapping->flags));
	/* The global mutex was released with the rest: taking them again works. */
	KEXPECT_EQ(t, mm_take_all_locks(mm), 0);
	mm_drop_all_locks(mm);
	up_write(&mm->mmap_sem);

	fput(file);
	mmput(mm);
}

/* --- frame vectors ------------------------------------------------------------------------- */

static void frame_vector_pins_user_pages(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm != nullptr);
	enter_mm(mm);
	unsigned long addr = vm_mmap(nullptr, 0, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE,
				     MAP_PRIVATE | MAP_ANONYMOUS, 0);
	KEXPECT_FALSE(t, IS_ERR_VALUE(addr));

	struct frame_vector *vec = frame_vector_create(8);
	KASSERT_TRUE(t, vec != nullptr);
	KEXPECT_EQ(t, get_vaddr_frames(addr, 0, FOLL_WRITE, vec), 0);
	/* Only the four pages of the area: it stops at its end. */
	KEXPECT_EQ(t, get_vaddr_frames(addr, 8, FOLL_WRITE, vec), 4);
	KEXPECT_EQ(t, frame_vector_count(vec), 4U);
	struct page **pages = frame_vector_pages(vec);
	KASSERT_FALSE(t, IS_ERR(pages));
	struct page *first = pages[0];
	int refs = page_ref_count(first);
	KEXPECT_GE(t, refs, 2);
	/* Frame numbers and back. */
	unsigned long *pfns = frame_vector_pfns(vec);
	KEXPECT_EQ(t, pfns[0], page_to_pfn(first));
	KEXPECT_EQ(t, frame_vector_pages(vec)[0], first);
	put_vaddr_frames(vec);
	KEXPECT_EQ(t, frame_vector_count(vec), 0U);
	KEXPECT_EQ(t, page_ref_count(first), refs - 1);

	/* Nothing mapped: -EFAULT. */
	KEXPECT_EQ(t, get_vaddr_frames(addr + 64 * PAGE_SIZE, 2, 0, vec), -EFAULT);
	frame_vector_destroy(vec);
	leave_mm_space(mm);
	mmput(mm);
}

/* --- page dumps ---------------------------------------------------------------------------- */

static void dump_page_reports(struct ktest *t)
{
	char names[128];
	format_flag_names(names, sizeof(names), 1UL << PG_locked | 1UL << PG_dirty | 1UL << 30,
			  pageflag_names);
	KEXPECT_STREQ(t, names, "locked|dirty|0x40000000");
	format_flag_names(names, sizeof(names), 0x3 | 0x100, vmaflag_names);
	KEXPECT_STREQ(t, names, "read|write|growsdown");

	struct page *page = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, page != nullptr);
	int before = text_log_count("page dumped because: uc ordinary page");
	dump_page(page, "uc ordinary page");
	KEXPECT_EQ(t, text_log_count("page dumped because: uc ordinary page"), before + 1);
	__free_page(page);

	/* A slab page has no map count. */
	void *obj = kmalloc(64, GFP_KERNEL);
	KASSERT_TRUE(t, obj != nullptr);
	before = text_log_count("mapcount:0 mapping:");
	int slab_lines = text_log_count("slab");
	dump_page(compound_head(virt_to_page(obj)), "uc slab page");
	KEXPECT_EQ(t, text_log_count("mapcount:0 mapping:"), before + 1);
	KEXPECT_GT(t, text_log_count("slab"), slab_lines);
	kfree(obj);

	/* A descriptor never initialised: only the poisoned line, the raw words and the reason. */
	static struct page poisoned;
	memset(&poisoned, 0xff, sizeof(poisoned));
	int raw = text_log_count("raw: ffffffffffffffff ffffffffffffffff");
	before = text_log_count("is uninitialized and poisoned");
	dump_page(&poisoned, "uc poisoned");
	KEXPECT_EQ(t, text_log_count("is uninitialized and poisoned"), before + 1);
	KEXPECT_EQ(t, text_log_count("raw: ffffffffffffffff ffffffffffffffff"), raw + 2);
}

/* --- MPX without the processor feature ----------------------------------------------------- */

static void mpx_unmanaged_paths(struct ktest *t)
{
	struct mm_struct *mm = new_mm();
	KASSERT_TRUE(t, mm != nullptr);
	enter_mm(mm);
	/* A new address space is not managed: every path declines. */
	KEXPECT_FALSE(t, kernel_managing_mpx_tables(mm));
	KEXPECT_EQ(t, mpx_handle_bd_fault(), -EINVAL);
	KEXPECT_EQ(t, mpx_unmapped_area_check(0x7ffffffff000UL, 0x2000, MAP_FIXED), 0x7ffffffff000UL);
	if (!boot_cpu_has(X86_FEATURE_MPX)) {
		KEXPECT_EQ(t, mpx_enable_management(), -ENXIO);
		KEXPECT_FALSE(t, kernel_managing_mpx_tables(mm));
		KEXPECT_EQ(t, mpx_disable_management(), -ENXIO);
	}

	/* The 47-bit window of a managed space. */
	mm->context.bd_addr = 0x40000000UL;
	KEXPECT_EQ(t, mpx_unmapped_area_check(0x7ffffffff000UL - 0x2000, 0x2000, MAP_FIXED),
		   0x7ffffffff000UL - 0x2000);
	KEXPECT_EQ(t, mpx_unmapped_area_check(0x7ffffffff000UL - 0x2000 + 1, 0x2000, MAP_FIXED),
		   (unsigned long)-ENOMEM);
	KEXPECT_EQ(t, mpx_unmapped_area_check(0x7ffffffff000UL - 0x1000, 0x2000, 0), 0UL);
	KEXPECT_EQ(t, mpx_unmapped_area_check(0, 0x800000000000UL, 0), (unsigned long)-ENOMEM);
	mm->context.bd_addr = MPX_INVALID_BOUNDS_DIR;

	/* Geometry of a 64-bit space. */
	KEXPECT_EQ(t, mpx_bd_size_bytes(mm), 1UL << 31);
	KEXPECT_EQ(t, mpx_bt_size_bytes(mm), 1UL << 22);
	KEXPECT_EQ(t, mpx_get_bt_entry_offset_bytes(mm, 0x1000), (0x1000UL >> 3) * 32);
	KEXPECT_EQ(t, mpx_get_bd_entry_offset(mm, 3UL << 20), 3UL * 8);

	/* Decoding: not a bounds instruction, an unreadable one, a bounds check without state. */
	static const u8 nop[16] = { 0x90 };
	static const u8 bndcl[16] = { 0xf3, 0x0f, 0x1a, 0x10 }; /* bndcl (%rax), %bnd2 */
	struct pt_regs regs;
	struct mpx_fault_info info;
	{
		ktest_kernel_ds ds;
		memset(&regs, 0, sizeof(regs));
		regs.ip = (unsigned long)nop;
		KEXPECT_EQ(t, mpx_fault_info(&info, &regs), -EINVAL);
		regs.ip = (unsigned long)bndcl;
		if (!boot_cpu_has(X86_FEATURE_MPX))
			KEXPECT_EQ(t, mpx_fault_info(&info, &regs), -EINVAL);
	}
	regs.ip = 0x1000;
	KEXPECT_EQ(t, mpx_fault_info(&info, &regs), -EFAULT);
	leave_mm_space(mm);
	mmput(mm);
}

KTEST_SUITE(uaccess_mm, KTEST_CASE(tlb_tables_freed_after_grace_period),
	    KTEST_CASE(mm_all_locks_taken_once), KTEST_CASE(frame_vector_pins_user_pages),
	    KTEST_CASE(dump_page_reports), KTEST_CASE(mpx_unmanaged_paths));
