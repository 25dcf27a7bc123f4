/*
 * Where mappings go in a user address space: the layout chosen at exec (top-down below the
 * stack, or bottom-up from a third of the space), the free-range searches, and the random
 * offsets of the stack and the mapping base.
 *
 * The searches walk the sorted area list; caller holds mmap_sem.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/random.h>
#include <quarn/pending_vm.h>
#include <asm/compat_task.h>

/* Address-space randomisation: 0 off, 1 stack/mmap/vdso, 2 also the heap. */
int randomize_va_space = 2;
/* Random bits of the mapping base of 64-bit and of 32-bit tasks. */
int mmap_rnd_bits = 28;
int mmap_rnd_compat_bits = 8;
int sysctl_legacy_va_layout;

static int __init cmdline_norandmaps(char *p)
{
	(void)p;
	randomize_va_space = 0;
	return 1;
}
__setup("norandmaps", cmdline_norandmaps);

static constexpr unsigned long TASK_SIZE_64 = 0x7ffffffff000UL;
static constexpr unsigned long SIZE_128M = 128UL << 20;

/* Whether the current task's layout is randomised (kernel threads execing the first program too). */
static bool task_randomizes(void)
{
	return randomize_va_space != 0;
}

static unsigned long random_offset(int bits)
{
	if (!task_randomizes())
		return 0;
	return (unsigned long)(get_random_u64() & ((1UL << bits) - 1)) << PAGE_SHIFT;
}

unsigned long arch_mmap_rnd(void)
{
	if (test_tsk_thread_flag(current, TIF_ADDR32))
		return random_offset(mmap_rnd_compat_bits);
	return random_offset(mmap_rnd_bits);
}

/* Random pages below the stack top: 22 bits of them for 64-bit tasks, 11 for 32-bit ones. */
static unsigned long stack_rnd_mask(void)
{
	return test_tsk_thread_flag(current, TIF_ADDR32) ? 0x7ffUL : 0x3fffffUL;
}

static unsigned long stack_maxrandom_size(unsigned long task_size)
{
	(void)task_size;
	return task_randomizes() ? stack_rnd_mask() << PAGE_SHIFT : 0;
}

static unsigned long mmap_base(unsigned long rnd, unsigned long task_size, unsigned long stack_limit)
{
	unsigned long gap = stack_limit;
	unsigned long pad = stack_maxrandom_size(task_size) + stack_guard_gap;
	if (gap + pad > gap)
		gap += pad;
	unsigned long gap_min = SIZE_128M, gap_max = (task_size / 6) * 5;
	if (gap < gap_min)
		gap = gap_min;
	else if (gap > gap_max)
		gap = gap_max;
	return PAGE_ALIGN(task_size - gap - rnd);
}

void arch_pick_mmap_layout(struct mm_struct *mm, struct rlimit *rlim_stack)
{
	/* The stack limit as exec sees it; the current task's soft limit when none is given. */
	unsigned long stack_limit = rlim_stack ? rlim_stack->rlim_cur : rlimit(RLIMIT_STACK);
	bool legacy = sysctl_legacy_va_layout != 0;
	mm->get_unmapped_area = legacy ? arch_get_unmapped_area : arch_get_unmapped_area_topdown;
	unsigned long rnd = arch_mmap_rnd();
	mm->mmap_legacy_base = PAGE_ALIGN(TASK_SIZE_64 / 3) + rnd;
	mm->mmap_base = legacy ? mm->mmap_legacy_base : mmap_base(rnd, TASK_SIZE_64, stack_limit);
	mm->mmap_compat_legacy_base = 0x55555000UL;
	mm->mmap_compat_base = mm->mmap_compat_legacy_base;
	mm->task_size = TASK_SIZE_64;

	/* A 32-bit program's mappings stay below its own limit, from a third of it or below its stack. */
	if (test_tsk_thread_flag(current, TIF_ADDR32)) {
		unsigned long size32 = task_size_32bit_of(current->personality);
		unsigned long rnd32 = random_offset(mmap_rnd_compat_bits);
		mm->mmap_compat_legacy_base = PAGE_ALIGN(size32 / 3) + rnd32;
		mm->mmap_compat_base = mmap_base(rnd32, size32, stack_limit);
		mm->mmap_legacy_base = mm->mmap_compat_legacy_base;
		mm->mmap_base = legacy ? mm->mmap_compat_legacy_base : mm->mmap_compat_base;
		mm->task_size = size32;
	}
}

unsigned long randomize_stack_top(unsigned long stack_top)
{
	unsigned long random_variable = 0;
	if (task_randomizes())
		random_variable = ((unsigned long)get_random_u64() & stack_rnd_mask()) << PAGE_SHIFT;
	return PAGE_ALIGN(stack_top) - random_variable;
}

unsigned long arch_randomize_brk(struct mm_struct *mm)
{
	if (randomize_va_space < 2)
		return mm->brk;
	/* A page-aligned start within 32 MiB above the end of the data. */
	unsigned long range = 0x02000000UL;
	unsigned long offset = ((unsigned long)get_random_u64() % (range >> PAGE_SHIFT)) << PAGE_SHIFT;
	return PAGE_ALIGN(mm->brk) + offset;
}

/* --- free-range searches ----------------------------------------------------------------- */

