/*
 * Address-space records: the caches of mm_struct and vm_area_struct, creating an empty space
 * (exec), duplicating one (fork), the two reference counts and their release, and the
 * executable file of a space.
 */
#include <asm/mpx.h>
#include <quarn/mempolicy.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/init.h>
#include <quarn/mm.h>
#include <quarn/huge_mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/rmap.h>
#include <quarn/mmu_notifier.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/aio.h>
#include <quarn/fs.h>
#include <quarn/workqueue.h>
#include <quarn/kstrtox.h>
#include <quarn/params.h>
#include <quarn/rcupdate.h>
#include <asm/mmu_context.h>
#include "vm_internal.h"

struct kmem_cache *mm_cachep;
struct kmem_cache *vm_area_cachep;

const struct vm_operations_struct dummy_vm_ops = {};

unsigned long default_dump_filter = 0xCC;

static int __init coredump_filter_setup(char *s)
{
	unsigned long v;
	if (!kstrtoul(s, 0, &v))
		default_dump_filter = (v << MMF_DUMP_FILTER_SHIFT) & 0x7FCUL;
	return 1;
}
__setup("coredump_filter=", coredump_filter_setup);

void __init vm_area_caches_init(void)
{
	/* The record ends in a CPU mask sized for every possible CPU. */
	/* Only the saved auxiliary vector is copied to and from user space. */
	mm_cachep = kmem_cache_create_usercopy("mm_struct", sizeof(struct mm_struct), 64,
					       SLAB_PANIC | SLAB_ACCOUNT,
					       offsetof(struct mm_struct, saved_auxv),
					       sizeof(((struct mm_struct *)nullptr)->saved_auxv), nullptr);
	vm_area_cachep = kmem_cache_create("vm_area_struct", sizeof(struct vm_area_struct), 0,
					   SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	struct page *zero = alloc_page(GFP_KERNEL | __GFP_ZERO);
	BUG_ON(!zero);
	SetPageReserved(zero);
	zero_pfn = page_to_pfn(zero);
}

/* --- areas ----------------------------------------------------------------------------- */

struct vm_area_struct *vm_area_alloc(struct mm_struct *mm)
{
	struct vm_area_struct *vma =
		(struct vm_area_struct *)kmem_cache_zalloc(vm_area_cachep, GFP_KERNEL);
	if (vma) {
		vma->vm_mm = mm;
		vma->vm_ops = &dummy_vm_ops;
		INIT_LIST_HEAD(&vma->anon_vma_chain);
		RB_CLEAR_NODE(&vma->shared.rb);
	}
	return vma;
}

struct vm_area_struct *vm_area_dup(struct vm_area_struct *orig)
{
	struct vm_area_struct *new_ =
		(struct vm_area_struct *)kmem_cache_alloc(vm_area_cachep, GFP_KERNEL);
	if (new_) {
		*new_ = *orig;
		mpol_get(new_->vm_policy); /* policies are immutable: the copy shares it */
		INIT_LIST_HEAD(&new_->anon_vma_chain);
		/* The copy is in no file's tree until it is linked. */
		RB_CLEAR_NODE(&new_->shared.rb);
		new_->vm_next = new_->vm_prev = nullptr;
	}
	return new_;
}

void vm_area_free(struct vm_area_struct *vma)
{
	mpol_put(vma->vm_policy);
	kmem_cache_free(vm_area_cachep, vma);
}

/* --- address spaces ---------------------------------------------------------------------- */

static void mmdrop_async_fn(struct work_struct *work);

static struct mm_struct *mm_init(struct mm_struct *mm, struct task_struct *p,
				 struct user_namespace *user_ns)
{
	mm->mmap = nullptr;
	mm->mm_rb = RB_ROOT;
	mm->vmacache_seqnum = 0;
	atomic_set(&mm->mm_users, 1);
	atomic_set(&mm->mm_count, 1);
	init_rwsem(&mm->mmap_sem);
	INIT_LIST_HEAD(&mm->mmlist);
	mm->core_state = nullptr;
	atomic_long_set(&mm->pgtables_bytes, 0);
	mm->map_count = 0;
	mm->locked_vm = 0;
	atomic64_set(&mm->pinned_vm, 0);
	for (int i = 0; i < NR_MM_COUNTERS; i++)
		atomic_long_set(&mm->rss_stat.count[i], 0);
	spin_lock_init(&mm->page_table_lock);
	spin_lock_init(&mm->arg_lock);
	spin_lock_init(&mm->ioctx_lock);
	cpumask_clear(mm_cpumask(mm));
	mm->ioctx_table = nullptr;
	mm->owner = p;
	mm->exe_file = nullptr;
	mmu_notifier_mm_init(mm);
	atomic_set(&mm->tlb_flush_pending, 0);
	atomic_long_set(&mm->hugetlb_usage, 0);
	mm->user_ns = user_ns;

	if (current->mm) {
		mm->flags = current->mm->flags & MMF_INIT_MASK;
		mm->def_flags = current->mm->def_flags & VM_NOHUGEPAGE;
	} else {
		mm->flags = default_dump_filter;
		mm->def_flags = 0;
	}

	mm->pgd = pgd_alloc(mm);
	if (!mm->pgd)
		goto fail_nopgd;
	if (init_new_context(p, mm))
		goto fail_nocontext;
	return mm;

fail_nocontext:
	pgd_free(mm, mm->pgd);
fail_nopgd:
	kmem_cache_free(mm_cachep, mm);
	return nullptr;
}

struct mm_struct *mm_alloc(void)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_zalloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	mpx_mm_init(mm);
	return mm_init(mm, current, nullptr);
}

