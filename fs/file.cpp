/*
 * Descriptor tables: reserving the lowest free descriptor, growing the table, installing,
 * closing, close-on-exec, the copy at fork, light lookups for system calls and dup.
 *
 * files->file_lock guards every change of a table. Readers find a file under RCU: a grown
 * table is published after it is filled, old ones are freed after a grace period, and slot
 * stores are release stores.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/rcupdate.h>
#include <quarn/bitops.h>
#include <quarn/string.h>
#include <quarn/syscalls.h>
#include <quarn/err.h>
#include <quarn/log2.h>
#include <asm/syscall.h>
#include "internal.h"

/* sysctl_nr_open ("nr_open") is defined with the other limits in kernel/sys.cpp. */
const unsigned int sysctl_nr_open_min = BITS_PER_LONG;
const unsigned int sysctl_nr_open_max = (unsigned int)(((unsigned long)INT_MAX / sizeof(void *)) & -BITS_PER_LONG);

struct files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.resize_in_progress = false,
	.resize_wait = __WAIT_QUEUE_HEAD_INITIALIZER(init_files.resize_wait),
	.fdt = &init_files.fdtab,
	.fdtab = {
		.max_fds = NR_OPEN_DEFAULT,
		.fd = &init_files.fd_array[0],
		.close_on_exec = init_files.close_on_exec_init,
		.open_fds = init_files.open_fds_init,
		.full_fds_bits = init_files.full_fds_bits_init,
		.rcu = {},
	},
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
	.next_fd = 0,
	.close_on_exec_init = {},
	.open_fds_init = {},
	.full_fds_bits_init = {},
	.fd_array = {},
};

static struct kmem_cache *files_cachep;

