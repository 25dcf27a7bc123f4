/*
 * Program execution: the binary-format registry, the exec request from the system call to the
 * format search, the string copying into the new stack, and the point of no return with the
 * new image's set-up that every loader calls.
 *
 * Lock order on the exec road: the thread group's cred_guard_mutex, then its exec_update_lock
 * (write, taken at the point of no return), then the old mm's mmap_sem and the task lock.
 * binfmt_lock guards `formats`; it is never held across a format's load_binary, which sleeps.
 */
#include <quarn/sched/numa_balancing.h>
#include <quarn/kernel.h>
#include <quarn/ptrace.h>
#include <quarn/rseq.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/string.h>
#include <quarn/slab.h>
#include <quarn/binfmts.h>
#include <quarn/elf.h>
#include <quarn/list.h>
#include <quarn/rwlock.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/cred.h>
#include <quarn/security.h>
#include <quarn/resource.h>
#include <quarn/mutex.h>
#include <quarn/rwsem.h>
#include <quarn/uaccess.h>
#include <asm/uaccess.h>
#include <quarn/init.h>
#include <quarn/sched/user.h>
#include <quarn/user_namespace.h>
#include <quarn/capability.h>
#include <quarn/posix-timers.h>
#include <quarn/pagevec.h>
#include <quarn/stat.h>
#include <quarn/atomic.h>
#include <quarn/syscalls.h>
#include <quarn/vmalloc.h>
#include <asm/mmu_context.h>
#include <asm/tlb.h>
#include <asm/stacktrace.h>
#include <asm/compat_task.h>
#include <quarn/fsnotify.h>
#include "internal.h"

static bool is_group_leader(struct task_struct *p) { return p->group_leader == p; }

static void exec_add_mm_counter(struct mm_struct *mm, int member, long value)
{
	atomic_long_add(value, &mm->rss_stat.count[member]);
}

/* The last component of a path: what follows the last '/'. */
static const char *exec_basename(const char *path)
{
	const char *tail = strrchr(path, '/');
	return tail ? tail + 1 : path;
}

static LIST_HEAD(formats);
static DEFINE_RWLOCK(binfmt_lock);

int suid_dumpable;

void __register_binfmt(struct quarn_binfmt *fmt, int insert)
{
	if (WARN_ON(!fmt->load_binary))
		return;
	write_lock(&binfmt_lock);
	if (insert)
		list_add(&fmt->lh, &formats);
	else
		list_add_tail(&fmt->lh, &formats);
	write_unlock(&binfmt_lock);
}

void unregister_binfmt(struct quarn_binfmt *fmt)
{
	write_lock(&binfmt_lock);
	list_del(&fmt->lh);
	write_unlock(&binfmt_lock);
}

/*
 * Every format is built in: there is no module to pin while a format's code runs. These keep
 * the places where a loadable format would be pinned.
 */
static bool binfmt_get(struct quarn_binfmt *fmt) { return !fmt->module; }
static void binfmt_put(struct quarn_binfmt *fmt) {}

void set_binfmt(struct quarn_binfmt *fmt)
{
	struct mm_struct *mm = current->mm;
	if (mm->binfmt)
		binfmt_put(mm->binfmt);
	mm->binfmt = fmt;
	if (fmt)
		(void)binfmt_get(fmt);
}

unsigned long bprm_arg_limit(unsigned long stack_limit)
{
	unsigned long limit = stack_limit / 4;
	if (limit > ARG_LIMIT_MAX)
		limit = ARG_LIMIT_MAX;
	if (limit < ARG_LIMIT_MIN)
		limit = ARG_LIMIT_MIN;
	return limit;
}

/* --- argument vectors --------------------------------------------------------------------- */

/*
 * A vector of string pointers from user space, or (for the kernel's own execs) from kernel
 * memory; read one pointer at a time.
 */
struct user_arg_ptr {
	bool is_kernel;
	bool is_compat; /* a 32-bit program's vector: 4-byte pointers */
	const char *const *kernel;
	user_ptr<const user_ptr<const char>> user;
	user_ptr<const u32> compat;
};

static struct user_arg_ptr kernel_args(const char *const *v)
{
	struct user_arg_ptr a = {};
	a.is_kernel = true;
	a.kernel = v;
	return a;
}

static struct user_arg_ptr user_args(user_ptr<const user_ptr<const char>> v)
{
	struct user_arg_ptr a = {};
	a.user = v;
	return a;
}

static struct user_arg_ptr compat_user_args(user_ptr<const u32> v)
{
	struct user_arg_ptr a = {};
	a.is_compat = true;
	a.compat = v;
	return a;
}

static bool arg_vector_null(struct user_arg_ptr a)
{
	if (a.is_compat)
		return !a.compat;
	return a.is_kernel ? !a.kernel : !a.user;
}

/* 0 and the string's address in *out, -EFAULT, or 1 at the terminating null. */
static int get_arg_ptr(struct user_arg_ptr a, int nr, unsigned long *out)
{
	if (a.is_kernel) {
		const char *s = a.kernel[nr];
		*out = (unsigned long)s;
		return s ? 0 : 1;
	}
	if (a.is_compat) {
		u32 p;
		if (get_user(p, a.compat + nr))
			return -EFAULT;
		*out = p;
		return p ? 0 : 1;
	}
	user_ptr<const char> s;
	if (get_user(s, a.user + nr))
		return -EFAULT;
	*out = s.addr();
	return s ? 0 : 1;
}

