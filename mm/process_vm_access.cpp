/*
 * Copying between the caller's buffers and another process's memory (process_vm_readv and
 * process_vm_writev): the remote pages are pinned under the remote mmap_sem and copied with
 * no lock held.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/sched.h>
#include <quarn/sched/mm.h>
#include <quarn/pid.h>
#include <quarn/uio.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/capability.h>
#include <quarn/syscalls.h>
#include <asm/syscall_x32.h>
#include <quarn/uaccess.h>
#include <quarn/pagemap.h>
#include <quarn/pending_vm.h>
#include "vm_internal.h"

struct mm_struct *mm_access(struct task_struct *task, unsigned int mode)
{
	struct mm_struct *mm = get_task_mm(task);
	if (mm && mm != current->mm && !ptrace_may_access(task, mode)) {
		mmput(mm);
		return (struct mm_struct *)ERR_PTR(-EACCES);
	}
	return mm;
}

#define PVM_MAX_KMALLOC_PAGES (PAGE_SIZE * 2)
#define PVM_MAX_PP_ARRAY_COUNT 16

/* Copies one remote segment; the bytes moved are counted by the iterator. */
static int process_vm_rw_single_vec(unsigned long addr, unsigned long len, struct iov_iter *iter,
				    struct page **process_pages, struct mm_struct *mm,
				    struct task_struct *task, int vm_write)
{
	unsigned long pa = addr & PAGE_MASK;
	unsigned long start_offset = addr - pa;
	unsigned long nr_pages = (addr + len - 1) / PAGE_SIZE - addr / PAGE_SIZE + 1;
	unsigned long max_pages_per_loop = PVM_MAX_KMALLOC_PAGES / sizeof(struct page *);
	unsigned int flags = vm_write ? FOLL_WRITE : 0;
	int rc = 0;
	if (len == 0)
		return 0;
	while (!rc && nr_pages && iov_iter_count(iter)) {
		unsigned long pages = min(nr_pages, max_pages_per_loop);
		down_read(&mm->mmap_sem);
		long pinned = get_user_pages_remote(task, mm, pa, pages, flags, process_pages, nullptr,
						    nullptr);
		up_read(&mm->mmap_sem);
		if (pinned <= 0)
			return -EFAULT;
		unsigned long bytes = (unsigned long)pinned * PAGE_SIZE - start_offset;
		if (bytes > len)
			bytes = len;
		for (long i = 0; i < pinned && bytes && !rc; i++) {
			size_t copy = min(PAGE_SIZE - start_offset, bytes);
			size_t copied;
			if (vm_write) {
				copied = copy_page_from_iter(process_pages[i], start_offset, copy, iter);
				set_page_dirty_lock(process_pages[i]);
			} else {
				copied = copy_page_to_iter(process_pages[i], start_offset, copy, iter);
			}
			len -= copied;
			bytes -= copied;
			start_offset = 0;
			if (copied < copy && iov_iter_count(iter))
				rc = -EFAULT;
		}
		nr_pages -= (unsigned long)pinned;
		pa += (unsigned long)pinned * PAGE_SIZE;
		while (pinned)
			put_page(process_pages[--pinned]);
	}
	return rc;
}

static ssize_t process_vm_rw_core(pid_t pid, struct iov_iter *iter, const struct iovec *rvec,
				  unsigned long riovcnt, int vm_write)
{
	struct page *pp_stack[PVM_MAX_PP_ARRAY_COUNT];
	struct page **process_pages = pp_stack;
	unsigned long nr_pages = 0;
	size_t total_len = iov_iter_count(iter);
	ssize_t rc = 0;
	for (unsigned long i = 0; i < riovcnt; i++) {
		if (rvec[i].iov_len > 0) {
			unsigned long base = (unsigned long)rvec[i].iov_base.addr();
			unsigned long n = (base + rvec[i].iov_len) / PAGE_SIZE - base / PAGE_SIZE + 1;
			nr_pages = max(nr_pages, n);
		}
	}
	if (nr_pages == 0)
		return 0;
	if (nr_pages > PVM_MAX_PP_ARRAY_COUNT) {
		process_pages = (struct page **)kmalloc(
			min(PVM_MAX_KMALLOC_PAGES, sizeof(struct page *) * nr_pages), GFP_KERNEL);
		if (!process_pages)
			return -ENOMEM;
	}
	struct task_struct *task = find_get_task_by_vpid(pid);
	if (!task) {
		rc = -ESRCH;
		goto free_proc_pages;
	}
	{
		struct mm_struct *mm = mm_access(task, PTRACE_MODE_ATTACH_REALCREDS);
		if (!mm || IS_ERR(mm)) {
			rc = IS_ERR(mm) ? PTR_ERR(mm) : -ESRCH;
			if (rc == -EACCES)
				rc = -EPERM;
			goto put_task_struct;
		}
		for (unsigned long i = 0; i < riovcnt && iov_iter_count(iter) && !rc; i++)
			rc = process_vm_rw_single_vec((unsigned long)rvec[i].iov_base.addr(),
						      rvec[i].iov_len, iter, process_pages, mm, task,
						      vm_write);
		total_len -= iov_iter_count(iter);
		if (total_len)
			rc = (ssize_t)total_len;
		mmput(mm);
	}
put_task_struct:
	put_task_struct(task);
free_proc_pages:
	if (process_pages != pp_stack)
		kfree(process_pages);
	return rc;
}