void files_cache_init(void)
{
	if (files_cachep)
		return;
	files_cachep = kmem_cache_create("files_cache", sizeof(struct files_struct),
					 __alignof__(struct files_struct),
					 SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

/* --- tables --------------------------------------------------------------------------------- */

void __free_fdtable(struct fdtable *fdt)
{
	kvfree(fdt->fd);
	kvfree(fdt->open_fds);
	kfree(fdt);
}

static void free_fdtable_rcu(struct rcu_head *rcu)
{
	__free_fdtable(container_of(rcu, struct fdtable, rcu));
}

#define BITBIT_NR(nr)   BITS_TO_LONGS(BITS_TO_LONGS(nr))
#define BITBIT_SIZE(nr) (BITBIT_NR(nr) * sizeof(long))

static void copy_fd_bitmaps(struct fdtable *nfdt, struct fdtable *ofdt, unsigned int count)
{
	unsigned int cpy = count / BITS_PER_BYTE;
	unsigned int set = (nfdt->max_fds - count) / BITS_PER_BYTE;
	memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
	memset((char *)nfdt->open_fds + cpy, 0, set);
	memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
	memset((char *)nfdt->close_on_exec + cpy, 0, set);
	cpy = BITBIT_SIZE(count);
	set = BITBIT_SIZE(nfdt->max_fds) - cpy;
	memcpy(nfdt->full_fds_bits, ofdt->full_fds_bits, cpy);
	memset((char *)nfdt->full_fds_bits + cpy, 0, set);
}

static void copy_fdtable(struct fdtable *nfdt, struct fdtable *ofdt)
{
	BUG_ON(nfdt->max_fds < ofdt->max_fds);
	size_t cpy = ofdt->max_fds * sizeof(struct file *);
	size_t set = (nfdt->max_fds - ofdt->max_fds) * sizeof(struct file *);
	memcpy(nfdt->fd, ofdt->fd, cpy);
	memset((char *)nfdt->fd + cpy, 0, set);
	copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

struct fdtable *alloc_fdtable(unsigned int nr)
{
	/* 128 descriptors times the smallest power of two above nr/128: whole 1 KiB steps. */
	nr /= (1024 / sizeof(struct file *));
	nr = roundup_pow_of_two(nr + 1);
	nr *= (1024 / sizeof(struct file *));
	if (unlikely(nr > sysctl_nr_open))
		nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG - 1)) + 1;

	struct fdtable *fdt = (struct fdtable *)kmalloc(sizeof(*fdt), GFP_KERNEL_ACCOUNT);
	if (!fdt)
		return nullptr;
	fdt->max_fds = nr;
	void *data = kvmalloc(nr * sizeof(struct file *), GFP_KERNEL_ACCOUNT);
	if (!data)
		goto out_fdt;
	fdt->fd = (struct file **)data;
	data = kvmalloc(max_t(size_t, 2 * nr / BITS_PER_BYTE + BITBIT_SIZE(nr), (size_t)64),
			GFP_KERNEL_ACCOUNT);
	if (!data)
		goto out_arr;
	fdt->open_fds = (unsigned long *)data;
	data = (char *)data + nr / BITS_PER_BYTE;
	fdt->close_on_exec = (unsigned long *)data;
	data = (char *)data + nr / BITS_PER_BYTE;
	fdt->full_fds_bits = (unsigned long *)data;
	return fdt;

out_arr:
	kvfree(fdt->fd);
out_fdt:
	kfree(fdt);
	return nullptr;
}

/*
 * Replaces the table by one that holds `nr`. Caller holds file_lock, which is dropped while
 * allocating. Answers 1 on success, negative on failure.
 */
static int expand_fdtable(struct files_struct *files, unsigned int nr)
{
	spin_unlock(&files->file_lock);
	struct fdtable *new_fdt = alloc_fdtable(nr);
	/* A table shared with other threads may be read without the lock: let readers finish. */
	if (atomic_read(&files->count) > 1)
		synchronize_rcu();
	spin_lock(&files->file_lock);
	if (!new_fdt)
		return -ENOMEM;
	if (unlikely(new_fdt->max_fds <= nr)) {
		__free_fdtable(new_fdt);
		return -EMFILE;
	}
	struct fdtable *cur_fdt = files_fdtable(files);
	BUG_ON(nr < cur_fdt->max_fds);
	copy_fdtable(new_fdt, cur_fdt);
	rcu_assign_pointer(files->fdt, new_fdt);
	if (cur_fdt != &files->fdtab)
		call_rcu(&cur_fdt->rcu, free_fdtable_rcu);
	smp_wmb();
	return 1;
}

/* 0: big enough; 1: replaced (the lock was dropped); negative: error. Caller holds file_lock. */
int expand_files(struct files_struct *files, unsigned int nr)
{
	int expanded = 0;
repeat:
	struct fdtable *fdt = files_fdtable(files);
	if (nr < fdt->max_fds)
		return expanded;
	if (nr >= sysctl_nr_open)
		return -EMFILE;
	if (unlikely(files->resize_in_progress)) {
		spin_unlock(&files->file_lock);
		expanded = 1;
		wait_event(files->resize_wait, !files->resize_in_progress);
		spin_lock(&files->file_lock);
		goto repeat;
	}
	files->resize_in_progress = true;
	expanded = expand_fdtable(files, nr);
	files->resize_in_progress = false;
	wake_up_all(&files->resize_wait);
	return expanded;
}

static inline void __set_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->close_on_exec);
}

static inline void __clear_close_on_exec(unsigned int fd, struct fdtable *fdt)
{
	if (test_bit(fd, fdt->close_on_exec))
		__clear_bit(fd, fdt->close_on_exec);
}

static inline void __set_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__set_bit(fd, fdt->open_fds);
	fd /= BITS_PER_LONG;
	if (!~fdt->open_fds[fd])
		__set_bit(fd, fdt->full_fds_bits);
}

static inline void __clear_open_fd(unsigned int fd, struct fdtable *fdt)
{
	__clear_bit(fd, fdt->open_fds);
	__clear_bit(fd / BITS_PER_LONG, fdt->full_fds_bits);
}

static unsigned int count_open_files(struct fdtable *fdt)
{
	unsigned int size = fdt->max_fds;
	unsigned int i;
	for (i = size / BITS_PER_LONG; i > 0;)
		if (fdt->open_fds[--i])
			break;
	return (i + 1) * BITS_PER_LONG;
}

