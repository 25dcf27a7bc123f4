/*
 * MPX bounds tables. A program checks pointers against bounds registers and against bounds
 * kept in a two-level structure in its own memory: a directory (named by BNDCFGU) whose
 * entries point to bounds tables. When the kernel manages the tables for an address space
 * (bd_addr valid), it allocates a table on an invalid-directory-entry fault and frees the
 * tables covering memory that is unmapped. Nothing enables management without an MPX
 * processor, so elsewhere every path here declines.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/uaccess.h>
#include <quarn/usercopy.h>
#include <asm/cpufeature.h>
#include <asm/fpu/types.h>
#include <asm/fpu/xstate.h>
#include <asm/insn.h>
#include <asm/insn-eval.h>
#include <asm/mpx.h>
#include <asm/futex.h>
#include <asm/ptrace.h>
#include <asm/asm.h>
#include <asm/smap.h>
#include <asm/uaccess.h>
#include <asm/traps.h>

/* The directory and the tables, for 64-bit and for 32-bit address spaces. */
static constexpr unsigned long MPX_BD_SIZE_BYTES_64 = 1UL << 31, MPX_BD_SIZE_BYTES_32 = 1UL << 22;
static constexpr unsigned long MPX_BD_ENTRY_BYTES_64 = 8, MPX_BD_ENTRY_BYTES_32 = 4;
static constexpr unsigned long MPX_BT_SIZE_BYTES_64 = 1UL << 22, MPX_BT_SIZE_BYTES_32 = 1UL << 14;
static constexpr unsigned long MPX_BT_ENTRY_BYTES_64 = 32, MPX_BT_ENTRY_BYTES_32 = 16;
static constexpr unsigned long MPX_BT_ENTRIES_64 = 1UL << 17, MPX_BT_ENTRIES_32 = 1UL << 10;
static constexpr unsigned long MPX_BD_ENTRIES_64 = 1UL << 28;
static constexpr unsigned long MPX_BD_ENTRY_VALID_FLAG = 0x1;
/* The 47-bit window that bounds tables can cover. */
static constexpr unsigned long MPX_WINDOW_END = 0x7ffffffff000UL;

static bool is_64bit_mm(struct mm_struct *mm)
{
	/* Only a 32-bit task's own space is 32-bit. */
	return !(mm == current->mm && test_tsk_thread_flag(current, TIF_IA32));
}

bool kernel_managing_mpx_tables(struct mm_struct *mm)
{
	return mm->context.bd_addr != MPX_INVALID_BOUNDS_DIR;
}

void mpx_mm_init(struct mm_struct *mm)
{
	mm->context.bd_addr = MPX_INVALID_BOUNDS_DIR;
}

unsigned long mpx_bd_size_bytes(struct mm_struct *mm)
{
	return is_64bit_mm(mm) ? MPX_BD_SIZE_BYTES_64 : MPX_BD_SIZE_BYTES_32;
}

unsigned long mpx_bt_size_bytes(struct mm_struct *mm)
{
	return is_64bit_mm(mm) ? MPX_BT_SIZE_BYTES_64 : MPX_BT_SIZE_BYTES_32;
}

static unsigned long bd_entry_virt_space(struct mm_struct *mm)
{
	if (!is_64bit_mm(mm))
		return (1UL << 32) / (1UL << 20);
	unsigned int bits = boot_cpu_data.x86_virt_bits ? boot_cpu_data.x86_virt_bits : 48;
	return (1UL << bits) / MPX_BD_ENTRIES_64;
}

unsigned long mpx_get_bd_entry_offset(struct mm_struct *mm, unsigned long addr)
{
	if (is_64bit_mm(mm)) {
		unsigned int bits = boot_cpu_data.x86_virt_bits ? boot_cpu_data.x86_virt_bits : 48;
		addr &= (1UL << bits) - 1;
		return addr / bd_entry_virt_space(mm) * MPX_BD_ENTRY_BYTES_64;
	}
	return addr / bd_entry_virt_space(mm) * MPX_BD_ENTRY_BYTES_32;
}

unsigned long mpx_get_bt_entry_offset_bytes(struct mm_struct *mm, unsigned long addr)
{
	if (is_64bit_mm(mm))
		return ((addr >> 3) & (MPX_BT_ENTRIES_64 - 1)) * MPX_BT_ENTRY_BYTES_64;
	return ((addr >> 2) & (MPX_BT_ENTRIES_32 - 1)) * MPX_BT_ENTRY_BYTES_32;
}