/* Length with the NUL, bounded by max + 1; 0 on a fault. */
static long arg_strnlen(struct user_arg_ptr a, unsigned long str, long max)
{
	if (a.is_kernel) {
		long n = (long)strnlen((const char *)str, max + 1);
		return n > max ? max + 1 : n + 1;
	}
	return strnlen_user(user_ptr<const char>(str), max + 1);
}

static int copy_arg_chunk(struct user_arg_ptr a, void *dst, unsigned long src, unsigned long len)
{
	if (a.is_kernel) {
		memcpy(dst, (const void *)src, len);
		return 0;
	}
	return copy_from_user(dst, user_ptr<const char>(src), len) ? -EFAULT : 0;
}

static int count(struct user_arg_ptr argv, int max)
{
	int i = 0;
	if (arg_vector_null(argv))
		return 0;
	for (;;) {
		unsigned long p;
		int ret = get_arg_ptr(argv, i, &p);
		if (ret < 0)
			return ret;
		if (ret)
			break;
		if (i >= max)
			return -E2BIG;
		++i;
		if (fatal_signal_pending(current))
			return -ERESTARTNOHAND;
		cond_resched();
	}
	return i;
}

/* --- the new address space and its temporary stack ---------------------------------------- */

static int __bprm_mm_init(struct quarn_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm;
	struct vm_area_struct *vma = vm_area_alloc(mm);
	if (!vma)
		return -ENOMEM;
	if (down_write_killable(&mm->mmap_sem)) {
		vm_area_free(vma);
		return -EINTR;
	}
	/* One page at the top of the user space until setup_arg_pages moves it. */
	vma->vm_end = TASK_SIZE_MAX;
	vma->vm_start = vma->vm_end - PAGE_SIZE;
	vma->vm_flags = VM_SOFTDIRTY | VM_STACK_FLAGS | VM_STACK_INCOMPLETE_SETUP;
	if (current->personality & READ_IMPLIES_EXEC)
		vma->vm_flags |= VM_EXEC;
	vma->vm_page_prot = vm_get_page_prot(vma->vm_flags);
	int err = insert_vm_struct(mm, vma);
	if (err) {
		up_write(&mm->mmap_sem);
		vm_area_free(vma);
		return err;
	}
	mm->stack_vm = mm->total_vm = 1;
	up_write(&mm->mmap_sem);
	bprm->vma = vma;
	bprm->p = vma->vm_end - sizeof(void *);
	return 0;
}

static int bprm_mm_init(struct quarn_binprm *bprm)
{
	struct mm_struct *mm = bprm->mm = mm_alloc();
	if (!mm)
		return -ENOMEM;
	task_lock(current->group_leader);
	bprm->rlim_stack = current->signal->rlim[RLIMIT_STACK];
	task_unlock(current->group_leader);
	int err = __bprm_mm_init(bprm);
	if (err) {
		bprm->mm = nullptr;
		mmdrop(mm);
	}
	return err;
}

/* Room for the strings: the limit minus the pointers the final stack will need. */
static int bprm_stack_limits(struct quarn_binprm *bprm)
{
	unsigned long limit = bprm_arg_limit(bprm->rlim_stack.rlim_cur);
	/* Counts are bounded by MAX_ARG_STRINGS: this sum cannot wrap in 64 bits. */
	unsigned long ptr_size = ((unsigned long)bprm->argc + bprm->envc) * sizeof(void *);
	if (ptr_size >= limit)
		return -E2BIG;
	bprm->argmin = bprm->p - limit + ptr_size;
	return 0;
}

/* The page of the new stack at pos, pinned; charges the stack's growth to the old mm. */
static struct page *get_arg_page(struct quarn_binprm *bprm, unsigned long pos)
{
	struct page *page;
	struct mm_struct *mm = bprm->mm;
	if (down_read_killable(&mm->mmap_sem))
		return nullptr;
	long ret = get_user_pages_remote(current, mm, pos, 1, FOLL_FORCE | FOLL_WRITE, &page,
					 nullptr, nullptr);
	up_read(&mm->mmap_sem);
	if (ret <= 0)
		return nullptr;
	if (current->mm) {
		unsigned long pages = vma_pages(bprm->vma);
		if (pages > bprm->vma_pages) {
			exec_add_mm_counter(current->mm, MM_ANONPAGES, pages - bprm->vma_pages);
			bprm->vma_pages = pages;
		}
	}
	return page;
}

static void acct_arg_size_release(struct quarn_binprm *bprm)
{
	if (current->mm && bprm->vma_pages) {
		exec_add_mm_counter(current->mm, MM_ANONPAGES, -(long)bprm->vma_pages);
		bprm->vma_pages = 0;
	}
}