struct files_struct *dup_fd(struct files_struct *oldf, int *errorp)
{
	*errorp = -ENOMEM;
	struct files_struct *newf = (struct files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		return nullptr;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	newf->resize_in_progress = false;
	init_waitqueue_head(&newf->resize_wait);
	newf->next_fd = 0;
	struct fdtable *new_fdt = &newf->fdtab;
	new_fdt->max_fds = NR_OPEN_DEFAULT;
	new_fdt->close_on_exec = newf->close_on_exec_init;
	new_fdt->open_fds = newf->open_fds_init;
	new_fdt->full_fds_bits = newf->full_fds_bits_init;
	new_fdt->fd = &newf->fd_array[0];

	spin_lock(&oldf->file_lock);
	struct fdtable *old_fdt = files_fdtable(oldf);
	unsigned int open_files = count_open_files(old_fdt);
	while (unlikely(open_files > new_fdt->max_fds)) {
		spin_unlock(&oldf->file_lock);
		if (new_fdt != &newf->fdtab)
			__free_fdtable(new_fdt);
		new_fdt = alloc_fdtable(open_files - 1);
		if (!new_fdt) {
			*errorp = -ENOMEM;
			goto out_release;
		}
		if (unlikely(new_fdt->max_fds < open_files)) {
			__free_fdtable(new_fdt);
			*errorp = -EMFILE;
			goto out_release;
		}
		spin_lock(&oldf->file_lock);
		old_fdt = files_fdtable(oldf);
		open_files = count_open_files(old_fdt);
	}
	copy_fd_bitmaps(new_fdt, old_fdt, open_files);
	{
		struct file **old_fds = old_fdt->fd;
		struct file **new_fds = new_fdt->fd;
		for (unsigned int i = open_files; i != 0; i--) {
			struct file *f = *old_fds++;
			if (f) {
				get_file(f);
			} else {
				/* Reserved by an open still in progress in another thread. */
				__clear_open_fd(open_files - i, new_fdt);
			}
			rcu_assign_pointer(*new_fds++, f);
		}
		spin_unlock(&oldf->file_lock);
		memset(new_fds, 0, (new_fdt->max_fds - open_files) * sizeof(struct file *));
	}
	rcu_assign_pointer(newf->fdt, new_fdt);
	return newf;

out_release:
	kmem_cache_free(files_cachep, newf);
	return nullptr;
}

static void close_files(struct files_struct *files)
{
	/* Nobody else can reach the table any more: no lock needed. */
	struct fdtable *fdt = files->fdt;
	unsigned int i, j = 0;
	for (;;) {
		i = j * BITS_PER_LONG;
		if (i >= fdt->max_fds)
			break;
		unsigned long set = fdt->open_fds[j++];
		while (set) {
			if (set & 1) {
				struct file *file = xchg(&fdt->fd[i], nullptr);
				if (file) {
					(void)filp_close(file, files);
					cond_resched();
				}
			}
			i++;
			set >>= 1;
		}
	}
}

void put_files_struct(struct files_struct *files)
{
	if (atomic_dec_and_test(&files->count)) {
		if (files == &init_files) {
			/* The boot table is static: it is never freed. */
			atomic_set(&files->count, 1);
			return;
		}
		close_files(files);
		struct fdtable *fdt = files->fdt;
		if (fdt != &files->fdtab)
			__free_fdtable(fdt);
		kmem_cache_free(files_cachep, files);
	}
}

void reset_files_struct(struct files_struct *files)
{
	struct task_struct *tsk = current;
	task_lock(tsk);
	struct files_struct *old = tsk->files;
	tsk->files = files;
	task_unlock(tsk);
	put_files_struct(old);
}

void exit_files(struct task_struct *tsk)
{
	struct files_struct *files = tsk->files;
	if (files) {
		task_lock(tsk);
		tsk->files = nullptr;
		task_unlock(tsk);
		put_files_struct(files);
	}
}

int unshare_files(struct files_struct **displaced)
{
	struct task_struct *task = current;
	int error;
	struct files_struct *copy = dup_fd(task->files, &error);
	if (!copy) {
		*displaced = nullptr;
		return error;
	}
	*displaced = task->files;
	task_lock(task);
	task->files = copy;
	task_unlock(task);
	return 0;
}

/* --- reserving, installing, closing ----------------------------------------------------------- */

static unsigned int find_next_fd(struct fdtable *fdt, unsigned int start)
{
	unsigned int maxfd = fdt->max_fds;
	unsigned int maxbit = maxfd / BITS_PER_LONG;
	unsigned int bitbit = start / BITS_PER_LONG;
	bitbit = find_next_zero_bit(fdt->full_fds_bits, maxbit, bitbit) * BITS_PER_LONG;
	if (bitbit > maxfd)
		return maxfd;
	if (bitbit > start)
		start = bitbit;
	return find_next_zero_bit(fdt->open_fds, maxfd, start);
}

int __alloc_fd(struct files_struct *files, unsigned int start, unsigned int end, unsigned int flags)
{
	unsigned int fd;
	int error;
	struct fdtable *fdt;

	spin_lock(&files->file_lock);
repeat:
	fdt = files_fdtable(files);
	fd = start;
	if (fd < files->next_fd)
		fd = files->next_fd;
	if (fd < fdt->max_fds)
		fd = find_next_fd(fdt, fd);
	error = -EMFILE;
	if (fd >= end)
		goto out;
	error = expand_files(files, fd);
	if (error < 0)
		goto out;
	if (error)
		goto repeat;
	if (start <= files->next_fd)
		files->next_fd = fd + 1;
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	error = fd;
	if (READ_ONCE(fdt->fd[fd]) != nullptr) {
		pr_warn("alloc_fd: slot %d not NULL!\n", fd);
		rcu_assign_pointer(fdt->fd[fd], nullptr);
	}
out:
	spin_unlock(&files->file_lock);
	return error;
}

int get_unused_fd_flags(unsigned int flags)
{
	return __alloc_fd(current->files, 0, rlimit(RLIMIT_NOFILE), flags);
}

static void __put_unused_fd(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	__clear_open_fd(fd, fdt);
	if (fd < files->next_fd)
		files->next_fd = fd;
}

void put_unused_fd(unsigned int fd)
{
	struct files_struct *files = current->files;
	spin_guard g(&files->file_lock);
	__put_unused_fd(files, fd);
}

void __fd_install(struct files_struct *files, unsigned int fd, struct file *file)
{
	rcu_read_lock_sched();
	if (unlikely(files->resize_in_progress)) {
		rcu_read_unlock_sched();
		spin_lock(&files->file_lock);
		struct fdtable *fdt = files_fdtable(files);
		BUG_ON(fdt->fd[fd] != nullptr);
		rcu_assign_pointer(fdt->fd[fd], file);
		spin_unlock(&files->file_lock);
		return;
	}
	smp_rmb();
	struct fdtable *fdt = rcu_dereference(files->fdt);
	BUG_ON(fdt->fd[fd] != nullptr);
	rcu_assign_pointer(fdt->fd[fd], file);
	rcu_read_unlock_sched();
}

void fd_install(unsigned int fd, struct file *file)
{
	__fd_install(current->files, fd, file);
}

static struct file *pick_file(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = files_fdtable(files);
	if (fd >= fdt->max_fds)
		return nullptr;
	struct file *file = fdt->fd[fd];
	if (file) {
		rcu_assign_pointer(fdt->fd[fd], nullptr);
		__put_unused_fd(files, fd);
	}
	return file;
}

int __close_fd(struct files_struct *files, unsigned int fd)
{
	spin_lock(&files->file_lock);
	struct file *file = pick_file(files, fd);
	spin_unlock(&files->file_lock);
	if (!file)
		return -EBADF;
	return filp_close(file, files);
}

int __close_fd_get_file(unsigned int fd, struct file **res)
{
	struct files_struct *files = current->files;
	spin_lock(&files->file_lock);
	struct file *file = pick_file(files, fd);
	if (!file) {
		spin_unlock(&files->file_lock);
		*res = nullptr;
		return -ENOENT;
	}
	get_file(file);
	spin_unlock(&files->file_lock);
	*res = file;
	return filp_close(file, files);
}

void do_close_on_exec(struct files_struct *files)
{
	unsigned int i;
	spin_lock(&files->file_lock);
	for (i = 0;; i++) {
		struct fdtable *fdt = files_fdtable(files);
		unsigned int fd = i * BITS_PER_LONG;
		if (fd >= fdt->max_fds)
			break;
		unsigned long set = fdt->close_on_exec[i];
		if (!set)
			continue;
		fdt->close_on_exec[i] = 0;
		for (; set; fd++, set >>= 1) {
			if (!(set & 1))
				continue;
			struct file *file = fdt->fd[fd];
			if (!file)
				continue;
			rcu_assign_pointer(fdt->fd[fd], nullptr);
			__put_unused_fd(files, fd);
			spin_unlock(&files->file_lock);
			(void)filp_close(file, files);
			cond_resched();
			spin_lock(&files->file_lock);
		}
	}
	spin_unlock(&files->file_lock);
}

void set_close_on_exec(unsigned int fd, int flag)
{
	struct files_struct *files = current->files;
	spin_guard g(&files->file_lock);
	struct fdtable *fdt = files_fdtable(files);
	if (flag)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
}

bool get_close_on_exec(unsigned int fd)
{
	struct files_struct *files = current->files;
	rcu_read_lock_sched();
	struct fdtable *fdt = files_fdtable(files);
	bool res = fd < fdt->max_fds && test_bit(fd, fdt->close_on_exec);
	rcu_read_unlock_sched();
	return res;
}

/* --- lookups ------------------------------------------------------------------------------------ */

struct file *fcheck_files(struct files_struct *files, unsigned int fd)
{
	struct fdtable *fdt = rcu_dereference(files->fdt);
	if (fd < fdt->max_fds) {
		fd = array_index_nospec(fd, fdt->max_fds);
		return rcu_dereference(fdt->fd[fd]);
	}
	return nullptr;
}

static struct file *__fget(unsigned int fd, fmode_t mask, unsigned int refs)
{
	struct files_struct *files = current->files;
	struct file *file;
	rcu_read_lock_sched();
loop:
	file = fcheck_files(files, fd);
	if (file) {
		/* A file being closed may have reached a count of zero: try again. */
		if (file->f_mode & mask) {
			file = nullptr;
		} else {
			s64 c = atomic64_read(&file->f_count);
			do {
				if (c == 0)
					goto loop;
			} while (!atomic64_try_cmpxchg(&file->f_count, &c, c + refs));
			/* The slot may have been reused meanwhile: recheck it still holds this file. */
			if (unlikely(file != fcheck_files(files, fd))) {
				rcu_read_unlock_sched();
				fput_many(file, refs);
				rcu_read_lock_sched();
				goto loop;
			}
		}
	}
	rcu_read_unlock_sched();
	return file;
}

struct file *fget_many(unsigned int fd, unsigned int refs)
{
	return __fget(fd, FM_PATH, refs);
}

struct file *fget(unsigned int fd)
{
	return __fget(fd, FM_PATH, 1);
}

struct file *fget_raw(unsigned int fd)
{
	return __fget(fd, 0, 1);
}

/*
 * A table used by one task only needs no references for a lookup. The boot table is the
 * exception: every kernel thread reaches it through its copy of the boot task's record.
 */
static unsigned long __fget_light(unsigned int fd, fmode_t mask)
{
	struct files_struct *files = current->files;
	if (atomic_read(&files->count) == 1 && files != &init_files) {
		struct file *file = fcheck_files(files, fd);
		if (!file || unlikely(file->f_mode & mask))
			return 0;
		return (unsigned long)file;
	}
	struct file *file = __fget(fd, mask, 1);
	if (!file)
		return 0;
	return FDPUT_FPUT | (unsigned long)file;
}

unsigned long __fdget(unsigned int fd)
{
	return __fget_light(fd, FM_PATH);
}

unsigned long __fdget_raw(unsigned int fd)
{
	return __fget_light(fd, 0);
}

unsigned long __fdget_pos(unsigned int fd)
{
	unsigned long v = __fdget(fd);
	struct file *file = (struct file *)(v & ~3UL);
	if (file && (file->f_mode & FM_ATOMIC_POS)) {
		if (file_count(file) > 1) {
			v |= FDPUT_POS_UNLOCK;
			mutex_lock(&file->f_pos_lock);
		}
	}
	return v;
}

void __f_unlock_pos(struct file *f)
{
	mutex_unlock(&f->f_pos_lock);
}

/* --- dup ------------------------------------------------------------------------------------------ */

/* Caller holds file_lock; it is released. */
static int do_dup2(struct files_struct *files, struct file *file, unsigned int fd, unsigned int flags)
{
	struct fdtable *fdt = files_fdtable(files);
	struct file *tofree = fdt->fd[fd];
	if (!tofree && test_bit(fd, fdt->open_fds))
		goto Ebusy;
	get_file(file);
	rcu_assign_pointer(fdt->fd[fd], file);
	__set_open_fd(fd, fdt);
	if (flags & O_CLOEXEC)
		__set_close_on_exec(fd, fdt);
	else
		__clear_close_on_exec(fd, fdt);
	spin_unlock(&files->file_lock);
	if (tofree)
		(void)filp_close(tofree, files);
	return fd;
Ebusy:
	spin_unlock(&files->file_lock);
	return -EBUSY;
}

int replace_fd(unsigned int fd, struct file *file, unsigned int flags)
{
	struct files_struct *files = current->files;
	if (!file)
		return __close_fd(files, fd);
	if (fd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, fd);
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err;
	}
	return do_dup2(files, file, fd, flags);
}

