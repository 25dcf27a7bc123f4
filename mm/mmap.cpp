/*
 * The areas of an address space: the sorted list and the address tree, lookup, linking,
 * splitting and merging; mapping regions, unmapping, brk, growing stacks and tearing the whole
 * space down.
 *
 * Every change to the area set happens with mmap_sem written; lookups need it read. Page
 * tables are changed under page_table_lock (memory.cpp).
 */
#include <quarn/ksm.h>
#include <quarn/userfaultfd_k.h>
#include <quarn/mempolicy.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/backing-dev.h>
#include <asm/pkeys.h>
#include <quarn/i_mmap.h>
#include <quarn/hugetlb.h>
#include <quarn/huge_mm.h>
#include <quarn/shmem_fs.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/rmap.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/capability.h>
#include <quarn/syscalls.h>
#include <quarn/pending_vm.h>
#include <quarn/kstrtox.h>
#include <quarn/params.h>
#include <quarn/mmu_notifier.h>
#include <quarn/oom.h>
#include <quarn/swap.h>
#include <asm/tlb.h>
#include <asm/tlbflush.h>
#include <asm/mmu_context.h>
#include "vm_internal.h"
#include <asm/mpx.h>
#include <asm/compat_task.h>

int sysctl_max_map_count = DEFAULT_MAX_MAP_COUNT;
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;
/* mmap_min_addr: the security code owns the setting (security/min_addr.cpp). */

static int __init cmdline_parse_stack_guard_gap(char *p)
{
	unsigned long val;
	if (kstrtoul(p, 10, &val))
		return 0;
	stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
__setup("stack_guard_gap=", cmdline_parse_stack_guard_gap);

/* --- lookup ------------------------------------------------------------------------------- */

void vmacache_invalidate(struct mm_struct *mm)
{
	mm->vmacache_seqnum++;
}

void vmacache_flush(struct task_struct *tsk)
{
	for (auto &vma : tsk->vmacache.vmas)
		vma = nullptr;
}

/* Four slots chosen by address bits 21 and 22: nearby lookups share a slot. */
static constexpr unsigned int VMACACHE_SIZE = 4;
static inline unsigned int vmacache_hash(unsigned long addr)
{
	return (addr >> PMD_SHIFT) & (VMACACHE_SIZE - 1);
}

/*
 * The cache serves only a user task looking in its own space. An area went away since the
 * task last looked (the space's count moved on): everything it cached is forgotten.
 */
static inline bool vmacache_valid(struct task_struct *curr, struct mm_struct *mm)
{
	if (curr->mm != mm || (curr->flags & PF_KTHREAD))
		return false;
	if (unlikely(mm->vmacache_seqnum != curr->vmacache.seqnum)) {
		curr->vmacache.seqnum = mm->vmacache_seqnum;
		vmacache_flush(curr);
	}
	return true;
}

void vmacache_update(unsigned long addr, struct vm_area_struct *newvma)
{
	struct task_struct *curr = current;
	if (curr->mm == newvma->vm_mm && !(curr->flags & PF_KTHREAD))
		curr->vmacache.vmas[vmacache_hash(addr)] = newvma;
}

/* Only the address's own slot is looked at: a lookup that misses costs one comparison. */
static inline struct vm_area_struct *vmacache_slot(struct task_struct *curr, unsigned long addr)
{
	struct vm_area_struct *vma = curr->vmacache.vmas[vmacache_hash(addr)];
	return (vma && vma->vm_start <= addr && vma->vm_end > addr) ? vma : nullptr;
}

struct vm_area_struct *vmacache_find(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	return vmacache_valid(curr, mm) ? vmacache_slot(curr, addr) : nullptr;
}

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	struct task_struct *curr = current;
	bool cached = vmacache_valid(curr, mm);
	if (cached) {
		struct vm_area_struct *hit = vmacache_slot(curr, addr);
		if (hit)
			return hit;
	}
	struct rb_node *rb_node = mm->mm_rb.rb_node;
	struct vm_area_struct *vma = nullptr;
	while (rb_node) {
		struct vm_area_struct *tmp = rb_entry(rb_node, struct vm_area_struct, vm_rb);
		if (tmp->vm_end > addr) {
			vma = tmp;
			if (tmp->vm_start <= addr)
				break;
			rb_node = rb_node->rb_left;
		} else {
			rb_node = rb_node->rb_right;
		}
	}
	if (cached && vma)
		curr->vmacache.vmas[vmacache_hash(addr)] = vma;
	return vma;
}

struct vm_area_struct *find_vma_prev(struct mm_struct *mm, unsigned long addr,
				     struct vm_area_struct **pprev)
{
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (vma) {
		*pprev = vma->vm_prev;
	} else {
		*pprev = nullptr;
		for (struct vm_area_struct *v = mm->mmap; v; v = v->vm_next)
			*pprev = v;
	}
	return vma;
}

/*
 * Where an area [addr, end) would go: its list predecessor and its tree slot. -ENOMEM when an
 * existing area overlaps it.
 */
int find_vma_links(struct mm_struct *mm, unsigned long addr, unsigned long end,
		   struct vm_area_struct **pprev, struct rb_node ***rb_link, struct rb_node **rb_parent)
{
	struct rb_node **__rb_link = &mm->mm_rb.rb_node, *__rb_parent = nullptr, *rb_prev = nullptr;
	while (*__rb_link) {
		__rb_parent = *__rb_link;
		struct vm_area_struct *vma_tmp = rb_entry(__rb_parent, struct vm_area_struct, vm_rb);
		if (vma_tmp->vm_end > addr) {
			if (vma_tmp->vm_start < end)
				return -ENOMEM;
			__rb_link = &__rb_parent->rb_left;
		} else {
			rb_prev = __rb_parent;
			__rb_link = &__rb_parent->rb_right;
		}
	}
	*pprev = rb_prev ? rb_entry(rb_prev, struct vm_area_struct, vm_rb) : nullptr;
	*rb_link = __rb_link;
	*rb_parent = __rb_parent;
	return 0;
}

/* --- linking ------------------------------------------------------------------------------- */

void vma_gap_update(struct vm_area_struct *vma)
{
	unsigned long gap = vm_start_gap(vma);
	if (vma->vm_prev) {
		unsigned long prev_end = vm_end_gap(vma->vm_prev);
		gap = gap > prev_end ? gap - prev_end : 0;
	}
	vma->rb_subtree_gap = gap;
}

void __vma_link_rb(struct mm_struct *mm, struct vm_area_struct *vma, struct rb_node **rb_link,
		   struct rb_node *rb_parent)
{
	rb_link_node(&vma->vm_rb, rb_parent, rb_link);
	rb_insert_color(&vma->vm_rb, &mm->mm_rb);
}