/* Copies strings argv[argc-1] .. argv[0] below bprm->p, so that argv[0] ends up lowest. */
static int copy_strings(int argc, struct user_arg_ptr argv, struct quarn_binprm *bprm)
{
	struct page *kmapped_page = nullptr;
	unsigned long kpos = 0;
	int ret = 0;

	while (argc-- > 0) {
		unsigned long str;
		ret = get_arg_ptr(argv, argc, &str);
		if (ret) {
			ret = -EFAULT;
			goto out;
		}
		long len = arg_strnlen(argv, str, MAX_ARG_STRLEN);
		if (!len) {
			ret = -EFAULT;
			goto out;
		}
		if (len > (long)MAX_ARG_STRLEN) {
			ret = -E2BIG;
			goto out;
		}
		/* Checked before moving p: p - len cannot wrap below argmin unnoticed. */
		if (bprm->p < bprm->argmin + len) {
			ret = -E2BIG;
			goto out;
		}
		unsigned long pos = bprm->p;
		str += len;
		bprm->p -= len;

		while (len > 0) {
			if (fatal_signal_pending(current)) {
				ret = -ERESTARTNOHAND;
				goto out;
			}
			cond_resched();
			unsigned long offset = pos % PAGE_SIZE;
			if (offset == 0)
				offset = PAGE_SIZE;
			long bytes_to_copy = offset;
			if (bytes_to_copy > len)
				bytes_to_copy = len;
			offset -= bytes_to_copy;
			pos -= bytes_to_copy;
			str -= bytes_to_copy;
			len -= bytes_to_copy;

			if (!kmapped_page || kpos != (pos & PAGE_MASK)) {
				struct page *page = get_arg_page(bprm, pos);
				if (!page) {
					ret = -E2BIG;
					goto out;
				}
				if (kmapped_page)
					put_page(kmapped_page);
				kmapped_page = page;
				kpos = pos & PAGE_MASK;
			}
			char *kaddr = (char *)page_address(kmapped_page);
			if (copy_arg_chunk(argv, kaddr + offset, str, bytes_to_copy)) {
				ret = -EFAULT;
				goto out;
			}
		}
	}
	ret = 0;
out:
	if (kmapped_page)
		put_page(kmapped_page);
	return ret;
}

int copy_strings_kernel(int argc, const char *const *argv, struct quarn_binprm *bprm)
{
	return copy_strings(argc, kernel_args(argv), bprm);
}

int remove_arg_zero(struct quarn_binprm *bprm)
{
	if (!bprm->argc)
		return 0;
	unsigned long offset;
	do {
		offset = bprm->p & ~PAGE_MASK;
		struct page *page = get_arg_page(bprm, bprm->p);
		if (!page)
			return -EFAULT;
		char *kaddr = (char *)page_address(page);
		for (; offset < PAGE_SIZE && kaddr[offset]; offset++, bprm->p++)
			;
		put_page(page);
	} while (offset == PAGE_SIZE);
	bprm->p++;
	bprm->argc--;
	return 0;
}

int bprm_change_interp(const char *interp, struct quarn_binprm *bprm)
{
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	bprm->interp = kstrdup(interp, GFP_KERNEL);
	if (!bprm->interp)
		return -ENOMEM;
	return 0;
}

/* --- the point of no return --------------------------------------------------------------- */

static int exec_mmap(struct mm_struct *mm)
{
	struct task_struct *tsk = current;
	struct mm_struct *old_mm = current->mm;

	exec_mm_release(tsk, old_mm);
	if (down_write_killable(&tsk->signal->exec_update_lock))
		return -EINTR;
	if (old_mm) {
		down_read(&old_mm->mmap_sem);
		if (old_mm->core_state) {
			up_read(&old_mm->mmap_sem);
			up_write(&tsk->signal->exec_update_lock);
			return -EINTR;
		}
	}

	task_lock(tsk);
	local_irq_disable();
	struct mm_struct *active_mm = tsk->active_mm;
	tsk->mm = mm;
	tsk->active_mm = mm;
	/* A kernel thread runs on the kernel's own space (active_mm null) unless it borrowed one. */
	activate_mm(active_mm ? active_mm : &init_mm, mm);
	local_irq_enable();
	tsk->mm->vmacache_seqnum = 0;
	vmacache_flush(tsk);
	task_unlock(tsk);

	if (old_mm) {
		up_read(&old_mm->mmap_sem);
		BUG_ON(active_mm != old_mm);
		mm_update_next_owner(old_mm);
		mmput(old_mm);
	} else if (active_mm) {
		mmdrop(active_mm);
	}
	return 0;
}

/*
 * A thread other than the leader execs: wait until the old leader is a zombie, then take its
 * place (its IDs, its start time, its links) and release it.
 */
static int de_thread_take_leader(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct task_struct *leader;

	for (;;) {
		write_lock_irq(&tasklist_lock);
		/* The leader's exit wakes us through notify_count. */
		sig->notify_count = -1;
		leader = tsk->group_leader;
		if (likely(leader->exit_state))
			break;
		__set_current_state(TASK_KILLABLE);
		write_unlock_irq(&tasklist_lock);
		schedule();
		if (fatal_signal_pending(tsk))
			return -EAGAIN;
	}

	tsk->start_time = leader->start_time;
	tsk->real_start_time = leader->real_start_time;

	/* The old leader's PID becomes ours; ours goes with the old leader. */
	tsk->pid = leader->pid;
	change_pid(tsk, PIDTYPE_PID, task_pid(leader));
	transfer_pid(leader, tsk, PIDTYPE_TGID);
	transfer_pid(leader, tsk, PIDTYPE_PGID);
	transfer_pid(leader, tsk, PIDTYPE_SID);

	list_replace(&leader->tasks, &tsk->tasks);
	list_replace(&leader->sibling, &tsk->sibling);
	INIT_LIST_HEAD(&leader->sibling);

	tsk->group_leader = tsk;
	leader->group_leader = tsk;
	tsk->exit_signal = SIGCHLD;
	leader->exit_signal = -1;

	BUG_ON(leader->exit_state != EXIT_ZOMBIE);
	leader->exit_state = EXIT_DEAD;
	/* A tracer waiting on the old leader learns that it is gone. */
	if (unlikely(leader->ptrace))
		__wake_up_parent(leader, leader->parent);
	write_unlock_irq(&tasklist_lock);

	release_task(leader);
	return 0;
}