/* --- the bounds-violation fault ------------------------------------------------------------ */

int mpx_fault_info(struct mpx_fault_info *info, struct pt_regs *regs)
{
	u8 buf[15];
	unsigned long not_copied = copy_from_user(buf, user_ptr<const void>(regs->ip), sizeof(buf));
	int nr_copied = (int)(sizeof(buf) - not_copied);
	if (!nr_copied)
		return -EFAULT;

	struct insn insn;
	insn_init(&insn, buf, nr_copied, !test_tsk_thread_flag(current, TIF_IA32));
	insn_get_length(&insn);
	if (!insn.length || nr_copied < insn.length)
		return -EFAULT;

	insn_get_opcode(&insn);
	if (insn.opcode.bytes[0] != 0x0f ||
	    (insn.opcode.bytes[1] != 0x1a && insn.opcode.bytes[1] != 0x1b))
		return -EINVAL;
	insn_get_modrm(&insn);
	unsigned int bndregno = X86_MODRM_REG(insn.modrm.value);
	if (bndregno > 3)
		return -EINVAL;

	struct mpx_bndreg_state *state =
		(struct mpx_bndreg_state *)get_xsave_field_ptr(XFEATURE_BNDREGS);
	if (!state)
		return -EINVAL;
	struct mpx_bndreg *reg = &state->bndreg[bndregno];
	info->lower = reg->lower_bound;
	info->upper = ~reg->upper_bound;
	user_ptr<void> ref = insn_get_addr_ref(&insn, regs);
	info->addr = ref.addr();
	if (info->addr == ~0UL)
		return -EINVAL;
	return 0;
}

/* --- tables on demand ---------------------------------------------------------------------- */

/* Atomically installs new_val where *uaddr holds old_val; the value found goes to *cur. */
static int mpx_cmpxchg_bd_entry(struct mm_struct *mm, unsigned long *cur, unsigned long uaddr,
				unsigned long old_val, unsigned long new_val)
{
	unsigned long size = is_64bit_mm(mm) ? 8 : 4;
	if (uaddr & (size - 1) || uaddr + size > MPX_WINDOW_END || uaddr + size < uaddr)
		return -EFAULT;
	if (size == 4) {
		/* The 32-bit directory entry is a futex-sized word: the same exchange serves. */
		u32 prev = 0;
		int ret = futex_atomic_cmpxchg_inatomic(&prev, user_ptr<u32>(uaddr), (u32)old_val, (u32)new_val);
		*cur = prev;
		return ret;
	}
	int err = 0;
	unsigned long prev = old_val;
	stac();
	__asm__ __volatile__("1:	lock cmpxchgq %[nv], (%[p])\n"
			     "2:\n"
			     ".pushsection .fixup, \"ax\"\n"
			     "3:	movl $1, %[e]\n"
			     "	jmp 2b\n"
			     ".popsection\n" _ASM_EXTABLE_UA(1b, 3b)
			     : "+a"(prev), [e] "+r"(err)
			     : [nv] "r"(new_val), [p] "r"(uaddr)
			     : "memory");
	clac();
	*cur = prev;
	return err ? -EFAULT : 0;
}

static unsigned long mpx_mmap(unsigned long len)
{
	struct mm_struct *mm = current->mm;
	if (len != mpx_bt_size_bytes(mm))
		return (unsigned long)-EINVAL;
	unsigned long populate = 0;
	down_write(&mm->mmap_sem);
	unsigned long addr = do_mmap(nullptr, 0, len, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE,
				     VM_MPX, 0, &populate, nullptr);
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate(addr, populate);
	return addr;
}

static void mpx_unmap_new_table(struct mm_struct *mm, unsigned long bt_addr)
{
	down_write(&mm->mmap_sem);
	(void)do_munmap(mm, bt_addr, mpx_bt_size_bytes(mm), nullptr);
	up_write(&mm->mmap_sem);
}

static int allocate_bt(struct mm_struct *mm, unsigned long bd_entry)
{
	unsigned long bt_addr = mpx_mmap(mpx_bt_size_bytes(mm));
	if (IS_ERR_VALUE(bt_addr))
		return (int)(long)bt_addr;
	unsigned long actual = 0;
	int ret = mpx_cmpxchg_bd_entry(mm, &actual, bd_entry, 0, bt_addr | MPX_BD_ENTRY_VALID_FLAG);
	if (ret)
		goto out_unmap;
	if (actual & MPX_BD_ENTRY_VALID_FLAG) {
		/* Another thread installed a table first. */
		ret = 0;
		goto out_unmap;
	}
	if (actual) {
		/* The directory was scribbled over. */
		ret = -EINVAL;
		goto out_unmap;
	}
	return 0;
out_unmap:
	mpx_unmap_new_table(mm, bt_addr);
	return ret;
}