static void __vma_link_list(struct mm_struct *mm, struct vm_area_struct *vma,
			    struct vm_area_struct *prev)
{
	struct vm_area_struct *next;
	vma->vm_prev = prev;
	if (prev) {
		next = prev->vm_next;
		prev->vm_next = vma;
	} else {
		next = mm->mmap;
		mm->mmap = vma;
	}
	vma->vm_next = next;
	if (next) {
		next->vm_prev = vma;
		vma_gap_update(next);
	} else {
		mm->highest_vm_end = vm_end_gap(vma);
	}
	vma_gap_update(vma);
}

void vma_link(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
	      struct rb_node **rb_link, struct rb_node *rb_parent)
{
	__vma_link_list(mm, vma, prev);
	__vma_link_rb(mm, vma, rb_link, rb_parent);
	vma_link_file(vma);
	mm->map_count++;
}

int insert_vm_struct(struct mm_struct *mm, struct vm_area_struct *vma)
{
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	if (vma->vm_start >= vma->vm_end || (vma->vm_start | vma->vm_end) & ~PAGE_MASK)
		return -EINVAL;
	if (find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent))
		return -ENOMEM;
	if ((vma->vm_flags & VM_ACCOUNT) &&
	    security_vm_enough_memory_mm(mm, (long)vma_pages(vma)))
		return -ENOMEM;
	/* An anonymous area's offset is its address in pages, so that merging finds it. */
	if (vma_is_anonymous(vma)) {
		BUG_ON(vma->anon_vma);
		vma->vm_pgoff = vma->vm_start >> PAGE_SHIFT;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
	return 0;
}

int validate_mm(struct mm_struct *mm)
{
	int bug = 0, count = 0;
	unsigned long prev_end = 0, highest = 0;
	struct vm_area_struct *prev = nullptr;
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (vma->vm_start >= vma->vm_end || vma->vm_start < prev_end || vma->vm_prev != prev)
			bug++;
		if (find_vma(mm, vma->vm_start) != vma)
			bug++;
		prev_end = vma->vm_end;
		highest = vm_end_gap(vma);
		prev = vma;
		count++;
	}
	if (count != mm->map_count || highest != mm->highest_vm_end)
		bug++;
	return bug;
}

/* --- file references of an area -------------------------------------------------------------- */

void vma_do_get_file(struct vm_area_struct *vma)
{
	get_file(vma->vm_file);
	if (vma->vm_prfile)
		get_file(vma->vm_prfile);
}

void vma_do_fput(struct vm_area_struct *vma)
{
	fput(vma->vm_file);
	if (vma->vm_prfile)
		fput(vma->vm_prfile);
}

/* --- accounting ------------------------------------------------------------------------------ */

void vm_stat_account(struct mm_struct *mm, vm_flags_t flags, long npages)
{
	mm->total_vm += (unsigned long)npages;
	if ((flags & (VM_EXEC | VM_WRITE | VM_STACK)) == VM_EXEC)
		mm->exec_vm += (unsigned long)npages;
	else if (flags & VM_STACK)
		mm->stack_vm += (unsigned long)npages;
	else if ((flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE)
		mm->data_vm += (unsigned long)npages;
}

bool may_expand_vm(struct mm_struct *mm, vm_flags_t flags, unsigned long npages)
{
	if (mm->total_vm + npages > rlimit(RLIMIT_AS) >> PAGE_SHIFT)
		return false;
	if ((flags & (VM_WRITE | VM_SHARED | VM_STACK)) == VM_WRITE &&
	    mm->data_vm + npages > rlimit(RLIMIT_DATA) >> PAGE_SHIFT)
		return false;
	return true;
}

/* Private writable areas (and shared anonymous ones) are charged to the commit count. */
bool accountable_mapping(struct file *file, vm_flags_t vm_flags)
{
	(void)file;
	return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

static bool mlock_future_ok(struct mm_struct *mm, unsigned long flags, unsigned long len)
{
	if (!(flags & VM_LOCKED) || capable(CAP_IPC_LOCK))
		return true;
	unsigned long locked = (len >> PAGE_SHIFT) + mm->locked_vm;
	return locked <= rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT;
}

/* --- splitting and merging ------------------------------------------------------------------- */

int __split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (vma->vm_ops && vma->vm_ops->split) {
		int err = vma->vm_ops->split(vma, addr);
		if (err)
			return err;
	}
	if (addr <= vma->vm_start || addr >= vma->vm_end || (addr & ~PAGE_MASK))
		return -EINVAL;
	/* A huge entry across the cut becomes small ones first. */
	vma_adjust_trans_huge(vma, addr, addr);
	struct vm_area_struct *new_ = vm_area_dup(vma);
	if (!new_)
		return -ENOMEM;
	if (new_below) {
		new_->vm_end = addr;
	} else {
		new_->vm_start = addr;
		new_->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
	}
	if (anon_vma_clone(new_, vma)) {
		vm_area_free(new_);
		return -ENOMEM;
	}
	if (new_->vm_file)
		vma_do_get_file(new_);
	if (new_->vm_ops && new_->vm_ops->open)
		new_->vm_ops->open(new_);

	/* Shrink the original, then link the new piece on the other side. */
	struct vm_area_struct *prev;
	struct rb_node **rb_link, *rb_parent;
	vma_file_range_begin(vma);
	if (new_below) {
		vma->vm_pgoff += (addr - vma->vm_start) >> PAGE_SHIFT;
		vma->vm_start = addr;
		vma_gap_update(vma);
	} else {
		vma->vm_end = addr;
		if (vma->vm_next)
			vma_gap_update(vma->vm_next);
		else
			mm->highest_vm_end = vm_end_gap(vma);
	}
	vma_file_range_end(vma);
	/* The tree is keyed by start; a node whose start moved is re-inserted. */
	rb_erase(&vma->vm_rb, &mm->mm_rb);
	mm->map_count--;
	struct vm_area_struct *saved_prev = vma->vm_prev, *saved_next = vma->vm_next;
	(void)saved_prev;
	(void)saved_next;
	BUG_ON(find_vma_links(mm, vma->vm_start, vma->vm_end, &prev, &rb_link, &rb_parent));
	__vma_link_rb(mm, vma, rb_link, rb_parent);
	mm->map_count++;
	BUG_ON(find_vma_links(mm, new_->vm_start, new_->vm_end, &prev, &rb_link, &rb_parent));
	vma_link(mm, new_, prev, rb_link, rb_parent);
	vmacache_invalidate(mm);
	return 0;
}

int split_vma(struct mm_struct *mm, struct vm_area_struct *vma, unsigned long addr, int new_below)
{
	if (mm->map_count >= sysctl_max_map_count)
		return -ENOMEM;
	return __split_vma(mm, vma, addr, new_below);
}

static bool is_mergeable_vma(struct vm_area_struct *vma, struct file *file, unsigned long vm_flags)
{
	if ((vma->vm_flags ^ vm_flags) & ~VM_SOFTDIRTY)
		return false;
	if (vma->vm_file != file)
		return false;
	if (vma->vm_ops && vma->vm_ops != &dummy_vm_ops && vma->vm_ops->close)
		return false;
	return true;
}

/*
 * Extends prev over [addr, end) when it ends at addr and the new range is compatible with it
 * (same flags and file, contiguous offsets, no other anon_vma). Merging with the next area is
 * not attempted. Returns the grown area or null.
 */
struct vm_area_struct *vma_merge(struct mm_struct *mm, struct vm_area_struct *prev,
				 unsigned long addr, unsigned long end, unsigned long vm_flags,
				 struct anon_vma *anon_vma, struct file *file, unsigned long pgoff,
				 struct mempolicy *policy, struct vm_userfaultfd_ctx uffd_ctx)
{
	if (vm_flags & VM_SPECIAL)
		return nullptr;
	if (!prev || prev->vm_end != addr)
		return nullptr;
	if (!mpol_equal(prev->vm_policy, policy) || prev->vm_userfaultfd_ctx.ctx != uffd_ctx.ctx)
		return nullptr;
	struct vm_area_struct *next = prev->vm_next;
	if (next && next->vm_start < end)
		return nullptr;
	if (!is_mergeable_vma(prev, file, vm_flags))
		return nullptr;
	if (anon_vma && prev->anon_vma && anon_vma != prev->anon_vma)
		return nullptr;
	if (anon_vma && !prev->anon_vma)
		return nullptr;
	if (prev->vm_pgoff + vma_pages(prev) != pgoff)
		return nullptr;
	vma_file_range_begin(prev);
	prev->vm_end = end;
	vma_file_range_end(prev);
	if (next)
		vma_gap_update(next);
	else
		mm->highest_vm_end = vm_end_gap(prev);
	return prev;
}

int __vma_adjust(struct vm_area_struct *vma, unsigned long start, unsigned long end,
		 unsigned long pgoff, struct vm_area_struct *insert, struct vm_area_struct *expand)
{
	(void)expand;
	struct mm_struct *mm = vma->vm_mm;
	struct vm_area_struct *prev = vma->vm_prev, *next = vma->vm_next;
	if ((prev && start < prev->vm_end) || (next && end > next->vm_start) || start >= end)
		return -EINVAL;
	bool start_changed = start != vma->vm_start;
	vma_file_range_begin(vma);
	vma->vm_start = start;
	vma->vm_end = end;
	vma->vm_pgoff = pgoff;
	vma_file_range_end(vma);
	if (start_changed) {
		struct vm_area_struct *p;
		struct rb_node **rb_link, *rb_parent;
		rb_erase(&vma->vm_rb, &mm->mm_rb);
		BUG_ON(find_vma_links(mm, start, end, &p, &rb_link, &rb_parent));
		__vma_link_rb(mm, vma, rb_link, rb_parent);
	}
	vma_gap_update(vma);
	if (next)
		vma_gap_update(next);
	else
		mm->highest_vm_end = vm_end_gap(vma);
	if (insert) {
		struct vm_area_struct *p;
		struct rb_node **rb_link, *rb_parent;
		if (find_vma_links(mm, insert->vm_start, insert->vm_end, &p, &rb_link, &rb_parent))
			return -ENOMEM;
		vma_link(mm, insert, p, rb_link, rb_parent);
	}
	vmacache_invalidate(mm);
	return 0;
}

/* --- removing ------------------------------------------------------------------------------------ */

struct vm_area_struct *remove_vma(struct vm_area_struct *vma)
{
	struct vm_area_struct *next = vma->vm_next;
	might_sleep();
	unlink_file_vma(vma);
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
	if (vma->vm_file)
		vma_do_fput(vma);
	vm_area_free(vma);
	return next;
}

void unmap_region(struct mm_struct *mm, struct vm_area_struct *vma, struct vm_area_struct *prev,
		  unsigned long start, unsigned long end)
{
	struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, start, end);
	unmap_vmas(&tlb, vma, start, end);
	free_pgtables(&tlb, vma, prev ? prev->vm_end : 0, next ? next->vm_start : 0);
	tlb_finish_mmu(&tlb, start, end);
}