int de_thread(struct task_struct *tsk)
{
	struct signal_struct *sig = tsk->signal;
	struct sighand_struct *oldsighand = tsk->sighand;
	spinlock_t *lock = &oldsighand->siglock;

	if (!thread_group_empty(tsk)) {
		spin_lock_irq(lock);
		if (signal_group_exit(sig)) {
			spin_unlock_irq(lock);
			return -EAGAIN;
		}
		sig->group_exit_task = tsk;
		sig->notify_count = zap_other_threads(tsk);
		if (!is_group_leader(tsk))
			sig->notify_count--;
		while (sig->notify_count) {
			__set_current_state(TASK_KILLABLE);
			spin_unlock_irq(lock);
			schedule();
			if (fatal_signal_pending(tsk))
				goto killed;
			spin_lock_irq(lock);
		}
		spin_unlock_irq(lock);

		if (!is_group_leader(tsk)) {
			int err = de_thread_take_leader(tsk);
			if (err)
				goto killed;
		}
		sig->group_exit_task = nullptr;
		sig->notify_count = 0;
	}
	tsk->exit_signal = SIGCHLD;
	exit_itimers(current_signal_timers());
	flush_itimer_signals();

	if (refcount_read(&oldsighand->count) != 1) {
		int err = unshare_sighand_for_exec(tsk);
		if (err)
			return err;
	}
	BUG_ON(!is_group_leader(tsk));
	return 0;

killed:
	read_lock(&tasklist_lock);
	sig->group_exit_task = nullptr;
	sig->notify_count = 0;
	read_unlock(&tasklist_lock);
	return -EAGAIN;
}

int flush_old_exec(struct quarn_binprm *bprm)
{
	int retval = de_thread(current);
	if (retval)
		return retval;

	set_mm_exe_file(bprm->mm, bprm->file);
	would_dump(bprm, bprm->file);
	acct_arg_size_release(bprm);

	retval = exec_mmap(bprm->mm);
	if (retval)
		return retval;
	bprm->called_exec_mmap = 1;
	bprm->mm = nullptr;
	task_numa_free(current, false);

	set_fs(USER_DS);
	current->flags &= ~(PF_RANDOMIZE | PF_FORKNOEXEC | PF_KTHREAD | PF_NOFREEZE |
			    PF_NO_SETAFFINITY);
	flush_thread();
	rseq_execve(current);
	current->personality &= ~bprm->per_clear;
	do_close_on_exec(current->files);
	return 0;
}

void would_dump(struct quarn_binprm *bprm, struct file *file)
{
	struct inode *inode = file_inode(file);
	if (inode_permission(inode, MAY_READ) < 0) {
		struct user_namespace *old, *user_ns;
		bprm->interp_flags |= BINPRM_FLAGS_ENFORCE_NONDUMP;
		/* Keep the address space owned by a namespace privileged over the inode. */
		user_ns = old = bprm->mm->user_ns;
		while (user_ns != &init_user_ns && !privileged_wrt_inode_uidgid(user_ns, inode))
			user_ns = user_ns->parent;
		if (old != user_ns) {
			bprm->mm->user_ns = get_user_ns(user_ns);
			put_user_ns(old);
		}
	}
}

void set_dumpable(struct mm_struct *mm, int value)
{
	if (WARN_ON((unsigned int)value > SUID_DUMP_ROOT))
		return;
	unsigned long old = READ_ONCE(mm->flags), next;
	do {
		next = (old & ~MMF_DUMPABLE_MASK) | (unsigned long)value;
	} while (!__atomic_compare_exchange_n(&mm->flags, &old, next, false, __ATOMIC_SEQ_CST,
					      __ATOMIC_SEQ_CST));
}

int get_dumpable(struct mm_struct *mm)
{
	return (int)(READ_ONCE(mm->flags) & MMF_DUMPABLE_MASK);
}

