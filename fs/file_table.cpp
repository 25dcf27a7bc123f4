/*
 * File objects: allocation against the system-wide limit, pseudo files, and the final
 * release, which a user task runs as task work before it returns to user mode and kernel
 * threads hand to a delayed work item.
 */
#include <quarn/fsnotify.h>
#include <quarn/eventpoll.h>
#include <quarn/filelock.h>
#include <quarn/pid.h>
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/fs.h>
#include <quarn/sysctl.h>
#include <quarn/file.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/cdev.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/task_work.h>
#include <quarn/workqueue.h>
#include <quarn/llist.h>
#include <quarn/percpu_counter.h>
#include <quarn/preempt.h>
#include <quarn/mm.h>
#include <quarn/vmstat.h>
#include <quarn/err.h>
#include <quarn/rcupdate.h>
#include "internal.h"

struct files_stat_struct files_stat = { 0, 0, 8192 };
static struct kmem_cache *filp_cachep;
static struct percpu_counter nr_files;
static unsigned long old_max;

unsigned long get_max_files(void)
{
	return files_stat.max_files;
}

static long get_nr_files(void)
{
	return percpu_counter_read_positive(&nr_files);
}

static void file_free_rcu(struct rcu_head *head)
{
	kmem_cache_free(filp_cachep, container_of(head, struct file, f_u.fu_rcuhead));
}

/* Lookups read the count of a file found in a table without a reference: free after RCU. */
static void file_free(struct file *f)
{
	if (!(f->f_mode & FM_NOACCOUNT))
		percpu_counter_dec(&nr_files);
	call_rcu(&f->f_u.fu_rcuhead, file_free_rcu);
}

static struct file *__alloc_file(int flags, const struct cred *cred)
{
	struct file *f = (struct file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (unlikely(!f))
		return (struct file *)ERR_PTR(-ENOMEM);
	/* Credentials are not reference-counted yet: the opener's record outlives its files. */
	f->f_cred = cred;
	atomic_long_set(&f->f_count, 1);
	rwlock_init(&f->f_owner.lock);
	spin_lock_init(&f->f_lock);
	mutex_init(&f->f_pos_lock);
	INIT_LIST_HEAD(&f->f_ep_links);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	INIT_LIST_HEAD(&f->f_tfile_llink);
	f->f_flags = flags;
	f->f_mode = ((flags + 1) & O_ACCMODE) | (flags & FM_NONOTIFY);
	return f;
}

struct file *alloc_empty_file(int flags, const struct cred *cred)
{
	if (get_nr_files() >= (long)files_stat.max_files && !capable(CAP_SYS_ADMIN)) {
		if (percpu_counter_sum_positive(&nr_files) >= (long)files_stat.max_files) {
			long nr = get_nr_files();
			if (nr > (long)old_max) {
				pr_info("VFS: file-max limit %lu reached\n", get_max_files());
				old_max = nr;
			}
			return (struct file *)ERR_PTR(-ENFILE);
		}
	}
	struct file *f = __alloc_file(flags, cred);
	if (!IS_ERR(f))
		percpu_counter_inc(&nr_files);
	return f;
}

struct file *alloc_empty_file_noaccount(int flags, const struct cred *cred)
{
	struct file *f = __alloc_file(flags, cred);
	if (!IS_ERR(f))
		f->f_mode |= FM_NOACCOUNT;
	return f;
}

static struct file *alloc_file(const struct path *path, int flags, const struct file_operations *fop)
{
	struct file *file = alloc_empty_file(flags, current->cred);
	if (IS_ERR(file))
		return file;
	file->f_path = *path;
	file->f_inode = path->dentry->d_inode;
	file->f_mapping = path->dentry->d_inode->i_mapping;
	file->f_wb_err = errseq_sample(&file->f_mapping->wb_err);
	if ((file->f_mode & FM_READ) && (fop->read || fop->read_iter))
		file->f_mode |= FM_CAN_READ;
	if ((file->f_mode & FM_WRITE) && (fop->write || fop->write_iter))
		file->f_mode |= FM_CAN_WRITE;
	file->f_mode |= FM_OPENED;
	file->f_op = fop;
	if ((file->f_mode & (FM_READ | FM_WRITE)) == FM_READ)
		atomic_inc(&path->dentry->d_inode->i_readcount);
	return file;
}

static const struct dentry_operations anon_ops = {
	.d_dname = simple_dname,
};

struct file *alloc_file_pseudo(struct inode *inode, struct vfsmount *mnt, const char *name,
			       int flags, const struct file_operations *fops)
{
	struct qstr qname = QSTR_INIT(name, strlen(name));
	struct path path;
	path.dentry = d_alloc_pseudo(mnt->mnt_sb, &qname);
	if (!path.dentry)
		return (struct file *)ERR_PTR(-ENOMEM);
	if (!mnt->mnt_sb->s_d_op)
		d_set_d_op(path.dentry, &anon_ops);
	path.mnt = mntget(mnt);
	d_instantiate(path.dentry, inode);
	struct file *file = alloc_file(&path, flags, fops);
	if (IS_ERR(file)) {
		ihold(inode);
		path_put(&path);
	}
	return file;
}

struct file *alloc_file_clone(struct file *base, int flags, const struct file_operations *fops)
{
	struct file *f = alloc_file(&base->f_path, flags, fops);
	if (!IS_ERR(f)) {
		path_get(&f->f_path);
		f->f_mapping = base->f_mapping;
	}
	return f;
}

/* A file that never reached FM_OPENED: its path, if set, is dropped without `release`. */
void file_free_unopened(struct file *file)
{
	if (file->f_path.dentry && file->f_path.dentry != (struct dentry *)-1L)
		path_put(&file->f_path);
	file_free(file);
}

static void __fput(struct file *file)
{
	if (unlikely(!(file->f_mode & FM_OPENED))) {
		file_free_unopened(file);
		return;
	}
	struct dentry *dentry = file->f_path.dentry;
	struct vfsmount *mnt = file->f_path.mnt;
	struct inode *inode = file->f_inode;
	fmode_t mode = file->f_mode;

	might_sleep();
	fsnotify_close(file);
	eventpoll_release(file);
	locks_remove_file(file);
	if (file->f_op->fasync && (file->f_flags & O_ASYNC_NOTIFY))
		file->f_op->fasync(-1, file, 0);
	if (file->f_op->release)
		file->f_op->release(inode, file);
	if (unlikely(S_ISCHR(inode->i_mode) && inode->i_cdev != nullptr && !(mode & FM_PATH)))
		cdev_put(inode->i_cdev);
	if ((mode & (FM_READ | FM_WRITE)) == FM_READ)
		atomic_dec(&inode->i_readcount);
	if (mode & FM_WRITER) {
		put_write_access(inode);
		__mnt_drop_write(mnt);
	}
	put_pid(file->f_owner.pid);
	dput(dentry);
	if (unlikely(mode & FM_NEED_UNMOUNT))
		dissolve_on_fput(mnt);
	mntput(mnt);
	file_free(file);
}

static LLIST_HEAD(delayed_fput_list);

static void delayed_fput(struct work_struct *)
{
	struct llist_node *node = llist_del_all(&delayed_fput_list);
	/* The list is last-in first-out: reverse it so files go in the order they were put. */
	node = llist_reverse_order(node);
	while (node) {
		struct llist_node *next = node->next;
		__fput(llist_entry(node, struct file, f_u.fu_llist));
		node = next;
	}
}

static DECLARE_DELAYED_WORK(delayed_fput_work, delayed_fput);

static void ____fput(struct callback_head *work)
{
	__fput(container_of(work, struct file, f_u.fu_rcuhead));
}

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	flush_delayed_work(&delayed_fput_work);
}