/* The remote vector of a 32-bit caller, widened; a negative 32-bit length is refused. */
static struct iovec *dup_compat_remote_iovec(user_ptr<const struct compat_iovec> rvec, unsigned long riovcnt)
{
	struct compat_iovec *c = (struct compat_iovec *)memdup_user(rvec, riovcnt * sizeof(struct compat_iovec));
	if (IS_ERR(c))
		return (struct iovec *)c;
	struct iovec *iov = (struct iovec *)kmalloc_array(riovcnt, sizeof(struct iovec), GFP_KERNEL);
	if (!iov) {
		kfree(c);
		return (struct iovec *)ERR_PTR(-ENOMEM);
	}
	for (unsigned long i = 0; i < riovcnt; i++) {
		if ((s32)c[i].iov_len < 0) {
			kfree(c);
			kfree(iov);
			return (struct iovec *)ERR_PTR(-EINVAL);
		}
		iov[i].iov_base = user_ptr<void>((unsigned long)c[i].iov_base);
		iov[i].iov_len = c[i].iov_len;
	}
	kfree(c);
	return iov;
}

/*
 * Both vectors are native iovec arrays, or (compat) arrays of 8-byte compat_iovec records of
 * a 32-bit or x32 caller.
 */
static ssize_t process_vm_rw(pid_t pid, unsigned long lvec, unsigned long liovcnt, unsigned long rvec,
			     unsigned long riovcnt, unsigned long flags, int vm_write, bool compat)
{
	struct iovec iovstack_l[UIO_FASTIOV];
	struct iovec *iov_l = iovstack_l;
	struct iov_iter iter;
	ssize_t rc;
	if (flags != 0)
		return -EINVAL;
	if (liovcnt > UIO_MAXIOV || riovcnt > UIO_MAXIOV)
		return -EINVAL;
	if (compat)
		rc = compat_import_iovec(vm_write ? WRITE : READ, user_ptr<const struct compat_iovec>(lvec),
					 (unsigned int)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	else
		rc = import_iovec(vm_write ? WRITE : READ, user_ptr<const struct iovec>(lvec),
				  (unsigned int)liovcnt, UIO_FASTIOV, &iov_l, &iter);
	if (rc < 0)
		return rc;
	if (!iov_iter_count(&iter))
		goto free_iov_l;
	{
		/* The remote vector is checked, not dereferenced: its addresses are the other side's. */
		struct iovec *iov_r = nullptr;
		if (riovcnt) {
			if (compat)
				iov_r = dup_compat_remote_iovec(user_ptr<const struct compat_iovec>(rvec), riovcnt);
			else
				iov_r = (struct iovec *)memdup_user(user_ptr<const struct iovec>(rvec),
								    riovcnt * sizeof(struct iovec));
			if (IS_ERR(iov_r)) {
				rc = PTR_ERR(iov_r);
				goto free_iov_l;
			}
		}
		size_t total = 0;
		rc = 0;
		for (unsigned long i = 0; i < riovcnt; i++) {
			ssize_t len = (ssize_t)iov_r[i].iov_len;
			if (len < 0) {
				rc = -EINVAL;
				break;
			}
			if ((size_t)len > MAX_RW_COUNT - total) {
				len = (ssize_t)(MAX_RW_COUNT - total);
				iov_r[i].iov_len = (size_t)len;
			}
			total += (size_t)len;
		}
		if (!rc && total)
			rc = process_vm_rw_core(pid, &iter, iov_r, riovcnt, vm_write);
		kfree(iov_r);
	}
free_iov_l:
	if (iov_l != iovstack_l)
		kfree(iov_l);
	return rc;
}

static long sys_process_vm_readv(pid_t pid, user_ptr<const struct iovec> lvec, unsigned long liovcnt,
				 user_ptr<const struct iovec> rvec, unsigned long riovcnt,
				 unsigned long flags)
{
	return process_vm_rw(pid, lvec.addr(), liovcnt, rvec.addr(), riovcnt, flags, 0, false);
}
SYSCALL_ENTRY64(__x64_sys_process_vm_readv, sys_process_vm_readv)

static long sys_process_vm_writev(pid_t pid, user_ptr<const struct iovec> lvec, unsigned long liovcnt,
				  user_ptr<const struct iovec> rvec, unsigned long riovcnt,
				  unsigned long flags)
{
	return process_vm_rw(pid, lvec.addr(), liovcnt, rvec.addr(), riovcnt, flags, 1, false);
}
SYSCALL_ENTRY64(__x64_sys_process_vm_writev, sys_process_vm_writev)

/* 32-bit and x32 callers: compat_iovec vectors, every argument a 32-bit value. */
static long compat_sys_process_vm_readv(pid_t pid, u32 lvec, u32 liovcnt, u32 rvec, u32 riovcnt, u32 flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 0, true);
}
static long compat_sys_process_vm_writev(pid_t pid, u32 lvec, u32 liovcnt, u32 rvec, u32 riovcnt, u32 flags)
{
	return process_vm_rw(pid, lvec, liovcnt, rvec, riovcnt, flags, 1, true);
}
SYSCALL_ENTRY32(__ia32_compat_sys_process_vm_readv, compat_sys_process_vm_readv)
SYSCALL_ENTRY32(__ia32_compat_sys_process_vm_writev, compat_sys_process_vm_writev)
SYSCALL_ENTRY_X32(__x32_compat_sys_process_vm_readv, compat_sys_process_vm_readv)
SYSCALL_ENTRY_X32(__x32_compat_sys_process_vm_writev, compat_sys_process_vm_writev)