long ksys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	struct files_struct *files = current->files;
	if ((flags & ~O_CLOEXEC) != 0)
		return -EINVAL;
	if (unlikely(oldfd == newfd))
		return -EINVAL;
	if (newfd >= rlimit(RLIMIT_NOFILE))
		return -EBADF;
	spin_lock(&files->file_lock);
	int err = expand_files(files, newfd);
	struct file *file = fcheck_files(files, oldfd);
	if (unlikely(!file)) {
		spin_unlock(&files->file_lock);
		return -EBADF;
	}
	if (unlikely(err < 0)) {
		spin_unlock(&files->file_lock);
		return err == -EMFILE ? -EBADF : err;
	}
	return do_dup2(files, file, newfd, flags);
}

static long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags)
{
	return ksys_dup3(oldfd, newfd, flags);
}

static long sys_dup2(unsigned int oldfd, unsigned int newfd)
{
	if (unlikely(newfd == oldfd)) {
		rcu_read_lock_sched();
		long retval = fcheck_files(current->files, oldfd) ? (long)oldfd : -EBADF;
		rcu_read_unlock_sched();
		return retval;
	}
	return ksys_dup3(oldfd, newfd, 0);
}

long ksys_dup(unsigned int fildes)
{
	struct file *file = fget_raw(fildes);
	if (!file)
		return -EBADF;
	int ret = get_unused_fd_flags(0);
	if (ret >= 0)
		fd_install(ret, file);
	else
		fput(file);
	return ret;
}