/* Takes [vma, end) out of the list and tree; the chain stays linked through vm_next. */
static void detach_vmas_to_be_unmapped(struct mm_struct *mm, struct vm_area_struct *vma,
				       struct vm_area_struct *prev, unsigned long end)
{
	struct vm_area_struct **insertion_point = prev ? &prev->vm_next : &mm->mmap;
	struct vm_area_struct *tail_vma = nullptr;
	vma->vm_prev = nullptr;
	do {
		rb_erase(&vma->vm_rb, &mm->mm_rb);
		mm->map_count--;
		tail_vma = vma;
		vma = vma->vm_next;
	} while (vma && vma->vm_start < end);
	*insertion_point = vma;
	if (vma) {
		vma->vm_prev = prev;
		vma_gap_update(vma);
	} else {
		mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
	}
	tail_vma->vm_next = nullptr;
	vmacache_invalidate(mm);
}

static void remove_vma_list(struct mm_struct *mm, struct vm_area_struct *vma)
{
	unsigned long nr_accounted = 0;
	if (mm->total_vm > mm->hiwater_vm)
		mm->hiwater_vm = mm->total_vm;
	do {
		long nrpages = (long)vma_pages(vma);
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += (unsigned long)nrpages;
		vm_stat_account(mm, vma->vm_flags, -nrpages);
		vma = remove_vma(vma);
	} while (vma);
	vm_unacct_memory((long)nr_accounted);
}

int __do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf,
		bool downgrade)
{
	if ((start & ~PAGE_MASK) || start > TASK_SIZE_MAX || len > TASK_SIZE_MAX - start)
		return -EINVAL;
	len = PAGE_ALIGN(len);
	if (len == 0)
		return -EINVAL;
	unsigned long end = start + len;

	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || vma->vm_start >= end)
		return 0;
	struct vm_area_struct *prev = vma->vm_prev;

	if (uf) {
		int error = userfaultfd_unmap_prep(vma, start, end, uf);
		if (error)
			return error;
	}

	if (start > vma->vm_start) {
		if (end < vma->vm_end && mm->map_count >= sysctl_max_map_count)
			return -ENOMEM;
		int error = __split_vma(mm, vma, start, 0);
		if (error)
			return error;
		prev = vma;
	}
	struct vm_area_struct *last = find_vma(mm, end);
	if (last && end > last->vm_start) {
		int error = __split_vma(mm, last, end, 1);
		if (error)
			return error;
	}
	vma = prev ? prev->vm_next : mm->mmap;

	if (mm->locked_vm) {
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < end; tmp = tmp->vm_next)
			if (tmp->vm_flags & VM_LOCKED)
				mm->locked_vm -= vma_pages(tmp);
	}

	/* Bounds tables covering the range go with it (tables are never covered themselves). */
	mpx_notify_unmap(mm, start, end);
	detach_vmas_to_be_unmapped(mm, vma, prev, end);
	if (downgrade) {
		struct vm_area_struct *next = prev ? prev->vm_next : mm->mmap;
		if (next && (next->vm_flags & VM_GROWSDOWN))
			downgrade = false;
		else
			downgrade_write(&mm->mmap_sem);
	}
	unmap_region(mm, vma, prev, start, end);
	remove_vma_list(mm, vma);
	return downgrade ? 1 : 0;
}