void __set_task_comm(struct task_struct *tsk, const char *buf, bool exec)
{
	task_lock(tsk);
	strscpy_pad(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
	perf_event_comm(tsk, exec);
}

char *__get_task_comm(char *buf, size_t buf_size, struct task_struct *tsk)
{
	task_lock(tsk);
	strncpy(buf, tsk->comm, buf_size);
	task_unlock(tsk);
	return buf;
}

void setup_new_exec(struct quarn_binprm *bprm)
{
	struct task_struct *me = current;

	bprm->secureexec |= bprm->cap_elevated;
	if (bprm->secureexec) {
		me->pdeath_signal = 0;
		if (bprm->rlim_stack.rlim_cur > SECURE_EXEC_STACK_MAX)
			bprm->rlim_stack.rlim_cur = SECURE_EXEC_STACK_MAX;
	}
	arch_pick_mmap_layout(me->mm, &bprm->rlim_stack);
	me->sas_ss_sp = me->sas_ss_size = 0;

	if (!(bprm->interp_flags & BINPRM_FLAGS_ENFORCE_NONDUMP) &&
	    uid_eq(current_euid(), current_uid()) && gid_eq(current_egid(), current_gid()))
		set_dumpable(me->mm, SUID_DUMP_USER);
	else
		set_dumpable(me->mm, suid_dumpable);

	arch_setup_new_exec();
	perf_event_exec();
	__set_task_comm(me, exec_basename(bprm->filename), true);

	me->mm->task_size = task_size_of(me);
	WRITE_ONCE(me->self_exec_id, me->self_exec_id + 1);
	flush_signal_handlers(me, 0);
}

void install_exec_creds(struct quarn_binprm *bprm)
{
	security_bprm_committing_creds(bprm);
	commit_creds(bprm->cred);
	bprm->cred = nullptr;
	if (get_dumpable(current->mm) != SUID_DUMP_USER)
		perf_event_exit_task(current);
	security_bprm_committed_creds(bprm);
	up_write(&current->signal->exec_update_lock);
	mutex_unlock(&current->signal->cred_guard_mutex);
}

void finalize_exec(struct quarn_binprm *bprm)
{
	task_lock(current->group_leader);
	current->signal->rlim[RLIMIT_STACK] = bprm->rlim_stack;
	task_unlock(current->group_leader);
}

/* --- the final stack ---------------------------------------------------------------------- */

/* Moves the stack area down by shift bytes, page tables and all. */
static int shift_arg_pages(struct vm_area_struct *vma, unsigned long shift)
{
	struct mm_struct *mm = vma->vm_mm;
	unsigned long old_start = vma->vm_start, old_end = vma->vm_end;
	unsigned long length = old_end - old_start;
	unsigned long new_start = old_start - shift, new_end = old_end - shift;

	BUG_ON(new_start > new_end);
	if (vma != find_vma(mm, new_start))
		return -EFAULT;
	if (vma_adjust(vma, new_start, old_end, vma->vm_pgoff, nullptr))
		return -ENOMEM;
	if (length != move_page_tables(vma, old_start, vma, new_start, length, false))
		return -ENOMEM;

	lru_add_drain();
	struct mmu_gather tlb;
	tlb_gather_mmu(&tlb, mm, old_start, old_end);
	struct vm_area_struct *next = vma->vm_next;
	unsigned long ceiling = next ? next->vm_start : 0;
	if (new_end > old_start)
		free_pgd_range(&tlb, new_end, old_end, new_end, ceiling);
	else
		free_pgd_range(&tlb, old_start, old_end, new_end, ceiling);
	tlb_finish_mmu(&tlb, old_start, old_end);

	vma_adjust(vma, new_start, new_end, vma->vm_pgoff, nullptr);
	return 0;
}

int setup_arg_pages(struct quarn_binprm *bprm, unsigned long stack_top, int executable_stack)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *vma = bprm->vma;
	struct vm_area_struct *prev = nullptr;
	int ret = 0;

	stack_top = arch_align_stack(stack_top);
	stack_top = PAGE_ALIGN(stack_top);
	if (unlikely(stack_top < mmap_min_addr) ||
	    unlikely(vma->vm_end - vma->vm_start >= stack_top - mmap_min_addr))
		return -ENOMEM;

	unsigned long stack_shift = vma->vm_end - stack_top;
	bprm->p -= stack_shift;
	mm->arg_start = bprm->p;
	if (bprm->loader)
		bprm->loader -= stack_shift;
	bprm->exec -= stack_shift;

	if (down_write_killable(&mm->mmap_sem))
		return -EINTR;

	unsigned long vm_flags = VM_STACK_FLAGS;
	if (unlikely(executable_stack == EXSTACK_ENABLE_X))
		vm_flags |= VM_EXEC;
	else if (executable_stack == EXSTACK_DISABLE_X)
		vm_flags &= ~VM_EXEC;
	else if (current->personality & READ_IMPLIES_EXEC)
		vm_flags |= VM_EXEC;
	vm_flags |= mm->def_flags;
	vm_flags |= VM_STACK_INCOMPLETE_SETUP;
	ret = mprotect_fixup(vma, &prev, vma->vm_start, vma->vm_end, vm_flags);
	if (ret)
		goto out_unlock;
	BUG_ON(prev != vma);

	if (stack_shift) {
		ret = shift_arg_pages(vma, stack_shift);
		if (ret)
			goto out_unlock;
	}
	vma->vm_flags &= ~VM_STACK_INCOMPLETE_SETUP;

	{
		unsigned long stack_expand = EXEC_STACK_EXTRA;
		unsigned long stack_size = vma->vm_end - vma->vm_start;
		unsigned long rlim_stack = bprm->rlim_stack.rlim_cur & PAGE_MASK;
		unsigned long stack_base;
		if (stack_size + stack_expand > rlim_stack)
			stack_base = vma->vm_end - rlim_stack;
		else
			stack_base = vma->vm_start - stack_expand;
		current->mm->start_stack = bprm->p;
		if (expand_stack(vma, stack_base))
			ret = -EFAULT;
	}
out_unlock:
	up_write(&mm->mmap_sem);
	return ret;
}

