/*
 * memfd: anonymous shmem files made by memfd_create, and the seals that let processes which
 * share one restrict what may be done to it. Seals only accumulate.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/pagemap.h>
#include <quarn/shmem_fs.h>
#include <quarn/hugetlb.h>
#include <quarn/memfd.h>
#include <quarn/swap.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/err.h>
#include <quarn/rmap.h>
#include <quarn/pagevec.h>
#include <quarn/namei.h>
#include <asm/uaccess.h>

#define F_ALL_SEALS (F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)
#define MEMFD_TAG_PINNED XA_MARK_2
#define MEMFD_LAST_SCAN 4

/* A page is pinned when someone beyond the page cache and the page tables holds it. */
static bool memfd_page_pinned(struct page *page)
{
	return page_count(page) - page_mapcount(page) > 1;
}

static void memfd_tag_pins(struct address_space *mapping)
{
	unsigned long index = 0;
	unsigned int visited = 0;
	lru_add_drain();
	spin_lock_irq(&mapping->i_pages.xa_lock);
	for (void *e = xa_find(&mapping->i_pages, &index, ULONG_MAX, XA_PRESENT); e;
	     e = xa_find_after(&mapping->i_pages, &index, ULONG_MAX, XA_PRESENT)) {
		if (xa_is_value(e))
			continue;
		if (memfd_page_pinned((struct page *)e))
			__xa_set_mark(&mapping->i_pages, index, MEMFD_TAG_PINNED);
		if (++visited % 4096 == 0) {
			spin_unlock_irq(&mapping->i_pages.xa_lock);
			cond_resched();
			spin_lock_irq(&mapping->i_pages.xa_lock);
		}
	}
	spin_unlock_irq(&mapping->i_pages.xa_lock);
}

int memfd_wait_for_pins(struct address_space *mapping)
{
	int error = 0;
	memfd_tag_pins(mapping);
	for (int scan = 0; scan <= MEMFD_LAST_SCAN; scan++) {
		if (!xa_marked(&mapping->i_pages, MEMFD_TAG_PINNED))
			break;
		if (!scan) {
			lru_add_drain_all();
		} else if (schedule_timeout_killable((HZ << scan) / 200)) {
			scan = MEMFD_LAST_SCAN;
		}
		if (fatal_signal_pending(current))
			scan = MEMFD_LAST_SCAN;
		bool clear = true;
		unsigned long index = 0;
		spin_lock_irq(&mapping->i_pages.xa_lock);
		for (void *e = xa_find(&mapping->i_pages, &index, ULONG_MAX, MEMFD_TAG_PINNED); e;
		     e = xa_find_after(&mapping->i_pages, &index, ULONG_MAX, MEMFD_TAG_PINNED)) {
			if (!xa_is_value(e) && memfd_page_pinned((struct page *)e)) {
				if (scan == MEMFD_LAST_SCAN)
					error = -EBUSY;
				else
					clear = false;
			}
			if (clear)
				__xa_clear_mark(&mapping->i_pages, index, MEMFD_TAG_PINNED);
			clear = true;
		}
		spin_unlock_irq(&mapping->i_pages.xa_lock);
	}
	return error;
}

unsigned int *memfd_file_seals_ptr(struct file *file)
{
	if (shmem_mapping(file->f_mapping))
		return &SHMEM_I(file_inode(file))->seals;
	if (is_file_hugepages(file))
		return hugetlbfs_seals(file_inode(file));
	return nullptr;
}

/* Denies new writable mappings; fails while one exists. */
static int memfd_deny_writable(struct address_space *mapping)
{
	int c = atomic_read(&mapping->i_mmap_writable);
	do {
		if (c > 0)
			return -EBUSY;
	} while (!atomic_try_cmpxchg(&mapping->i_mmap_writable, &c, c - 1));
	return 0;
}