int mpx_handle_bd_fault(void)
{
	struct mm_struct *mm = current->mm;
	if (!mm || !kernel_managing_mpx_tables(mm))
		return -EINVAL;
	struct mpx_bndcsr *csr = (struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_BNDCSR);
	if (!csr)
		return -EINVAL;
	unsigned long bd_base = csr->bndcfgu & MPX_BNDCFG_ADDR_MASK;
	unsigned long bd_entry = csr->bndstatus & MPX_BNDSTA_ADDR_MASK;
	if (bd_entry < bd_base || bd_entry >= bd_base + mpx_bd_size_bytes(mm))
		return -EINVAL;
	return allocate_bt(mm, bd_entry);
}

/* --- freeing tables at munmap -------------------------------------------------------------- */

/*
 * Reads the directory entry at uaddr with page faults disabled; a fault is resolved by faulting
 * the page in (the caller holds mmap_sem) and the read retried.
 */
static int get_bd_entry(struct mm_struct *mm, unsigned long uaddr, unsigned long *val)
{
	unsigned long size = is_64bit_mm(mm) ? 8 : 4;
	if (uaddr + size > MPX_WINDOW_END || uaddr + size < uaddr)
		return -EFAULT;
	for (int tries = 0; tries < 2; tries++) {
		*val = 0;
		if (!__probe_user_read(val, user_ptr<const void>(uaddr), size))
			return 0;
		struct page *page;
		if (get_user_pages(uaddr & PAGE_MASK, 1, 0, &page, nullptr) != 1)
			return -EFAULT;
		put_page(page);
	}
	return -EFAULT;
}

static int clear_bd_entry(struct mm_struct *mm, unsigned long uaddr, unsigned long expected)
{
	for (int tries = 0; tries < 2; tries++) {
		unsigned long actual = 0;
		pagefault_disable();
		int ret = mpx_cmpxchg_bd_entry(mm, &actual, uaddr, expected, 0);
		pagefault_enable();
		if (!ret) {
			if (actual == expected)
				return 0;
			/* Another thread emptied it first, or it holds garbage. */
			return actual == 0 ? 1 : -EINVAL;
		}
		struct page *page;
		if (get_user_pages(uaddr & PAGE_MASK, 1, FOLL_WRITE, &page, nullptr) != 1)
			return -EFAULT;
		put_page(page);
	}
	return -EFAULT;
}

/* Discards the table entries covering [start, end) of the table at bt_addr. */
static int zap_bt_entries_mapping(struct mm_struct *mm, unsigned long bt_addr, unsigned long start,
				  unsigned long end)
{
	unsigned long s = bt_addr + mpx_get_bt_entry_offset_bytes(mm, start);
	unsigned long e = bt_addr + mpx_get_bt_entry_offset_bytes(mm, end - 1) +
			  (is_64bit_mm(mm) ? MPX_BT_ENTRY_BYTES_64 : MPX_BT_ENTRY_BYTES_32);
	struct vm_area_struct *vma = find_vma(mm, s);
	if (!vma || vma->vm_start > s)
		return -EINVAL;
	unsigned long addr = s;
	while (vma && vma->vm_start < e) {
		if (!(vma->vm_flags & VM_MPX))
			return -EINVAL;
		unsigned long len = min(vma->vm_end, e) - addr;
		zap_page_range(vma, addr, len);
		vma = vma->vm_next;
		if (vma)
			addr = vma->vm_start;
	}
	return 0;
}

static int unmap_entry(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long cover = bd_entry_virt_space(mm);
	unsigned long area = start & ~(cover - 1);
	struct vm_area_struct *prev, *next = find_vma_prev(mm, start, &prev);
	while (prev && (prev->vm_flags & VM_MPX))
		prev = prev->vm_prev;
	while (next && (next->vm_flags & VM_MPX))
		next = next->vm_next;
	bool whole = (!prev || prev->vm_end <= area) && (!next || next->vm_start >= area + cover);
	if (whole) {
		start = area;
		end = area + cover;
	}

	unsigned long bd_entry = mm->context.bd_addr + mpx_get_bd_entry_offset(mm, start);
	unsigned long val;
	int ret = get_bd_entry(mm, bd_entry, &val);
	if (ret)
		return ret;
	if (!(val & MPX_BD_ENTRY_VALID_FLAG))
		return val ? -EINVAL : 0;
	unsigned long bt_addr = val & ~7UL;
	if (!whole)
		return zap_bt_entries_mapping(mm, bt_addr, start, end);
	ret = clear_bd_entry(mm, bd_entry, val);
	if (ret)
		return ret < 0 ? ret : 0;
	return do_munmap(mm, bt_addr, mpx_bt_size_bytes(mm), nullptr);
}