int do_munmap(struct mm_struct *mm, unsigned long start, size_t len, struct list_head *uf)
{
	return __do_munmap(mm, start, len, uf, false);
}

static int __vm_munmap(unsigned long start, size_t len, bool downgrade)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -EINVAL;
	LIST_HEAD(uf);
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = __do_munmap(mm, start, len, &uf, downgrade);
	if (ret == 1) {
		up_read(&mm->mmap_sem);
		ret = 0;
	} else {
		up_write(&mm->mmap_sem);
	}
	userfaultfd_unmap_complete(mm, &uf);
	return ret;
}

int vm_munmap(unsigned long start, size_t len)
{
	return __vm_munmap(start, len, false);
}

static long sys_munmap(unsigned long addr, size_t len)
{
	return __vm_munmap(addr, len, true);
}
SYSCALL_ENTRY64(__x64_sys_munmap, sys_munmap)
SYSCALL_ENTRY32(__ia32_sys_munmap, sys_munmap)

/* --- mapping regions -------------------------------------------------------------------------- */

/*
 * Whether the first write to each page of a shared writable area (the inline part of
 * vma_wants_writenotify has checked that it is one) must fault: the file wants
 * to hear of it (page_mkwrite), soft-dirty tracking is armed, or the file's dirty pages are
 * accounted for writeback (a write through a writable entry would go unseen).
 */
int __vma_wants_writenotify(struct vm_area_struct *vma, pgprot_t vm_page_prot)
{
	unsigned long vm_flags = vma->vm_flags;
	const struct vm_operations_struct *vm_ops = vma->vm_ops;
	if (vm_ops && (vm_ops->page_mkwrite || vm_ops->pfn_mkwrite))
		return 1;
	/* A driver changed the protection in a way a modify would not keep: leave it. */
	if (pgprot_val(vm_page_prot) != pgprot_val(vm_pgprot_modify(vm_page_prot, vm_flags)))
		return 0;
	if (!(vm_flags & VM_SOFTDIRTY))
		return 1;
	if (vm_flags & VM_PFNMAP)
		return 0;
	return vma->vm_file && vma->vm_file->f_mapping &&
	       mapping_cap_account_dirty(vma->vm_file->f_mapping);
}

void vma_set_page_prot(struct vm_area_struct *vma)
{
	unsigned long vm_flags = vma->vm_flags;
	pgprot_t vm_page_prot = vm_pgprot_modify(vma->vm_page_prot, vm_flags);
	/* Shared writable pages are then mapped read-only until their first write. */
	if (vma_wants_writenotify(vma, vm_page_prot)) {
		vm_flags &= ~VM_SHARED;
		vm_page_prot = vm_pgprot_modify(vm_page_prot, vm_flags);
	}
	/* Page-table code reads it without mmap_sem: one store. */
	WRITE_ONCE(vma->vm_page_prot.pgprot, pgprot_val(vm_page_prot));
}

unsigned long mmap_region(struct file *file, unsigned long addr, unsigned long len,
			  vm_flags_t vm_flags, unsigned long pgoff, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	unsigned long charged = 0;
	int error;

	if (!may_expand_vm(mm, vm_flags, len >> PAGE_SHIFT)) {
		/* What MAP_FIXED replaces does not count against the limit. */
		unsigned long nr_pages = 0;
		unsigned long end = addr + len;
		for (struct vm_area_struct *v = find_vma(mm, addr); v && v->vm_start < end; v = v->vm_next)
			nr_pages += (min(end, v->vm_end) - max(addr, v->vm_start)) >> PAGE_SHIFT;
		if (!may_expand_vm(mm, vm_flags, (len >> PAGE_SHIFT) - nr_pages))
			return (unsigned long)-ENOMEM;
	}

	/* Clear what lies in the way (MAP_FIXED). */
	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len, uf))
			return (unsigned long)-ENOMEM;
	}

	if (accountable_mapping(file, vm_flags)) {
		charged = len >> PAGE_SHIFT;
		if (security_vm_enough_memory_mm(mm, (long)charged))
			return (unsigned long)-ENOMEM;
		vm_flags |= VM_ACCOUNT;
	}

	vma = vma_merge(mm, prev, addr, addr + len, vm_flags, nullptr, file, pgoff, nullptr,
			vm_userfaultfd_ctx{ nullptr });
	if (vma)
		goto out;

	vma = vm_area_alloc(mm);
	if (!vma) {
		error = -ENOMEM;
		goto unacct_error;
	}
	vma->vm_start = addr;
	vma->vm_end = addr + len;
	vma->vm_flags = vm_flags;
	vma->vm_page_prot = vm_get_page_prot(vm_flags);
	vma->vm_pgoff = pgoff;

	if (file) {
		vma->vm_file = get_file(file);
		error = call_mmap(file, vma);
		if (error)
			goto unmap_and_free_vma;
		/* The driver may have moved the area; what lies there now is its business. */
		if (WARN_ON_ONCE(addr != vma->vm_start)) {
			error = -EINVAL;
			goto close_and_free_vma;
		}
		vm_flags = vma->vm_flags;
	} else if (vm_flags & VM_SHARED) {
		error = shmem_zero_setup(vma);
		if (error)
			goto free_vma;
	} else {
		vma->vm_ops = &dummy_vm_ops;
	}

	if (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		error = -ENOMEM;
		goto close_and_free_vma;
	}
	vma_link(mm, vma, prev, rb_link, rb_parent);
out:
	vm_stat_account(mm, vm_flags, (long)(len >> PAGE_SHIFT));
	if (vm_flags & VM_LOCKED) {
		if (vm_flags & VM_SPECIAL)
			vma->vm_flags &= VM_LOCKED_CLEAR_MASK;
		else
			mm->locked_vm += len >> PAGE_SHIFT;
	}
	vma->vm_flags |= VM_SOFTDIRTY;
	vma_set_page_prot(vma);
	return addr;

close_and_free_vma:
	if (vma->vm_ops && vma->vm_ops->close)
		vma->vm_ops->close(vma);
unmap_and_free_vma:
	if (file) {
		vma->vm_file = nullptr;
		fput(file);
	}
	/* The driver may have mapped pages already. */
	unmap_region(mm, vma, prev, vma->vm_start, vma->vm_end);
free_vma:
	vm_area_free(vma);
