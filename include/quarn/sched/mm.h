/* References to an address space: users of its mappings and holders of the record. */
#pragma once
#include <quarn/mm_types.h>
#include <quarn/atomic.h>

struct task_struct;
struct file;

/* A reference to the record only (lazy TLB users, holders that may outlive the mappings). */
static inline void mmgrab(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_count);
}
/* Frees the page directory and the record; the last mm_count reference is gone. */
void __mmdrop(struct mm_struct *mm);
static inline void mmdrop(struct mm_struct *mm)
{
	if (unlikely(atomic_dec_and_test(&mm->mm_count)))
		__mmdrop(mm);
}
/* mmdrop with the final free deferred to a work item (callers that may not sleep). */
void mmdrop_async(struct mm_struct *mm);

/* A user of the mappings: the caller already holds one (mm_users > 0). */
static inline void mmget(struct mm_struct *mm)
{
	atomic_inc(&mm->mm_users);
}
static inline bool mmget_not_zero(struct mm_struct *mm)
{
	int old = atomic_read(&mm->mm_users);
	while (old != 0)
		if (atomic_try_cmpxchg(&mm->mm_users, &old, old + 1))
			return true;
	return false;
}
/*
 * Drops a user; the last one tears the mappings down (may sleep). A task giving up its own
 * space (exit, exec) keeps running on it until its next switch: it takes mmgrab(mm), clears
 * tsk->mm under task_lock while leaving tsk->active_mm = mm, then calls mmput(mm); the
 * scheduler leaves the space at the next switch and drops that reference.
 */
void mmput(struct mm_struct *mm);
/* mmput with the tear-down on the system work queue. */
void mmput_async(struct mm_struct *mm);

/* A new empty address space owned by current, or null. */
struct mm_struct *mm_alloc(void);
/* Fork: a copy of oldmm for tsk (areas, page tables with CoW), or null. */
struct mm_struct *dup_mm(struct task_struct *tsk, struct mm_struct *oldmm);
/* Copies the areas and page tables of oldmm into the fresh mm; 0 or -ENOMEM. */
int dup_mmap(struct mm_struct *mm, struct mm_struct *oldmm);
/* Unmaps everything and frees the page tables and areas (last user). */
void exit_mmap(struct mm_struct *mm);
struct mm_struct *copy_init_mm(void);

/* The task's address space with a user reference, or null (none, or a kernel thread). */
struct mm_struct *get_task_mm(struct task_struct *task);
/*
 * The task's address space when the caller may reach it with the given ptrace mode: a user
 * reference, null when it has none, or ERR_PTR(-EACCES).
 */
struct mm_struct *mm_access(struct task_struct *task, unsigned int mode);
/* The executable file of an address space. */
void set_mm_exe_file(struct mm_struct *mm, struct file *new_exe_file);
struct file *get_mm_exe_file(struct mm_struct *mm);
struct file *get_task_exe_file(struct task_struct *task);

/* The core-dump filter a space created without a parent space gets ("coredump_filter="). */
extern unsigned long default_dump_filter;
