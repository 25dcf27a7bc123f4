/*
 * proc inodes: the proc inode record, inodes built from entries, and the guarded file
 * operations through which every entry file is reached, so that an owner can remove its
 * entry while files are open: once removal has begun no caller enters the owner's methods,
 * and the owner's release runs exactly once per successful open.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/err.h>
#include <quarn/bug.h>
#include <quarn/completion.h>
#include <quarn/pagemap.h>
#include <quarn/stat.h>
#include <uapi/quarn/poll.h>
#include "internal.h"

static struct kmem_cache *proc_inode_cachep;
static struct kmem_cache *pde_opener_cache;

#define PDE_UNUSE_BIAS ((int)(1U << 31))

static struct inode *proc_alloc_inode(struct super_block *sb)
{
	struct proc_inode *ei = (struct proc_inode *)kmem_cache_alloc(proc_inode_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	ei->pid = nullptr;
	ei->fd = 0;
	ei->op.proc_get_link = nullptr;
	ei->pde = nullptr;
	ei->sysctl = nullptr;
	ei->sysctl_entry = nullptr;
	ei->ns_ops = nullptr;
	return &ei->vfs_inode;
}

static void proc_free_inode(struct inode *inode)
{
	kmem_cache_free(proc_inode_cachep, PROC_I(inode));
}

static void proc_evict_inode(struct inode *inode)
{
	truncate_inode_pages_final(&inode->i_data);
	clear_inode(inode);
	struct proc_inode *ei = PROC_I(inode);
	put_pid(ei->pid);
	ei->pid = nullptr;
	if (ei->pde) {
		pde_put(ei->pde);
		ei->pde = nullptr;
	}
	struct ctl_table_header *head = ei->sysctl;
	if (head) {
		WRITE_ONCE(ei->sysctl, nullptr);
		proc_sys_evict_inode(inode, head);
	}
}

static int proc_show_options(struct seq_file *seq, struct dentry *root)
{
	struct proc_fs_info *fs_info = proc_sb_info(root->d_sb);
	if (fs_info->pid_gid.val != 0)
		seq_printf(seq, ",gid=%u", fs_info->pid_gid.val);
	if (fs_info->hide_pid != HIDEPID_OFF)
		seq_printf(seq, ",hidepid=%u", fs_info->hide_pid);
	return 0;
}

const struct super_operations proc_sops = {
	.alloc_inode = proc_alloc_inode,
	.free_inode = proc_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = proc_evict_inode,
	.statfs = simple_statfs,
	.show_options = proc_show_options,
};

static void init_once(void *foo)
{
	struct proc_inode *ei = (struct proc_inode *)foo;
	inode_init_once(&ei->vfs_inode);
}

void proc_init_kmemcache(void)
{
	proc_inode_cachep = kmem_cache_create("proc_inode_cache", sizeof(struct proc_inode), 0,
					      SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT |
						      SLAB_PANIC,
					      init_once);
	pde_opener_cache = kmem_cache_create("pde_opener", sizeof(struct pde_opener), 0,
					     SLAB_ACCOUNT | SLAB_PANIC, nullptr);
	proc_entry_cache_init();
}

/* Enters the owner's operations unless removal has begun. */
bool use_pde(struct proc_dir_entry *pde)
{
	int v = atomic_read(&pde->in_use);
	do {
		if (v < 0)
			return false;
	} while (!atomic_try_cmpxchg(&pde->in_use, &v, v + 1));
	return true;
}

void unuse_pde(struct proc_dir_entry *pde)
{
	if (unlikely(atomic_add_return(-1, &pde->in_use) == PDE_UNUSE_BIAS))
		complete(pde->pde_unload_completion);
}

/* Entered with pde_unload_lock held; returns with it released. */
static void close_pdeo(struct proc_dir_entry *pde, struct pde_opener *pdeo)
{
	if (pdeo->closing) {
		DECLARE_COMPLETION_ONSTACK(c);
		pdeo->c = &c;
		spin_unlock(&pde->pde_unload_lock);
		wait_for_completion(&c);
		return;
	}
	pdeo->closing = true;
	spin_unlock(&pde->pde_unload_lock);
	struct file *file = pdeo->file;
	if (pde->proc_fops && pde->proc_fops->release)
		pde->proc_fops->release(file_inode(file), file);
	else if (pde->proc_ops && pde->proc_ops->proc_release)
		pde->proc_ops->proc_release(file_inode(file), file);
	spin_lock(&pde->pde_unload_lock);
	list_del(&pdeo->lh);
	struct completion *c = pdeo->c;
	spin_unlock(&pde->pde_unload_lock);
	if (unlikely(c))
		complete(c);
	kmem_cache_free(pde_opener_cache, pdeo);
}

void proc_entry_rundown(struct proc_dir_entry *de)
{
	DECLARE_COMPLETION_ONSTACK(c);
	de->pde_unload_completion = &c;
	if (atomic_add_return(PDE_UNUSE_BIAS, &de->in_use) != PDE_UNUSE_BIAS)
		wait_for_completion(&c);
	spin_lock(&de->pde_unload_lock);
	while (!list_empty(&de->pde_openers)) {
		struct pde_opener *p = list_first_entry(&de->pde_openers, struct pde_opener, lh);
		close_pdeo(de, p);
		spin_lock(&de->pde_unload_lock);
	}
	spin_unlock(&de->pde_unload_lock);
}