unacct_error:
	if (charged)
		vm_unacct_memory((long)charged);
	return (unsigned long)error;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
				unsigned long pgoff, unsigned long flags)
{
	unsigned long limit = task_size_of(current);
	if (len > limit)
		return (unsigned long)-ENOMEM;
	unsigned long (*get_area)(struct file *, unsigned long, unsigned long, unsigned long,
				  unsigned long) = current->mm->get_unmapped_area;
	if (file) {
		if (file->f_op->get_unmapped_area)
			get_area = file->f_op->get_unmapped_area;
	} else if (flags & MAP_SHARED) {
		/* Shared anonymous memory is shmem: placed where huge pages could back it. */
		pgoff = 0;
		get_area = shmem_get_unmapped_area;
	}
	if (!get_area)
		get_area = arch_get_unmapped_area;
	addr = mpx_unmapped_area_check(addr, len, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	addr = get_area(file, addr, len, pgoff, flags);
	if (IS_ERR_VALUE(addr))
		return addr;
	if (addr > limit - len)
		return (unsigned long)-ENOMEM;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	int error = security_mmap_addr(addr);
	return error ? (unsigned long)error : addr;
}

unsigned long do_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flags, vm_flags_t vm_flags, unsigned long pgoff,
		      unsigned long *populate, struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	*populate = 0;
	if (!len)
		return (unsigned long)-EINVAL;

	if (flags & MAP_FIXED_NOREPLACE)
		flags |= MAP_FIXED;
	if (!(flags & MAP_FIXED)) {
		addr &= PAGE_MASK;
		if (addr && addr < mmap_min_addr)
			addr = PAGE_ALIGN(mmap_min_addr);
	}
	/* Rounding a length near the top wraps to 0. */
	if (len > ~0UL - (PAGE_SIZE - 1))
		return (unsigned long)-ENOMEM;
	len = PAGE_ALIGN(len);
	if (!len)
		return (unsigned long)-ENOMEM;
	if (pgoff + (len >> PAGE_SHIFT) < pgoff)
		return (unsigned long)-EOVERFLOW;
	if (mm->map_count > sysctl_max_map_count)
		return (unsigned long)-ENOMEM;

	addr = get_unmapped_area(file, addr, len, pgoff, flags);
	if (addr & ~PAGE_MASK)
		return addr;

	if (flags & MAP_FIXED_NOREPLACE) {
		struct vm_area_struct *vma = find_vma(mm, addr);
		if (vma && vma->vm_start < addr + len)
			return (unsigned long)-EEXIST;
	}

	/* An execute-only mapping gets the key that denies data access, where keys exist. */
	int pkey = 0;
	if (prot == PROT_EXEC) {
		pkey = execute_only_pkey(mm);
		if (pkey < 0)
			pkey = 0;
	}
	vm_flags |= calc_vm_prot_bits(prot, (unsigned long)pkey) | calc_vm_flag_bits(flags) | mm->def_flags |
		    VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;

	if (flags & MAP_LOCKED)
		if (!capable(CAP_IPC_LOCK) && rlimit(RLIMIT_MEMLOCK) == 0)
			return (unsigned long)-EPERM;
	if (!mlock_future_ok(mm, vm_flags, len))
		return (unsigned long)-EAGAIN;

	if (file) {
		struct inode *inode = file_inode(file);
		unsigned long maxbytes = (S_ISREG(inode->i_mode) || S_ISBLK(inode->i_mode))
						 ? (unsigned long)LONG_MAX
						 : ~0UL;
		if (file->f_mode & FM_UNSIGNED_OFFSET)
			maxbytes = 0;
		if (maxbytes && (len > maxbytes || pgoff > (maxbytes - len) >> PAGE_SHIFT))
			return (unsigned long)-EOVERFLOW;

		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			flags &= MAP_LEGACY_MASK;
			[[fallthrough]];
		case MAP_SHARED_VALIDATE:
			if (flags & ~(MAP_LEGACY_MASK | file->f_op->mmap_supported_flags))
				return (unsigned long)-EOPNOTSUPP;
			if ((prot & PROT_WRITE) && !(file->f_mode & FM_WRITE))
				return (unsigned long)-EACCES;
			if (IS_APPEND(inode) && (file->f_mode & FM_WRITE))
				return (unsigned long)-EACCES;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			if (!(file->f_mode & FM_WRITE))
				vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
			[[fallthrough]];
		case MAP_PRIVATE:
			if (!(file->f_mode & FM_READ))
				return (unsigned long)-EACCES;
			if (path_noexec(&file->f_path)) {
				if (vm_flags & VM_EXEC)
					return (unsigned long)-EPERM;
				vm_flags &= ~VM_MAYEXEC;
			}
			if (!file->f_op->mmap)
				return (unsigned long)-ENODEV;
			if (vm_flags & VM_GROWSDOWN)
				return (unsigned long)-EINVAL;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	} else {
		switch (flags & MAP_TYPE) {
		case MAP_SHARED:
			if (vm_flags & VM_GROWSDOWN)
				return (unsigned long)-EINVAL;
			pgoff = 0;
			vm_flags |= VM_SHARED | VM_MAYSHARE;
			break;
		case MAP_PRIVATE:
			pgoff = addr >> PAGE_SHIFT;
			break;
		default:
			return (unsigned long)-EINVAL;
		}
	}

	if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
		vm_flags |= VM_NORESERVE;

	addr = mmap_region(file, addr, len, vm_flags, pgoff, uf);
	if (!IS_ERR_VALUE(addr) &&
	    ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
		*populate = len;
	return addr;
}

unsigned long ksys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			      unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	struct file *file = nullptr;
	if (!(flags & MAP_ANONYMOUS)) {
		file = fget((unsigned int)fd);
		if (!file)
			return (unsigned long)-EBADF;
		if (is_file_hugepages(file)) {
			len = ALIGN(len, huge_page_size(hstate_file(file)));
		} else if (flags & MAP_HUGETLB) {
			fput(file);
			return (unsigned long)-EINVAL;
		}
	} else if (flags & MAP_HUGETLB) {
		/* Anonymous huge pages: an unnamed file of the internal hugetlbfs of that size. */
		struct user_struct *user = nullptr;
		struct hstate *hs = hugepages_supported()
					    ? ((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK
						       ? size_to_hstate(1UL << ((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK))
						       : &default_hstate)
					    : nullptr;
		if (!hs)
			return (unsigned long)-EINVAL;
		if (len > ~0UL - (huge_page_size(hs) - 1))
			return (unsigned long)-ENOMEM;
		len = ALIGN(len, huge_page_size(hs));
		/* The reservation is made when the area is mapped, not for the file. */
		file = hugetlb_file_setup(HUGETLB_ANON_FILE, len, VM_NORESERVE, &user, HUGETLB_ANONHUGE_INODE,
					  (int)((flags >> MAP_HUGE_SHIFT) & MAP_HUGE_MASK));
		if (IS_ERR(file))
			return (unsigned long)PTR_ERR(file);
	}
	flags &= ~(MAP_EXECUTABLE | MAP_DENYWRITE);
	unsigned long retval = vm_mmap_pgoff(file, addr, len, prot, flags, pgoff);
	if (file)
		fput(file);
	return retval;
}

static long sys_mmap(unsigned long addr, unsigned long len, unsigned long prot,
		     unsigned long flags, unsigned long fd, unsigned long off)
{
	if (off & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, off >> PAGE_SHIFT);
}
SYSCALL_ENTRY64(__x64_sys_mmap, sys_mmap)

/* The 32-bit x86 mmap: its six arguments come in a record, the offset in bytes. */
struct mmap_arg_struct32 {
	u32 addr;
	u32 len;
	u32 prot;
	u32 flags;
	u32 fd;
	u32 offset;
};

static long compat_sys_x86_mmap(user_ptr<struct mmap_arg_struct32> arg)
{
	struct mmap_arg_struct32 a;
	if (copy_from_user(&a, arg, sizeof(a)))
		return -EFAULT;
	if (a.offset & ~PAGE_MASK)
		return -EINVAL;
	return (long)ksys_mmap_pgoff(a.addr, a.len, a.prot, a.flags, a.fd, a.offset >> PAGE_SHIFT);
}
SYSCALL_ENTRY32(__ia32_compat_sys_x86_mmap, compat_sys_x86_mmap)

/* The 32-bit mmap2: the offset counts pages, so a 32-bit program reaches past 4 GiB of file. */
static long sys_mmap_pgoff(unsigned long addr, unsigned long len, unsigned long prot,
			   unsigned long flags, unsigned long fd, unsigned long pgoff)
{
	return (long)ksys_mmap_pgoff(addr, len, prot, flags, fd, pgoff);
}
SYSCALL_ENTRY32(__ia32_sys_mmap_pgoff, sys_mmap_pgoff)

/* --- brk ------------------------------------------------------------------------------------------- */

static int do_brk_flags(unsigned long addr, unsigned long len, unsigned long flags,
			struct list_head *uf)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma, *prev;
	struct rb_node **rb_link, *rb_parent;
	pgoff_t pgoff = addr >> PAGE_SHIFT;

	if (flags & ~VM_EXEC)
		return -EINVAL;
	flags |= VM_READ | VM_WRITE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC | VM_ACCOUNT | mm->def_flags;

	unsigned long mapped_addr = get_unmapped_area(nullptr, addr, len, 0, MAP_FIXED);
	if (IS_ERR_VALUE(mapped_addr))
		return (int)mapped_addr;
	if (!mlock_future_ok(mm, mm->def_flags, len))
		return -EAGAIN;

	while (find_vma_links(mm, addr, addr + len, &prev, &rb_link, &rb_parent)) {
		if (do_munmap(mm, addr, len, uf))
			return -ENOMEM;
	}
	if (!may_expand_vm(mm, flags, len >> PAGE_SHIFT))
		return -ENOMEM;
	if (mm->map_count > sysctl_max_map_count)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)(len >> PAGE_SHIFT)))
		return -ENOMEM;

	vma = vma_merge(mm, prev, addr, addr + len, flags, nullptr, nullptr, pgoff, nullptr,
			vm_userfaultfd_ctx{ nullptr });
	if (!vma) {
		vma = vm_area_alloc(mm);
		if (!vma) {
			vm_unacct_memory((long)(len >> PAGE_SHIFT));
			return -ENOMEM;
		}
		vma->vm_ops = &dummy_vm_ops;
		vma->vm_start = addr;
		vma->vm_end = addr + len;
		vma->vm_pgoff = pgoff;
		vma->vm_flags = flags;
		vma->vm_page_prot = vm_get_page_prot(flags);
		vma_link(mm, vma, prev, rb_link, rb_parent);
	}
	mm->total_vm += len >> PAGE_SHIFT;
	mm->data_vm += len >> PAGE_SHIFT;
	if (flags & VM_LOCKED)
		mm->locked_vm += len >> PAGE_SHIFT;
	vma->vm_flags |= VM_SOFTDIRTY;
	return 0;
}