/* The mount or the file system does not honour set-ID bits. */
bool path_nosuid(const struct path *path)
{
	return (path->mnt->mnt_flags & MNT_NOSUID) ||
	       (path->mnt->mnt_sb->s_iflags & SB_I_NOSUID);
}

/* --- reading the file and finding its format ---------------------------------------------- */

static void bprm_fill_uid(struct quarn_binprm *bprm)
{
	struct inode *inode = file_inode(bprm->file);

	bprm->cred->euid = current_euid();
	bprm->cred->egid = current_egid();

	if (path_nosuid(&bprm->file->f_path))
		return;
	if (task_no_new_privs(current))
		return;
	unsigned int mode = READ_ONCE(inode->i_mode);
	if (!(mode & (S_ISUID | S_ISGID)))
		return;

	inode_lock(inode);
	mode = inode->i_mode;
	kuid_t uid = inode->i_uid;
	kgid_t gid = inode->i_gid;
	inode_unlock(inode);

	if (!kuid_has_mapping(bprm->cred->user_ns, uid) || !kgid_has_mapping(bprm->cred->user_ns, gid))
		return;
	if (mode & S_ISUID) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->euid = uid;
	}
	if ((mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)) {
		bprm->per_clear |= PER_CLEAR_ON_SETID;
		bprm->cred->egid = gid;
	}
}

int prepare_binprm(struct quarn_binprm *bprm)
{
	bprm_fill_uid(bprm);
	int retval = security_bprm_set_creds(bprm);
	if (retval)
		return retval;
	bprm->called_set_creds = 1;
	memset(bprm->buf, 0, BINPRM_BUF_SIZE);
	loff_t pos = 0;
	return (int)kernel_read(bprm->file, bprm->buf, BINPRM_BUF_SIZE, &pos);
}

static bool printable(unsigned char c)
{
	return c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7e);
}

int search_binary_handler(struct quarn_binprm *bprm)
{
	bool need_retry = true;

	if (bprm->recursion_depth > BINPRM_MAX_RECURSION)
		return -ELOOP;
	int retval = security_bprm_check(bprm);
	if (retval)
		return retval;

	retval = -ENOENT;
retry:
	read_lock(&binfmt_lock);
	struct quarn_binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!binfmt_get(fmt))
			continue;
		read_unlock(&binfmt_lock);
		bprm->recursion_depth++;
		retval = fmt->load_binary(bprm);
		bprm->recursion_depth--;
		read_lock(&binfmt_lock);
		binfmt_put(fmt);
		if (retval >= 0) {
			read_unlock(&binfmt_lock);
			return retval;
		}
		if (bprm->called_exec_mmap) {
			read_unlock(&binfmt_lock);
			force_sigsegv(SIGSEGV);
			return retval;
		}
		if (retval != -ENOEXEC || !bprm->file) {
			read_unlock(&binfmt_lock);
			return retval;
		}
	}
	read_unlock(&binfmt_lock);

	if (need_retry) {
		if (printable(bprm->buf[0]) && printable(bprm->buf[1]) && printable(bprm->buf[2]) &&
		    printable(bprm->buf[3]))
			return retval;
		if (request_module("binfmt-%04x", *(u16 *)(bprm->buf + 2)) < 0)
			return retval;
		need_retry = false;
		goto retry;
	}
	return retval;
}

/* --- the exec request --------------------------------------------------------------------- */

void free_bprm(struct quarn_binprm *bprm)
{
	if (bprm->cred) {
		if (bprm->called_exec_mmap)
			up_write(&current->signal->exec_update_lock);
		mutex_unlock(&current->signal->cred_guard_mutex);
		abort_creds(bprm->cred);
	}
	if (bprm->file) {
		allow_write_access(bprm->file);
		fput(bprm->file);
	}
	if (bprm->interp != bprm->filename)
		kfree(bprm->interp);
	kfree(bprm);
}

/* Counts the threads sharing fs_struct; marks it in_exec or the exec unsafe. */
static void check_unsafe_exec(struct quarn_binprm *bprm)
{
	struct task_struct *p = current;
	if (p->ptrace)
		bprm->unsafe |= LSM_UNSAFE_PTRACE;
	if (task_no_new_privs(current))
		bprm->unsafe |= LSM_UNSAFE_NO_NEW_PRIVS;

	unsigned int n_fs = 1;
	spin_lock(&p->fs->lock);
	rcu_read_lock();
	for (struct task_struct *t = next_thread(p); t != p; t = next_thread(t))
		if (t->fs == p->fs)
			n_fs++;
	rcu_read_unlock();
	if ((unsigned int)p->fs->users > n_fs)
		bprm->unsafe |= LSM_UNSAFE_SHARE;
	else
		p->fs->in_exec = 1;
	spin_unlock(&p->fs->lock);
}

static int __do_execve_file(int fd, struct filename *filename, struct user_arg_ptr argv,
			    struct user_arg_ptr envp, int flags, struct file *file)
{
	char *pathbuf = nullptr;
	struct quarn_binprm *bprm;
	struct files_struct *displaced;
	int retval;

	if (IS_ERR(filename))
		return PTR_ERR(filename);

	if ((current->flags & PF_NPROC_EXCEEDED) &&
	    (unsigned long)atomic_read(&current_user()->processes) > rlimit(RLIMIT_NPROC)) {
		retval = -EAGAIN;
		goto out_ret;
	}
	current->flags &= ~PF_NPROC_EXCEEDED;