static int mpx_unmap_tables(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	unsigned long cover = bd_entry_virt_space(mm);
	while (start < end) {
		unsigned long piece_end = min((start & ~(cover - 1)) + cover, end);
		int ret = unmap_entry(mm, start, piece_end);
		if (ret)
			return ret;
		if (piece_end <= start)
			break;
		start = piece_end;
	}
	return 0;
}

void mpx_notify_unmap(struct mm_struct *mm, unsigned long start, unsigned long end)
{
	if (!kernel_managing_mpx_tables(mm))
		return;
	/* No tables for tables. */
	for (struct vm_area_struct *vma = find_vma(mm, start); vma && vma->vm_start < end;
	     vma = vma->vm_next)
		if (vma->vm_flags & VM_MPX)
			return;
	if (mpx_unmap_tables(mm, start, end))
		force_sig(SIGSEGV);
}

unsigned long mpx_unmapped_area_check(unsigned long addr, unsigned long len, unsigned long flags)
{
	if (!current->mm || !kernel_managing_mpx_tables(current->mm))
		return addr;
	if (addr + len <= MPX_WINDOW_END)
		return addr;
	if (flags & MAP_FIXED)
		return (unsigned long)-ENOMEM;
	if (len > MPX_WINDOW_END)
		return (unsigned long)-ENOMEM;
	return 0;
}

/* --- the management switch ----------------------------------------------------------------- */

static unsigned long mpx_get_bounds_dir(void)
{
	if (!boot_cpu_has(X86_FEATURE_MPX))
		return MPX_INVALID_BOUNDS_DIR;
	struct mpx_bndcsr *csr = (struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_BNDCSR);
	if (!csr || !(csr->bndcfgu & MPX_BNDCFG_ENABLE_FLAG))
		return MPX_INVALID_BOUNDS_DIR;
	return csr->bndcfgu & MPX_BNDCFG_ADDR_MASK;
}

int mpx_enable_management(void)
{
	struct mm_struct *mm = current->mm;
	unsigned long bd_base = mpx_get_bounds_dir();
	int ret = 0;
	down_write(&mm->mmap_sem);
	if (find_vma(mm, MPX_WINDOW_END)) {
		static bool warned;
		if (!warned) {
			warned = true;
			pr_warn("%s (%d): MPX cannot handle addresses above 47-bits. Disabling.",
				current->comm, task_pid_nr(current));
		}
		ret = -ENXIO;
		goto out;
	}
	mm->context.bd_addr = bd_base;
	if (bd_base == MPX_INVALID_BOUNDS_DIR)
		ret = -ENXIO;
out:
	up_write(&mm->mmap_sem);
	return ret;
}

int mpx_disable_management(void)
{
	struct mm_struct *mm = current->mm;
	if (!boot_cpu_has(X86_FEATURE_MPX))
		return -ENXIO;
	down_write(&mm->mmap_sem);
	mm->context.bd_addr = MPX_INVALID_BOUNDS_DIR;
	up_write(&mm->mmap_sem);
	return 0;
}

/* --- the #BR trap of a user task ----------------------------------------------------------- */

bool mpx_handle_bounds_exception(struct pt_regs *regs, long error_code)
{
	if (!boot_cpu_has(X86_FEATURE_MPX) || !user_mode(regs))
		return false;
	struct mpx_bndcsr *csr = (struct mpx_bndcsr *)get_xsave_field_ptr(XFEATURE_BNDCSR);
	if (!csr)
		return false;
	switch (csr->bndstatus & MPX_BNDSTA_ERROR_CODE) {
	case 1: {
		/* A bounds violation: the signal carries the address and the bounds. */
		struct mpx_fault_info info;
		if (mpx_fault_info(&info, regs))
			return false;
		force_sig_bnderr((void *)info.addr, (void *)info.lower, (void *)info.upper);
		return true;
	}
	case 2:
		/* A missing bounds table: made, and the instruction retried. */
		return mpx_handle_bd_fault() == 0;
	case 3:
		die("bounds", regs, error_code);
		return true;
	default:
		return false;
	}
}