int vm_brk_flags(unsigned long addr, unsigned long request, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	if (request > ~0UL - (PAGE_SIZE - 1))
		return -ENOMEM;
	unsigned long len = PAGE_ALIGN(request);
	if (len < request)
		return -ENOMEM;
	if (!len)
		return 0;
	if (addr + len < addr)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	int ret = do_brk_flags(addr, len, flags, nullptr);
	bool populate = (mm->def_flags & VM_LOCKED) != 0;
	up_write(&mm->mmap_sem);
	if (populate && !ret)
		mm_populate(addr, len);
	return ret;
}

int vm_brk(unsigned long addr, unsigned long len)
{
	return vm_brk_flags(addr, len, 0);
}

static long sys_brk(unsigned long brk)
{
	struct mm_struct *mm = current->mm;
	if (!mm)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;
	unsigned long origbrk = mm->brk, retval = origbrk;
	bool downgraded = false, populate = false;
	unsigned long newbrk, oldbrk;

	if (brk < mm->start_brk)
		goto out;
	if (rlimit(RLIMIT_DATA) != RLIM_INFINITY &&
	    (brk - mm->start_brk) + (mm->end_data - mm->start_data) > rlimit(RLIMIT_DATA))
		goto out;
	/* A request near the top would round past it. */
	if (brk > TASK_SIZE_MAX)
		goto out;
	newbrk = PAGE_ALIGN(brk);
	oldbrk = PAGE_ALIGN(mm->brk);
	if (oldbrk == newbrk) {
		mm->brk = brk;
		retval = brk;
		goto out;
	}
	if (brk <= mm->brk) {
		mm->brk = brk;
		int ret = __do_munmap(mm, newbrk, oldbrk - newbrk, nullptr, true);
		if (ret < 0) {
			mm->brk = origbrk;
			goto out;
		}
		downgraded = ret == 1;
		retval = brk;
		goto out;
	}
	{
		struct vm_area_struct *next = find_vma(mm, oldbrk);
		if (next && newbrk + PAGE_SIZE > vm_start_gap(next))
			goto out;
	}
	if (do_brk_flags(oldbrk, newbrk - oldbrk, 0, nullptr) < 0)
		goto out;
	mm->brk = brk;
	retval = brk;
	populate = (mm->def_flags & VM_LOCKED) != 0;
out:
	if (downgraded)
		up_read(&mm->mmap_sem);
	else
		up_write(&mm->mmap_sem);
	if (populate && retval == brk)
		mm_populate(PAGE_ALIGN(origbrk), PAGE_ALIGN(brk) - PAGE_ALIGN(origbrk));
	return (long)retval;
}
SYSCALL_ENTRY64(__x64_sys_brk, sys_brk)
SYSCALL_ENTRY32(__ia32_sys_brk, sys_brk)

/* --- stacks ------------------------------------------------------------------------------------------- */

static int acct_stack_growth(struct vm_area_struct *vma, unsigned long size, unsigned long grow)
{
	struct mm_struct *mm = vma->vm_mm;
	if (!may_expand_vm(mm, vma->vm_flags, grow))
		return -ENOMEM;
	if (size > rlimit(RLIMIT_STACK))
		return -ENOMEM;
	if ((vma->vm_flags & VM_LOCKED) && !capable(CAP_IPC_LOCK) &&
	    mm->locked_vm + grow > rlimit(RLIMIT_MEMLOCK) >> PAGE_SHIFT)
		return -ENOMEM;
	if (security_vm_enough_memory_mm(mm, (long)grow))
		return -ENOMEM;
	return 0;
}