static void check_mm(struct mm_struct *mm)
{
	for (int i = 0; i < NR_MM_COUNTERS; i++) {
		long x = atomic_long_read(&mm->rss_stat.count[i]);
		if (unlikely(x))
			pr_alert("BUG: Bad rss-counter state mm:%px type:%d val:%ld\n", mm, i, x);
	}
	if (mm_pgtables_bytes(mm))
		pr_alert("BUG: non-zero pgtables_bytes on freeing mm: %ld\n",
			 (long)mm_pgtables_bytes(mm));
}

void __mmdrop(struct mm_struct *mm)
{
	BUG_ON(mm == &init_mm);
	WARN_ON_ONCE(mm == current->mm);
	WARN_ON_ONCE(mm == current->active_mm);
	pgd_free(mm, mm->pgd);
	destroy_context(mm);
	mmu_notifier_mm_destroy(mm);
	check_mm(mm);
	kmem_cache_free(mm_cachep, mm);
}

static void mmdrop_async_fn(struct work_struct *work)
{
	struct mm_struct *mm = container_of(work, struct mm_struct, async_put_work);
	__mmdrop(mm);
}

void mmdrop_async(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count))) {
		INIT_WORK(&mm->async_put_work, mmdrop_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

static void __mmput(struct mm_struct *mm)
{
	exit_aio(mm);
	khugepaged_exit(mm);
	exit_mmap(mm);
	mm_put_huge_zero_page(mm);
	set_mm_exe_file(mm, nullptr);
	mmdrop(mm);
}

void mmput(struct mm_struct *mm)
{
	might_sleep();
	if (atomic_dec_and_test(&mm->mm_users))
		__mmput(mm);
}

static void mmput_async_fn(struct work_struct *work)
{
	struct mm_struct *mm = container_of(work, struct mm_struct, async_put_work);
	__mmput(mm);
}

void mmput_async(struct mm_struct *mm)
{
	if (atomic_dec_and_test(&mm->mm_users)) {
		INIT_WORK(&mm->async_put_work, mmput_async_fn);
		schedule_work(&mm->async_put_work);
	}
}

struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm)
{
	struct mm_struct *mm = (struct mm_struct *)kmem_cache_alloc(mm_cachep, GFP_KERNEL);
	if (!mm)
		return nullptr;
	memcpy(mm, oldmm, sizeof(*mm));
	if (!mm_init(mm, tsk, oldmm->user_ns))
		return nullptr;
	/* The layout, bounds and counters came with the copy; the areas come from dup_mmap. */
	mm->exe_file = get_mm_exe_file(oldmm);
	int err = dup_mmap(mm, oldmm);
	if (err) {
		/* Whatever was copied is torn down with the half-built space. */
		mm->binfmt = nullptr;
		mmput(mm);
		return nullptr;
	}
	mm->hiwater_rss = get_mm_rss(mm);
	mm->hiwater_vm = mm->total_vm;
	return mm;
}

struct mm_struct *copy_init_mm(void)
{
	return dup_mm(nullptr, &init_mm);
}

struct mm_struct *get_task_mm(struct task_struct *task)
{
	struct mm_struct *mm;
	task_lock(task);
	mm = task->mm;
	if (mm) {
		if (task->flags & PF_KTHREAD)
			mm = nullptr;
		else
			mmget(mm);
	}
	task_unlock(task);
	return mm;
}

/* --- the executable file ---------------------------------------------------------------------- */

void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file)
{
	if (new_exe_file)
		get_file(new_exe_file);
	struct file *old_exe_file = xchg(&mm->exe_file, new_exe_file);
	if (old_exe_file)
		fput(old_exe_file);
}

struct file *get_mm_exe_file(struct mm_struct *mm)
{
	rcu_read_lock();
	struct file *exe_file = READ_ONCE(mm->exe_file);
	if (exe_file) {
		long old = atomic_long_read(&exe_file->f_count);
		bool got = false;
		while (old != 0)
			if (atomic_long_try_cmpxchg(&exe_file->f_count, &old, old + 1)) {
				got = true;
				break;
			}
		if (!got)
			exe_file = nullptr;
	}
	rcu_read_unlock();
	return exe_file;
}

struct file *get_task_exe_file(struct task_struct *task)
{
	struct file *exe_file = nullptr;
	task_lock(task);
	struct mm_struct *mm = task->mm;
	if (mm && !(task->flags & PF_KTHREAD))
		exe_file = get_mm_exe_file(mm);
	task_unlock(task);
	return exe_file;
}