void fput_many(struct file *file, unsigned int refs)
{
	if (atomic64_add_return(-(s64)refs, &file->f_count) != 0)
		return;
	struct task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&file->f_u.fu_rcuhead, ____fput);
		if (!task_work_add(task, &file->f_u.fu_rcuhead, true))
			return;
		/* The task is exiting and runs no more work: fall back to the work item. */
	}
	if (llist_add(&file->f_u.fu_llist, &delayed_fput_list))
		schedule_delayed_work(&delayed_fput_work, 1);
}

void fput(struct file *file)
{
	fput_many(file, 1);
}

void __fput_sync(struct file *file)
{
	if (atomic64_add_return(-1, &file->f_count) == 0) {
		BUG_ON(!(current->flags & PF_KTHREAD));
		__fput(file);
	}
}

void __init files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(struct file), __alignof__(struct file),
					SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	if (percpu_counter_init(&nr_files, 0, GFP_KERNEL))
		panic("VFS: cannot count files");
	files_cache_init();
}

/* A tenth of the memory, in kilobytes, left after a reserve for what is in use; at least 8192. */
void __init files_maxfiles_init(void)
{
	unsigned long nr_pages = totalram_pages();
	unsigned long memreserve = (nr_pages - global_zone_page_state(NR_FREE_PAGES)) * 3 / 2;
	memreserve = min(memreserve, nr_pages - 1);
	unsigned long n = ((nr_pages - memreserve) * (PAGE_SIZE / 1024)) / 10;
	files_stat.max_files = max(n, (unsigned long)8192);
}

long get_nr_files_for_report(void)
{
	return get_nr_files();
}

/* "file-nr": open files, free files (always 0) and the limit. */
int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	/* Summed exactly: the per-CPU deltas are as large as a small system's whole count. */
	files_stat.nr_files = percpu_counter_sum_positive(&nr_files);
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}