/* The aligned address in [gap_start, gap_end) for info, or 0 when it does not fit. */
static bool fits(const struct vm_unmapped_area_info *info, unsigned long gap_start,
		 unsigned long gap_end, unsigned long *out, bool topdown)
{
	if (gap_start < info->low_limit)
		gap_start = info->low_limit;
	if (gap_end > info->high_limit)
		gap_end = info->high_limit;
	if (gap_end <= gap_start || gap_end - gap_start < info->length)
		return false;
	unsigned long addr;
	if (!topdown) {
		addr = gap_start + ((info->align_offset - gap_start) & info->align_mask);
		if (addr < gap_start || addr > gap_end || gap_end - addr < info->length)
			return false;
	} else {
		addr = gap_end - info->length;
		addr -= (addr - info->align_offset) & info->align_mask;
		if (addr < gap_start || addr > gap_end)
			return false;
	}
	*out = addr;
	return true;
}

unsigned long unmapped_area(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	if (info->length + info->align_mask < info->length || info->high_limit < info->length)
		return (unsigned long)-ENOMEM;
	unsigned long gap_start = 0, addr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		unsigned long gap_end = vm_start_gap(vma);
		if (gap_start >= info->high_limit)
			return (unsigned long)-ENOMEM;
		if (gap_end > gap_start && fits(info, gap_start, gap_end, &addr, false))
			return addr;
		gap_start = max(gap_start, vm_end_gap(vma));
	}
	if (fits(info, gap_start, ~0UL, &addr, false))
		return addr;
	return (unsigned long)-ENOMEM;
}

unsigned long unmapped_area_topdown(struct vm_unmapped_area_info *info)
{
	struct mm_struct *mm = current->mm;
	if (info->length + info->align_mask < info->length || info->high_limit < info->length)
		return (unsigned long)-ENOMEM;
	unsigned long addr;
	/* Walk the gaps from the top: above the last area, then below each area. */
	struct vm_area_struct *last = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		last = vma;
	unsigned long gap_end = ~0UL;
	for (struct vm_area_struct *vma = last;; vma = vma->vm_prev) {
		unsigned long gap_start = vma ? vm_end_gap(vma) : 0;
		if (gap_end < info->low_limit)
			return (unsigned long)-ENOMEM;
		if (gap_end > gap_start && fits(info, gap_start, gap_end, &addr, true))
			return addr;
		if (!vma)
			break;
		gap_end = vm_start_gap(vma);
	}
	return (unsigned long)-ENOMEM;
}

/* A hint is used when [addr, addr+len) lies below the end and clear of the area above it. */
static bool hint_free(struct mm_struct *mm, unsigned long addr, unsigned long len, unsigned long end)
{
	if (end - len < addr)
		return false;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma && addr + len > vm_start_gap(vma))
		return false;
	/* The area below must not reach into the hint either (its end is exclusive). */
	struct vm_area_struct *prev = vma ? vma->vm_prev : nullptr;
	if (!vma) {
		for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
			prev = v;
	}
	return !prev || vm_end_gap(prev) <= addr;
}

unsigned long arch_get_unmapped_area(struct file *filp, unsigned long addr, unsigned long len,
				     unsigned long pgoff, unsigned long flags)
{
	(void)filp;
	struct mm_struct *mm = current->mm;
	if (flags & MAP_FIXED)
		return addr;
	unsigned long begin, end = task_size_of(current);
	if (flags & MAP_32BIT) {
		begin = 0x40000000UL;
		end = 0x80000000UL;
		if (task_randomizes())
			begin += (get_random_u64() % (0x2000000UL >> PAGE_SHIFT)) << PAGE_SHIFT;
	} else {
		begin = mm->mmap_legacy_base;
	}
	if (len > end)
		return (unsigned long)-ENOMEM;
	if (addr) {
		addr = PAGE_ALIGN(addr);
		if (addr && hint_free(mm, addr, len, end))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.flags = 0;
	info.length = len;
	info.low_limit = begin;
	info.high_limit = end;
	info.align_mask = 0;
	info.align_offset = pgoff << PAGE_SHIFT;
	return vm_unmapped_area(&info);
}

unsigned long arch_get_unmapped_area_topdown(struct file *filp, unsigned long addr0,
					     unsigned long len, unsigned long pgoff,
					     unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long addr = addr0;
	unsigned long limit = task_size_of(current);
	if (len > limit)
		return (unsigned long)-ENOMEM;
	if (flags & MAP_FIXED)
		return addr;
	if (flags & MAP_32BIT)
		return arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
	if (addr) {
		addr &= PAGE_MASK;
		if (addr <= limit - len && hint_free(mm, addr, len, limit))
			return addr;
	}
	struct vm_unmapped_area_info info = {};
	info.flags = VM_UNMAPPED_AREA_TOPDOWN;
	info.length = len;
	info.low_limit = PAGE_SIZE;
	info.high_limit = mm->mmap_base;
	info.align_mask = 0;
	info.align_offset = pgoff << PAGE_SHIFT;
	addr = vm_unmapped_area(&info);
	if (!(addr & ~PAGE_MASK))
		return addr;
	return arch_get_unmapped_area(filp, addr0, len, pgoff, flags);
}