	retval = unshare_files(&displaced);
	if (retval)
		goto out_ret;

	retval = -ENOMEM;
	bprm = (struct quarn_binprm *)kzalloc(sizeof(*bprm), GFP_KERNEL);
	if (!bprm)
		goto out_files;

	if (mutex_lock_interruptible(&current->signal->cred_guard_mutex)) {
		retval = -ERESTARTNOINTR;
		goto out_free_bprm;
	}
	bprm->cred = prepare_exec_creds();
	if (!bprm->cred) {
		mutex_unlock(&current->signal->cred_guard_mutex);
		retval = -ENOMEM;
		goto out_free_bprm;
	}

	check_unsafe_exec(bprm);
	current->in_execve = 1;

	if (!file)
		file = do_open_execat(fd, filename, flags);
	retval = PTR_ERR(file);
	if (IS_ERR(file))
		goto out_unmark;

	sched_exec();

	bprm->file = file;
	if (!filename) {
		bprm->filename = "none";
	} else if (fd == AT_FDCWD || filename->name[0] == '/') {
		bprm->filename = filename->name;
	} else {
		size_t len = strlen(filename->name) + sizeof("/dev/fd/-2147483648/");
		pathbuf = (char *)kmalloc(len, GFP_KERNEL);
		if (pathbuf && filename->name[0] == '\0')
			snprintf(pathbuf, len, "/dev/fd/%d", fd);
		else if (pathbuf)
			snprintf(pathbuf, len, "/dev/fd/%d/%s", fd, filename->name);
		if (!pathbuf) {
			retval = -ENOMEM;
			goto out_unmark;
		}
		/* The name is of no use to an interpreter once the descriptor is closed. */
		if (get_close_on_exec(fd))
			bprm->interp_flags |= BINPRM_FLAGS_PATH_INACCESSIBLE;
		bprm->filename = pathbuf;
	}
	bprm->interp = bprm->filename;

	retval = bprm_mm_init(bprm);
	if (retval)
		goto out_unmark;

