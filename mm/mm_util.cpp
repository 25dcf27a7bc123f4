/*
 * Helpers of the memory system calls and of exec: copies of user buffers and strings, mapping
 * on behalf of the kernel, and the commit accounting with its overcommit modes.
 */
#include <quarn/userfaultfd_k.h>
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/mman.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/capability.h>
#include <quarn/pending_vm.h>
#include <asm/uaccess.h>

/* --- user copies --------------------------------------------------------------------------- */

void *memdup_user(user_ptr<const void> src, size_t len)
{
	void *p = kmalloc(len, GFP_USER | __GFP_NOWARN);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *vmemdup_user(user_ptr<const void> src, size_t len)
{
	void *p = kvmalloc(len, GFP_USER);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kvfree(p);
		return ERR_PTR(-EFAULT);
	}
	return p;
}

void *memdup_user_nul(user_ptr<const void> src, size_t len)
{
	if (len == ~(size_t)0)
		return ERR_PTR(-ENOMEM);
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	if (copy_from_user(p, src, len)) {
		kfree(p);
		return ERR_PTR(-EFAULT);
	}
	p[len] = '\0';
	return p;
}

char *strndup_user(user_ptr<const char> s, long n)
{
	if (n <= 0)
		return (char *)ERR_PTR(-EINVAL);
	long length = strnlen_user(s, n);
	if (!length)
		return (char *)ERR_PTR(-EFAULT);
	if (length > n)
		return (char *)ERR_PTR(-EINVAL);
	char *p = (char *)memdup_user(s, (size_t)length);
	if (IS_ERR(p))
		return p;
	/* The string may have changed since its length was measured. */
	p[length - 1] = '\0';
	return p;
}

/* --- mapping for the kernel ----------------------------------------------------------------- */

unsigned long vm_mmap_pgoff(struct file *file, unsigned long addr, unsigned long len,
			    unsigned long prot, unsigned long flag, unsigned long pgoff)
{
	struct mm_struct *mm = current->mm;
	unsigned long populate;
	if (!mm)
		return (unsigned long)-ENOMEM;
	long ret = security_mmap_file(file, prot, flag);
	if (ret)
		return (unsigned long)ret;
	LIST_HEAD(uf);
	if (down_write_killable(&mm->mmap_sem))
		return (unsigned long)-EINTR;
	unsigned long addr_ret = do_mmap_pgoff(file, addr, len, prot, flag, pgoff, &populate, &uf);
	up_write(&mm->mmap_sem);
	userfaultfd_unmap_complete(mm, &uf);
	if (populate && !IS_ERR_VALUE(addr_ret))
		mm_populate(addr_ret, populate);
	return addr_ret;
}

unsigned long vm_mmap(struct file *file, unsigned long addr, unsigned long len, unsigned long prot,
		      unsigned long flag, unsigned long offset)
{
	if (len > ~0UL - (PAGE_SIZE - 1) || offset + PAGE_ALIGN(len) < offset)
		return (unsigned long)-EINVAL;
	if (offset & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	return vm_mmap_pgoff(file, addr, len, prot, flag, offset >> PAGE_SHIFT);
}

/* --- commit accounting ----------------------------------------------------------------------- */

int sysctl_overcommit_memory = OVERCOMMIT_GUESS;
int sysctl_overcommit_ratio = 50;
unsigned long sysctl_overcommit_kbytes;
unsigned long sysctl_user_reserve_kbytes = 1UL << 17;  /* 128 MiB */
unsigned long sysctl_admin_reserve_kbytes = 1UL << 13; /* 8 MiB */

/* Pages committed to private writable mappings; may go briefly negative between CPUs. */
static atomic_long_t vm_committed_as;

unsigned long vm_commit_limit(void)
{
	unsigned long allowed;
	if (sysctl_overcommit_kbytes)
		allowed = sysctl_overcommit_kbytes >> (PAGE_SHIFT - 10);
	else
		allowed = totalram_pages() * (unsigned long)sysctl_overcommit_ratio / 100;
	return allowed;
}

unsigned long vm_memory_committed(void)
{
	long v = atomic_long_read(&vm_committed_as);
	return v < 0 ? 0 : (unsigned long)v;
}

void vm_acct_memory(long pages)
{
	atomic_long_add(pages, &vm_committed_as);
}

void vm_unacct_memory(long pages)
{
	vm_acct_memory(-pages);
}

/*
 * Charges pages to the commit count when the overcommit mode allows it: always (mode 1), when
 * they could exist at all (mode 0: fewer than the total of RAM, less the admin reserve for
 * others), or within the commit limit (mode 2, less the reserves).
 */
int __vm_enough_memory(struct mm_struct *mm, long pages, int cap_sys_admin)
{
	vm_acct_memory(pages);
	if (sysctl_overcommit_memory == OVERCOMMIT_ALWAYS)
		return 0;
	if (sysctl_overcommit_memory == OVERCOMMIT_GUESS) {
		if ((unsigned long)pages > totalram_pages())
			goto error;
		return 0;
	}
	{
		unsigned long allowed = vm_commit_limit();
		if (!cap_sys_admin)
			allowed -= min(allowed, sysctl_admin_reserve_kbytes >> (PAGE_SHIFT - 10));
		if (mm) {
			unsigned long reserve = sysctl_user_reserve_kbytes >> (PAGE_SHIFT - 10);
			allowed -= min(mm->total_vm / 32, reserve) < allowed ? min(mm->total_vm / 32, reserve)
									    : allowed;
		}
		if (vm_memory_committed() <= allowed)
			return 0;
	}
error:
	vm_unacct_memory(pages);
	return -ENOMEM;
}