int expand_downwards(struct vm_area_struct *vma, unsigned long address)
{
	struct mm_struct *mm = vma->vm_mm;
	address &= PAGE_MASK;
	if (address < mmap_min_addr)
		return -EPERM;
	struct vm_area_struct *prev = vma->vm_prev;
	if (prev && !(prev->vm_flags & VM_GROWSDOWN) && vma_is_accessible(prev) &&
	    address - prev->vm_end < stack_guard_gap)
		return -ENOMEM;
	if (prev && address < prev->vm_end)
		return -ENOMEM;
	if (anon_vma_prepare(vma))
		return -ENOMEM;
	anon_vma_lock_write(vma->anon_vma);
	int error = 0;
	if (address < vma->vm_start) {
		unsigned long size = vma->vm_end - address;
		unsigned long grow = (vma->vm_start - address) >> PAGE_SHIFT;
		error = -ENOMEM;
		if (grow <= vma->vm_pgoff) {
			error = acct_stack_growth(vma, size, grow);
			if (!error) {
				vma_file_range_begin(vma);
				spin_lock(&mm->page_table_lock);
				if (vma->vm_flags & VM_LOCKED)
					mm->locked_vm += grow;
				vm_stat_account(mm, vma->vm_flags, (long)grow);
				vma->vm_start = address;
				vma->vm_pgoff -= grow;
				vma_gap_update(vma);
				spin_unlock(&mm->page_table_lock);
				vma_file_range_end(vma);
				/* The tree is keyed by start; the order of areas did not change. */
			}
		}
	}
	anon_vma_unlock_write(vma->anon_vma);
	return error;
}

int expand_stack(struct vm_area_struct *vma, unsigned long address)
{
	return expand_downwards(vma, address);
}

struct vm_area_struct *find_extend_vma(struct mm_struct *mm, unsigned long addr)
{
	addr &= PAGE_MASK;
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma)
		return nullptr;
	if (vma->vm_start <= addr)
		return vma;
	if (!(vma->vm_flags & VM_GROWSDOWN))
		return nullptr;
	unsigned long start = vma->vm_start;
	if (expand_stack(vma, addr))
		return nullptr;
	if (vma->vm_flags & VM_LOCKED)
		populate_vma_page_range(vma, addr, start, nullptr);
	return vma;
}

/* --- the whole space ------------------------------------------------------------------------------ */

void exit_mmap(struct mm_struct *mm)
{
	mmu_notifier_release(mm);
	ksm_exit(mm);
	if (unlikely(test_bit(MM_OOM_MARKED, &mm->flags))) {
		/*
		 * The OOM reaper may be walking this space under a read lock. Reap it here as
		 * the reaper would (both only clear entries under the table locks), shut the
		 * reaper out, and wait for one still inside: the page tables and areas freed
		 * below must not be walked by anyone.
		 */
		(void)__oom_reap_task_mm(mm);
		set_bit(MM_OOM_HIDDEN, &mm->flags);
		down_write(&mm->mmap_sem);
		up_write(&mm->mmap_sem);
	}
	arch_exit_mmap(mm);
	struct vm_area_struct *vma = mm->mmap;
	if (!vma)
		return;
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, 0, ~0UL);
	unmap_vmas(&tlb, vma, 0, ~0UL);
	free_pgtables(&tlb, vma, 0, 0);
	tlb_finish_mmu(&tlb, 0, ~0UL);

	unsigned long nr_accounted = 0;
	while (vma) {
		if (vma->vm_flags & VM_ACCOUNT)
			nr_accounted += vma_pages(vma);
		vma = remove_vma(vma);
		cond_resched();
	}
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->map_count = 0;
	vm_unacct_memory((long)nr_accounted);
}

/*
 * Fork: copies every area of oldmm (except do-not-copy ones) with its anon_vma links and its
 * page tables; CoW areas end up write-protected in both spaces. Caller holds nothing; the
 * parent's mmap_sem is taken written so that no fault runs during the copy.
 */
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm)
{
	if (down_write_killable(&oldmm->mmap_sem))
		return -EINTR;
	down_write(&mm->mmap_sem);

	mm->total_vm = oldmm->total_vm;
	mm->data_vm = oldmm->data_vm;
	mm->exec_vm = oldmm->exec_vm;
	mm->stack_vm = oldmm->stack_vm;

	struct rb_node **rb_link = &mm->mm_rb.rb_node, *rb_parent = nullptr;
	struct vm_area_struct **pprev = &mm->mmap, *prev = nullptr;
	LIST_HEAD(uf);
	int retval = arch_dup_mmap(oldmm, mm);
	if (retval)
		goto out;
	retval = ksm_fork(mm, oldmm);
	if (retval)
		goto out;

	for (struct vm_area_struct *mpnt = oldmm->mmap; mpnt; mpnt = mpnt->vm_next) {
		if (mpnt->vm_flags & VM_DONTCOPY) {
			vm_stat_account(mm, mpnt->vm_flags, -(long)vma_pages(mpnt));
			continue;
		}
		unsigned long charge = 0;
		if (mpnt->vm_flags & VM_ACCOUNT) {
			unsigned long len = vma_pages(mpnt);
			if (security_vm_enough_memory_mm(oldmm, (long)len)) {
				retval = -ENOMEM;
				goto out;
			}
			charge = len;
		}
		struct vm_area_struct *tmp = vm_area_dup(mpnt);
		if (!tmp) {
			vm_unacct_memory((long)charge);
			retval = -ENOMEM;
			goto out;
		}
		tmp->vm_mm = mm;
		if (dup_userfaultfd(tmp, &uf)) {
			vm_area_free(tmp);
			vm_unacct_memory((long)charge);
			retval = -ENOMEM;
			goto out;
		}
		tmp->vm_flags &= ~(VM_LOCKED | VM_LOCKONFAULT);
		if (tmp->vm_flags & VM_WIPEONFORK) {
			/* The child gets fresh anonymous memory here. */
			tmp->anon_vma = nullptr;
		} else if (anon_vma_fork(tmp, mpnt)) {
			vm_area_free(tmp);
			vm_unacct_memory((long)charge);
			retval = -ENOMEM;
			goto out;
		}
		if (tmp->vm_file) {
			vma_do_get_file(tmp);
			vma_link_file_after(tmp, mpnt);
		}

		*pprev = tmp;
		pprev = &tmp->vm_next;
		tmp->vm_prev = prev;
		prev = tmp;
		__vma_link_rb(mm, tmp, rb_link, rb_parent);
		rb_link = &tmp->vm_rb.rb_right;
		rb_parent = &tmp->vm_rb;
		mm->map_count++;
		vma_gap_update(tmp);

		if (!(tmp->vm_flags & VM_WIPEONFORK))
			retval = copy_page_range(mm, oldmm, mpnt);
		/* The reservations of a private huge-page mapping stay the parent's. */
		if (is_vm_hugetlb_page(tmp))
			reset_vma_resv_huge_pages(tmp);
		if (tmp->vm_ops && tmp->vm_ops->open)
			tmp->vm_ops->open(tmp);
		if (retval)
			goto out;
	}
	mm->highest_vm_end = prev ? vm_end_gap(prev) : 0;
out:
	/* The parent's writable entries became read-only: no CPU may keep writing through them. */
	flush_tlb_mm(oldmm);
	up_write(&mm->mmap_sem);
	up_write(&oldmm->mmap_sem);
	dup_userfaultfd_complete(&uf);
	return retval;
}