static long sys_dup(unsigned int fildes)
{
	return ksys_dup(fildes);
}

int f_dupfd(unsigned int from, struct file *file, unsigned int flags)
{
	if (from >= rlimit(RLIMIT_NOFILE))
		return -EINVAL;
	int err = __alloc_fd(current->files, from, rlimit(RLIMIT_NOFILE), flags);
	if (err >= 0) {
		get_file(file);
		fd_install(err, file);
	}
	return err;
}

int iterate_fd(struct files_struct *files, unsigned int n,
	       int (*f)(const void *, struct file *, unsigned int), const void *p)
{
	int res = 0;
	if (!files)
		return 0;
	spin_lock(&files->file_lock);
	for (struct fdtable *fdt = files_fdtable(files); n < fdt->max_fds; n++) {
		struct file *file = fdt->fd[n];
		if (!file)
			continue;
		res = f(p, file, n);
		if (res)
			break;
	}
	spin_unlock(&files->file_lock);
	return res;
}

SYSCALL_ENTRY64(__x64_sys_dup, sys_dup)
SYSCALL_ENTRY32(__ia32_sys_dup, sys_dup)
SYSCALL_ENTRY64(__x64_sys_dup2, sys_dup2)
SYSCALL_ENTRY32(__ia32_sys_dup2, sys_dup2)
SYSCALL_ENTRY64(__x64_sys_dup3, sys_dup3)
SYSCALL_ENTRY32(__ia32_sys_dup3, sys_dup3)