static int memfd_add_seals(struct file *file, unsigned long seals)
{
	struct inode *inode = file_inode(file);
	if (!(file->f_mode & FM_WRITE))
		return -EPERM;
	if (seals & ~(unsigned long)F_ALL_SEALS)
		return -EINVAL;

	inode_lock(inode);
	int error;
	unsigned int *file_seals = memfd_file_seals_ptr(file);
	if (!file_seals) {
		error = -EINVAL;
		goto unlock;
	}
	if (*file_seals & F_SEAL_SEAL) {
		error = -EPERM;
		goto unlock;
	}
	if ((seals & F_SEAL_WRITE) && !(*file_seals & F_SEAL_WRITE)) {
		error = memfd_deny_writable(file->f_mapping);
		if (error)
			goto unlock;
		error = memfd_wait_for_pins(file->f_mapping);
		if (error) {
			atomic_inc(&file->f_mapping->i_mmap_writable);
			goto unlock;
		}
	}
	*file_seals |= (unsigned int)seals;
	error = 0;
unlock:
	inode_unlock(inode);
	return error;
}

static int memfd_get_seals(struct file *file)
{
	unsigned int *seals = memfd_file_seals_ptr(file);
	return seals ? (int)*seals : -EINVAL;
}

long memfd_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
	switch (cmd) {
	case F_ADD_SEALS:
		if (arg > 0xffffffffUL)
			return -EINVAL;
		return memfd_add_seals(file, arg);
	case F_GET_SEALS:
		return memfd_get_seals(file);
	default:
		return -EINVAL;
	}
}

/* --- memfd_create ------------------------------------------------------------------------------ */

#define MFD_NAME_PREFIX "memfd:"
#define MFD_NAME_PREFIX_LEN (sizeof(MFD_NAME_PREFIX) - 1)
#define MFD_NAME_MAX_LEN (NAME_MAX - MFD_NAME_PREFIX_LEN)
#define MFD_ALL_FLAGS (MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_HUGETLB)

static long sys_memfd_create(user_ptr<const char> uname, unsigned int flags)
{
	if (!(flags & MFD_HUGETLB)) {
		if (flags & ~MFD_ALL_FLAGS)
			return -EINVAL;
	} else {
		if (flags & ~(MFD_ALL_FLAGS | (MFD_HUGE_MASK << MFD_HUGE_SHIFT)))
			return -EINVAL;
	}

	long len = strnlen_user(uname, MFD_NAME_MAX_LEN + 1);
	if (len <= 0)
		return -EFAULT;
	if (len > (long)MFD_NAME_MAX_LEN + 1)
		return -EINVAL;
	char *name = (char *)kmalloc(len + MFD_NAME_PREFIX_LEN, GFP_KERNEL);
	if (!name)
		return -ENOMEM;
	memcpy(name, MFD_NAME_PREFIX, MFD_NAME_PREFIX_LEN);
	long error;
	if (copy_from_user(name + MFD_NAME_PREFIX_LEN, uname, len)) {
		error = -EFAULT;
		goto err_name;
	}
	/* The name changed under us: refuse rather than keep a truncated copy. */
	if (name[len + MFD_NAME_PREFIX_LEN - 1]) {
		error = -EFAULT;
		goto err_name;
	}
	{
		int fd = get_unused_fd_flags((flags & MFD_CLOEXEC) ? O_CLOEXEC : 0);
		if (fd < 0) {
			error = fd;
			goto err_name;
		}
		struct file *file;
		if (flags & MFD_HUGETLB) {
			struct user_struct *user = nullptr;
			file = hugetlb_file_setup(name, 0, VM_NORESERVE, &user, HUGETLB_ANONHUGE_INODE,
						  (int)((flags >> MFD_HUGE_SHIFT) & MFD_HUGE_MASK));
		} else {
			file = shmem_file_setup(name, 0, SHMEM_FLAG_NORESERVE);
		}
		if (IS_ERR(file)) {
			error = PTR_ERR(file);
			put_unused_fd((unsigned int)fd);
			goto err_name;
		}
		file->f_mode |= FM_LSEEK | FM_PREAD | FM_PWRITE;
		file->f_flags |= O_BIG_FILE;
		if (flags & MFD_ALLOW_SEALING)
			*memfd_file_seals_ptr(file) &= ~(unsigned int)F_SEAL_SEAL;
		fd_install((unsigned int)fd, file);
		kfree(name);
		return fd;
	}
err_name:
	kfree(name);
	return error;
}

SYSCALL_ENTRY64(__x64_sys_memfd_create, sys_memfd_create)
SYSCALL_ENTRY32(__ia32_sys_memfd_create, sys_memfd_create)