/* --- remap_file_pages: nonlinear remapping emulated by mapping the file pages again ---------- */

static long sys_remap_file_pages(unsigned long start, unsigned long size, unsigned long prot,
				 unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("mmap: %s (%d) uses deprecated remap_file_pages() syscall. See Documentation/vm/remap_file_pages.rst.\n",
			current->comm, task_pid_nr(current));
	}
	if (prot)
		return -EINVAL;
	start &= PAGE_MASK;
	size &= PAGE_MASK;
	if (start + size <= start)
		return -EINVAL;
	if (pgoff + (size >> PAGE_SHIFT) < pgoff)
		return -EINVAL;
	if (!mm)
		return -EINVAL;

	long ret = -EINVAL;
	unsigned long populate = 0;
	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	struct vm_area_struct *vma = find_vma(mm, start);
	if (!vma || !(vma->vm_flags & VM_SHARED) || start < vma->vm_start || !vma->vm_file)
		goto out;
	if (start + size > vma->vm_end) {
		/* The range must continue through areas of the same file, flags and no holes. */
		struct vm_area_struct *next;
		for (next = vma->vm_next; next; next = next->vm_next) {
			if (next->vm_start != next->vm_prev->vm_end)
				goto out;
			if (next->vm_file != vma->vm_file || next->vm_flags != vma->vm_flags)
				goto out;
			if (start + size <= next->vm_end)
				break;
		}
		if (!next)
			goto out;
	}

	prot |= (vma->vm_flags & VM_READ) ? PROT_READ : 0;
	prot |= (vma->vm_flags & VM_WRITE) ? PROT_WRITE : 0;
	prot |= (vma->vm_flags & VM_EXEC) ? PROT_EXEC : 0;
	flags &= MAP_NONBLOCK;
	flags |= MAP_SHARED | MAP_FIXED | MAP_POPULATE;
	if (vma->vm_flags & VM_LOCKED) {
		flags |= MAP_LOCKED;
		for (struct vm_area_struct *tmp = vma; tmp && tmp->vm_start < start + size;
		     tmp = tmp->vm_next) {
			unsigned long s = max(tmp->vm_start, start), e = min(tmp->vm_end, start + size);
			vma_adjust_trans_huge(tmp, start, start + size);
			mlock_vma_pages_range(tmp, s, e, false);
		}
	}

	{
		struct file *file = vma->vm_file, *prfile = vma->vm_prfile;
		vma_do_get_file(vma);
		ret = (long)do_mmap(file, start, size, prot, flags, 0, pgoff, &populate, nullptr);
		if (!IS_ERR_VALUE((unsigned long)ret) && file && prfile) {
			struct vm_area_struct *nvma = find_vma(mm, (unsigned long)ret);
			if (nvma && !nvma->vm_prfile) {
				nvma->vm_prfile = prfile;
				if (nvma != vma)
					get_file(prfile);
			}
		}
		/* The old area may be gone: the references are dropped one by one. */
		fput(file);
		if (prfile)
			fput(prfile);
	}
out:
	up_write(&mm->mmap_sem);
	if (populate)
		mm_populate((unsigned long)ret, populate);
	if (!ret || IS_ERR_VALUE((unsigned long)ret))
		return ret;
	return 0;
}
SYSCALL_ENTRY64(__x64_sys_remap_file_pages, sys_remap_file_pages)
SYSCALL_ENTRY32(__ia32_sys_remap_file_pages, sys_remap_file_pages)

/* --- every reverse-map lock of an address space at once -------------------------------------- */

/* Held from a successful mm_take_all_locks until mm_drop_all_locks: one address space at a time. */
static DEFINE_MUTEX(mm_all_locks_mutex);

static void vm_lock_anon_vma(struct anon_vma *anon_vma)
{
	struct anon_vma *root = anon_vma->root;
	if (!root->all_locks_taken) {
		down_write(&root->rwsem);
		root->all_locks_taken = true;
	}
}

static void vm_lock_mapping(struct address_space *mapping)
{
	/* A file mapped by several areas is locked once. */
	if (!test_and_set_bit(AS_MM_ALL_LOCKS, &mapping->flags))
		down_write(&mapping->i_mmap_rwsem);
}

/*
 * Takes, for writing, the i_mmap_rwsem of every file the address space maps and the lock of
 * every anon_vma root its areas use, so that no reverse-map walk can enter it. The caller holds
 * mmap_sem for writing and calls mm_drop_all_locks after a success. 0, or -EINTR when a signal
 * came first (nothing is then held).
 */
int mm_take_all_locks(struct mm_struct *mm)
{
	mutex_lock(&mm_all_locks_mutex);
	/* Huge-page files first: their code takes i_mmap_rwsem before the other locks. */
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping && is_vm_hugetlb_page(vma))
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		if (vma->vm_file && vma->vm_file->f_mapping && !is_vm_hugetlb_page(vma))
			vm_lock_mapping(vma->vm_file->f_mapping);
	}
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		if (signal_pending(current))
			goto out_unlock;
		struct anon_vma_chain *avc;
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma)
				vm_lock_anon_vma(avc->anon_vma);
	}
	return 0;

out_unlock:
	mm_drop_all_locks(mm);
	return -EINTR;
}

void mm_drop_all_locks(struct mm_struct *mm)
{
	BUG_ON(!mutex_is_locked(&mm_all_locks_mutex));
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next) {
		struct anon_vma_chain *avc;
		if (vma->anon_vma)
			list_for_each_entry(avc, &vma->anon_vma_chain, same_vma) {
				struct anon_vma *root = avc->anon_vma->root;
				if (root->all_locks_taken) {
					root->all_locks_taken = false;
					up_write(&root->rwsem);
				}
			}
		if (vma->vm_file && vma->vm_file->f_mapping) {
			struct address_space *mapping = vma->vm_file->f_mapping;
			if (test_bit(AS_MM_ALL_LOCKS, &mapping->flags)) {
				up_write(&mapping->i_mmap_rwsem);
				clear_bit(AS_MM_ALL_LOCKS, &mapping->flags);
			}
		}
	}
	mutex_unlock(&mm_all_locks_mutex);
}