/* The owner's methods, whichever of the two tables it filled. */
struct pde_methods {
	int (*open)(struct inode *, struct file *);
	ssize_t (*read)(struct file *, user_ptr<char>, size_t, loff_t *);
	ssize_t (*write)(struct file *, user_ptr<const char>, size_t, loff_t *);
	loff_t (*llseek)(struct file *, loff_t, int);
	int (*release)(struct inode *, struct file *);
	__poll_t (*poll)(struct file *, struct poll_table_struct *);
	long (*ioctl)(struct file *, unsigned int, unsigned long);
	int (*mmap)(struct file *, struct vm_area_struct *);
};

static struct pde_methods pde_methods_of(const struct proc_dir_entry *pde)
{
	struct pde_methods m = {};
	if (pde->proc_fops) {
		const struct file_operations *f = pde->proc_fops;
		m = { f->open, f->read, f->write, f->llseek, f->release, f->poll, f->unlocked_ioctl,
		      f->mmap };
	} else if (pde->proc_ops) {
		const struct proc_ops *p = pde->proc_ops;
		m = { p->proc_open, p->proc_read, p->proc_write, p->proc_lseek, p->proc_release,
		      p->proc_poll, p->proc_ioctl, p->proc_mmap };
	}
	return m;
}

static loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	loff_t rv = -EINVAL;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).llseek;
		rv = fn ? fn(file, offset, whence) : default_llseek(file, offset, whence);
		unuse_pde(pde);
	}
	return rv;
}

static ssize_t proc_reg_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	ssize_t rv = -EIO;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).read;
		if (fn)
			rv = fn(file, buf, count, ppos);
		unuse_pde(pde);
	}
	return rv;
}

static ssize_t proc_reg_write(struct file *file, user_ptr<const char> buf, size_t count,
			      loff_t *ppos)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	ssize_t rv = -EIO;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).write;
		if (fn)
			rv = fn(file, buf, count, ppos);
		unuse_pde(pde);
	}
	return rv;
}

#define DEFAULT_POLLMASK (POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM)

static __poll_t proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	__poll_t rv = DEFAULT_POLLMASK;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).poll;
		if (fn)
			rv = fn(file, pts);
		unuse_pde(pde);
	}
	return rv;
}

static long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	long rv = -ENOTTY;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).ioctl;
		if (fn)
			rv = fn(file, cmd, arg);
		unuse_pde(pde);
	}
	return rv;
}

static int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct proc_dir_entry *pde = PDE(file_inode(file));
	int rv = -EIO;
	if (use_pde(pde)) {
		auto fn = pde_methods_of(pde).mmap;
		if (fn)
			rv = fn(file, vma);
		unuse_pde(pde);
	}
	return rv;
}

static int proc_reg_open(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	struct pde_opener *pdeo = nullptr;
	if (!use_pde(pde))
		return -ENOENT;
	struct pde_methods m = pde_methods_of(pde);
	if (m.release) {
		pdeo = (struct pde_opener *)kmem_cache_alloc(pde_opener_cache, GFP_KERNEL);
		if (!pdeo) {
			unuse_pde(pde);
			return -ENOMEM;
		}
	}
	int rv = m.open ? m.open(inode, file) : 0;
	if (m.release) {
		if (rv == 0) {
			pdeo->file = file;
			pdeo->closing = false;
			pdeo->c = nullptr;
			spin_lock(&pde->pde_unload_lock);
			list_add(&pdeo->lh, &pde->pde_openers);
			spin_unlock(&pde->pde_unload_lock);
		} else {
			kmem_cache_free(pde_opener_cache, pdeo);
		}
	}
	unuse_pde(pde);
	return rv;
}

static int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = PDE(inode);
	spin_lock(&pde->pde_unload_lock);
	struct pde_opener *pdeo;
	list_for_each_entry(pdeo, &pde->pde_openers, lh) {
		if (pdeo->file == file) {
			close_pdeo(pde, pdeo);
			return 0;
		}
	}
	spin_unlock(&pde->pde_unload_lock);
	return 0;
}

const struct file_operations proc_reg_file_ops = {
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

static void proc_put_link(void *p)
{
	unuse_pde((struct proc_dir_entry *)p);
}

static const char *proc_get_link(struct dentry *dentry, struct inode *inode,
				 struct delayed_call *done)
{
	struct proc_dir_entry *pde = PDE(inode);
	if (!use_pde(pde))
		return (const char *)ERR_PTR(-EINVAL);
	set_delayed_call(done, proc_put_link, pde);
	return (const char *)pde->data;
}

const struct inode_operations proc_link_inode_operations = {
	.get_link = proc_get_link,
};

struct inode *proc_get_inode(struct super_block *sb, struct proc_dir_entry *de)
{
	struct inode *inode = new_inode(sb);
	if (!inode) {
		pde_put(de);
		return nullptr;
	}
	inode->i_ino = de->low_ino;
	inode->i_mtime = inode->i_atime = inode->i_ctime = current_time(inode);
	PROC_I(inode)->pde = de;
	if (S_ISDIR(de->mode) && !de->proc_iops) {
		make_empty_dir_inode(inode);
		inode->i_flags |= S_IMMUTABLE;
		return inode;
	}
	if (de->mode) {
		inode->i_mode = de->mode;
		inode->i_uid = de->uid;
		inode->i_gid = de->gid;
	}
	if (de->size)
		inode->i_size = de->size;
	if (de->nlink)
		set_nlink(inode, de->nlink);
	WARN_ON(!de->proc_iops);
	inode->i_op = de->proc_iops;
	if (S_ISREG(inode->i_mode)) {
		if (de->proc_fops || de->proc_ops)
			inode->i_fop = &proc_reg_file_ops;
	} else if (de->proc_fops) {
		inode->i_fop = de->proc_fops;
	}
	return inode;
}