	retval = count(argv, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out;
	bprm->argc = retval;
	retval = count(envp, MAX_ARG_STRINGS);
	if (retval < 0)
		goto out;
	bprm->envc = retval;

	retval = bprm_stack_limits(bprm);
	if (retval < 0)
		goto out;

	retval = prepare_binprm(bprm);
	if (retval < 0)
		goto out;

	retval = copy_strings_kernel(1, &bprm->filename, bprm);
	if (retval < 0)
		goto out;
	bprm->exec = bprm->p;
	retval = copy_strings(bprm->envc, envp, bprm);
	if (retval < 0)
		goto out;
	retval = copy_strings(bprm->argc, argv, bprm);
	if (retval < 0)
		goto out;

	would_dump(bprm, bprm->file);

	/* The tracer learns the pid the task had before exec (a thread's exec takes the leader's). */
	pid_t old_vpid;
	rcu_read_lock();
	old_vpid = task_pid_nr_ns(current, task_active_pid_ns(rcu_dereference(current->parent)));
	rcu_read_unlock();

	retval = search_binary_handler(bprm);
	if (retval < 0)
		goto out;
	ptrace_event(PTRACE_EVENT_EXEC, (unsigned long)old_vpid);

	/* Done: the new program owns the task. */
	current->fs->in_exec = 0;
	current->in_execve = 0;
	free_bprm(bprm);
	kfree(pathbuf);
	if (filename)
		putname(filename);
	if (displaced)
		put_files_struct(displaced);
	return retval;

out:
	if (bprm->mm) {
		acct_arg_size_release(bprm);
		mmput(bprm->mm);
	}
out_unmark:
	current->fs->in_exec = 0;
	current->in_execve = 0;
out_free_bprm:
	free_bprm(bprm);
	kfree(pathbuf);
out_files:
	if (displaced)
		reset_files_struct(displaced);
out_ret:
	if (filename)
		putname(filename);
	return retval;
}

int do_execve(const char *filename, const char *const *argv, const char *const *envp)
{
	return __do_execve_file(AT_FDCWD, getname_kernel(filename), kernel_args(argv),
				kernel_args(envp), 0, nullptr);
}

int do_execveat(int fd, const char *filename, const char *const *argv, const char *const *envp,
		int flags)
{
	return __do_execve_file(fd, getname_kernel(filename), kernel_args(argv), kernel_args(envp),
				flags, nullptr);
}

int do_execve_file(struct file *file, const char *const *argv, const char *const *envp)
{
	return __do_execve_file(AT_FDCWD, nullptr, kernel_args(argv), kernel_args(envp), 0, file);
}

static long sys_execve(user_ptr<const char> filename, user_ptr<const user_ptr<const char>> argv,
		       user_ptr<const user_ptr<const char>> envp)
{
	return __do_execve_file(AT_FDCWD, getname(filename), user_args(argv), user_args(envp), 0,
				nullptr);
}

static long sys_execveat(int fd, user_ptr<const char> filename,
			 user_ptr<const user_ptr<const char>> argv,
			 user_ptr<const user_ptr<const char>> envp, int flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return __do_execve_file(fd, getname_flags(filename, lookup_flags, nullptr), user_args(argv),
				user_args(envp), flags, nullptr);
}

SYSCALL_ENTRY64(__x64_sys_execve, sys_execve)
SYSCALL_ENTRY64(__x64_sys_execveat, sys_execveat)

/* The 32-bit calls: the vectors hold 4-byte pointers. */
static long compat_sys_execve(user_ptr<const char> filename, user_ptr<const u32> argv,
			      user_ptr<const u32> envp)
{
	return __do_execve_file(AT_FDCWD, getname(filename), compat_user_args(argv),
				compat_user_args(envp), 0, nullptr);
}

static long compat_sys_execveat(int fd, user_ptr<const char> filename, user_ptr<const u32> argv,
				user_ptr<const u32> envp, int flags)
{
	int lookup_flags = (flags & AT_EMPTY_PATH) ? LOOKUP_EMPTY : 0;
	return __do_execve_file(fd, getname_flags(filename, lookup_flags, nullptr),
				compat_user_args(argv), compat_user_args(envp), flags, nullptr);
}

/*
 * uselib(library): map an old-style shared library into the calling process through the first
 * format that knows it. Only the 32-bit table has the call.
 */
static long sys_uselib(user_ptr<const char> library)
{
	static const struct open_flags uselib_flags = {
		.open_flag = O_BIG_FILE | O_RDONLY,
		.mode = 0,
		.acc_mode = MAY_READ | MAY_EXEC,
		.intent = ND_OPEN,
		.lookup_flags = ND_FOLLOW,
	};
	struct filename *tmp = getname(library);
	if (IS_ERR(tmp))
		return PTR_ERR(tmp);
	struct file *file = do_filp_open(AT_FDCWD, tmp, &uselib_flags);
	putname(tmp);
	if (IS_ERR(file))
		return PTR_ERR(file);

	long error = -EINVAL;
	if (!S_ISREG(file_inode(file)->i_mode))
		goto exit;
	error = -EACCES;
	if (path_noexec(&file->f_path))
		goto exit;
	fsnotify_open(file);

	error = -ENOEXEC;
	read_lock(&binfmt_lock);
	struct quarn_binfmt *fmt;
	list_for_each_entry(fmt, &formats, lh) {
		if (!fmt->load_shlib || !binfmt_get(fmt))
			continue;
		read_unlock(&binfmt_lock);
		error = fmt->load_shlib(file);
		read_lock(&binfmt_lock);
		binfmt_put(fmt);
		if (error != -ENOEXEC)
			break;
	}
	read_unlock(&binfmt_lock);
exit:
	fput(file);
	return error;
}

SYSCALL_ENTRY32(__ia32_compat_sys_execve, compat_sys_execve)
SYSCALL_ENTRY32(__ia32_sys_uselib, sys_uselib)
SYSCALL_ENTRY32(__ia32_compat_sys_execveat, compat_sys_execveat)
SYSCALL_ENTRY64(__x32_compat_sys_execve, compat_sys_execve)
SYSCALL_ENTRY64(__x32_compat_sys_execveat, compat_sys_execveat)

/* --- whole files for the kernel (firmware, modules, kexec images, policies) --------------- */

int kernel_read_file(struct file *file, void **buf, loff_t *size, loff_t max_size,
		     enum kernel_read_file_id id)
{
	if (!S_ISREG(file_inode(file)->i_mode) || max_size < 0)
		return -EINVAL;
	int ret = deny_write_access(file);
	if (ret)
		return ret;
	ret = security_kernel_read_file(file, id);
	if (ret)
		goto out;
	{
		loff_t i_size = i_size_read(file_inode(file));
		if (i_size <= 0) {
			ret = -EINVAL;
			goto out;
		}
		if (max_size > 0 && i_size > max_size) {
			ret = -EFBIG;
			goto out;
		}
		if (id != READING_FIRMWARE_PREALLOC_BUFFER)
			*buf = vmalloc((unsigned long)i_size);
		if (!*buf) {
			ret = -ENOMEM;
			goto out;
		}
		loff_t pos = 0;
		while (pos < i_size) {
			ssize_t bytes = kernel_read(file, (char *)*buf + pos, (size_t)(i_size - pos), &pos);
			if (bytes < 0) {
				ret = (int)bytes;
				goto out_free;
			}
			if (bytes == 0)
				break;
		}
		if (pos != i_size) {
			ret = -EIO;
			goto out_free;
		}
		ret = security_kernel_post_read_file(file, (char *)*buf, i_size, id);
		if (!ret)
			*size = pos;
	}
out_free:
	if (ret < 0 && id != READING_FIRMWARE_PREALLOC_BUFFER) {
		vfree(*buf);
		*buf = nullptr;
	}
out:
	allow_write_access(file);
	return ret;
}

int kernel_read_file_from_path(const char *path, void **buf, loff_t *size, loff_t max_size,
			       enum kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct file *file = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	int ret = kernel_read_file(file, buf, size, max_size, id);
	fput(file);
	return ret;
}

int kernel_read_file_from_fd(int fd, void **buf, loff_t *size, loff_t max_size,
			     enum kernel_read_file_id id)
{
	struct fd f = fdget(fd);
	int ret = -EBADF;
	if (!f.file || !(f.file->f_mode & FM_READ))
		goto out;
	ret = kernel_read_file(f.file, buf, size, max_size, id);
out:
	fdput(f);
	return ret;
}
