/*
 * kernfs attribute files: open and release, whole-buffer reads and writes under an active
 * reference, poll and change notification, and the shutdown of open files at removal.
 *
 * Lock order: an open file's prealloc_mutex, then its mutex, then the node's active reference;
 * kernfs_open_file_mutex before kernfs_open_node_lock.
 */
#include <quarn/seq_file.h>
#include <quarn/kernel.h>
#include <quarn/kernfs.h>
#include <quarn/slab.h>
#include <quarn/uaccess.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/workqueue.h>
#include "kernfs-internal.h"

/* One per file node with open files; in the node's attr.open. */
struct kernfs_open_node {
	atomic_t refcnt;
	atomic_t event;
	wait_queue_head_t poll;
	struct list_head files; /* guarded by kernfs_open_file_mutex */
};

static DEFINE_SPINLOCK(kernfs_open_node_lock);
static DEFINE_MUTEX(kernfs_open_file_mutex);
static DEFINE_SPINLOCK(kernfs_notify_lock);
/* The end marker is the list head's own address, so a queued node never has a null link. */
static struct kernfs_node *kernfs_notify_list = (struct kernfs_node *)&kernfs_notify_list;
#define KERNFS_NOTIFY_EOL ((struct kernfs_node *)&kernfs_notify_list)

#define KERNFS_IO_MAX 4096
#define KERNFS_POLL_DEFAULT 0x145
#define KERNFS_POLL_CHANGED 0x14f

/* Every open kernfs file is a sequential file whose private data is the open-file record. */
static struct kernfs_open_file *kernfs_of(struct file *file)
{
	return (struct kernfs_open_file *)((struct seq_file *)file->private_data)->private_;
}

static const struct kernfs_ops *kernfs_ops(struct kernfs_node *kn)
{
	return kn->attr.ops;
}

/* --- record-wise reading of files with seq_show ------------------------------------------------- */

static void kernfs_seq_stop_active(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_stop)
		ops->seq_stop(sf, v);
	kernfs_put_active(of->kn);
}

static void *kernfs_seq_start(struct seq_file *sf, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	/* The mutex stays locked on every path; kernfs_seq_stop releases it. */
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn))
		return ERR_PTR(-ENODEV);
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_start) {
		void *next = ops->seq_start(sf, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	/* Without an iterator the file is one record. */
	return *ppos ? nullptr : SEQ_START_TOKEN;
}

static void *kernfs_seq_next(struct seq_file *sf, void *v, loff_t *ppos)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	const struct kernfs_ops *ops = kernfs_ops(of->kn);
	if (ops->seq_next) {
		void *next = ops->seq_next(sf, v, ppos);
		if (next == ERR_PTR(-ENODEV))
			kernfs_seq_stop_active(sf, next);
		return next;
	}
	++*ppos;
	return nullptr;
}

static void kernfs_seq_stop(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	if (v != ERR_PTR(-ENODEV))
		kernfs_seq_stop_active(sf, v);
	mutex_unlock(&of->mutex);
}

static int kernfs_seq_show(struct seq_file *sf, void *v)
{
	struct kernfs_open_file *of = (struct kernfs_open_file *)sf->private_;
	if (of->kn->attr.open)
		of->event = atomic_read(&of->kn->attr.open->event);
	return of->kn->attr.ops->seq_show(sf, v);
}

static const struct seq_operations kernfs_seq_ops = {
	.start = kernfs_seq_start,
	.stop = kernfs_seq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

/* Files without seq_show read whole buffers and never run these. */
static void *kernfs_noseq_start(struct seq_file *sf, loff_t *ppos)
{
	return nullptr;
}

static void kernfs_noseq_stop(struct seq_file *sf, void *v)
{
}

static const struct seq_operations kernfs_noseq_ops = {
	.start = kernfs_noseq_start,
	.stop = kernfs_noseq_stop,
	.next = kernfs_seq_next,
	.show = kernfs_seq_show,
};

/* Attach of to kn's open node, allocating it on first open. */
static int kernfs_get_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on, *new_on = nullptr;
retry:
	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irq(&kernfs_open_node_lock);
	if (!kn->attr.open && new_on) {
		kn->attr.open = new_on;
		new_on = nullptr;
	}
	on = kn->attr.open;
	if (on) {
		atomic_inc(&on->refcnt);
		list_add_tail(&of->list, &on->files);
	}
	spin_unlock_irq(&kernfs_open_node_lock);
	mutex_unlock(&kernfs_open_file_mutex);
	if (on) {
		kfree(new_on);
		return 0;
	}
	new_on = (struct kernfs_open_node *)kmalloc(sizeof(*new_on), GFP_KERNEL);
	if (!new_on)
		return -ENOMEM;
	atomic_set(&new_on->refcnt, 0);
	atomic_set(&new_on->event, 1);
	init_waitqueue_head(&new_on->poll);
	INIT_LIST_HEAD(&new_on->files);
	goto retry;
}

static void kernfs_put_open_node(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	struct kernfs_open_node *on = kn->attr.open;
	unsigned long flags;
	mutex_lock(&kernfs_open_file_mutex);
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	if (of)
		list_del(&of->list);
	if (atomic_dec_and_test(&on->refcnt))
		kn->attr.open = nullptr;
	else
		on = nullptr;
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	mutex_unlock(&kernfs_open_file_mutex);
	kfree(on);
}

static int kernfs_fop_open(struct inode *inode, struct file *file)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_root *root = kernfs_root(kn);
	if (!kernfs_get_active(kn))
		return -ENODEV;
	const struct kernfs_ops *ops = kernfs_ops(kn);
	bool has_read = ops->seq_show || ops->read || ops->mmap;
	bool has_write = ops->write || ops->mmap;
	bool has_mmap = ops->mmap;
	struct kernfs_open_file *of;
	int error = -EACCES;
	if (root->flags & KERNFS_ROOT_EXTRA_OPEN_PERM_CHECK) {
		if ((file->f_mode & FM_WRITE) && (!(inode->i_mode & 0222) || !has_write))
			goto err_out;
		if ((file->f_mode & FM_READ) && (!(inode->i_mode & 0444) || !has_read))
			goto err_out;
	}
	(void)has_mmap;
	error = -ENOMEM;
	of = (struct kernfs_open_file *)kzalloc(sizeof(*of), GFP_KERNEL);
	if (!of)
		goto err_out;
	mutex_init(&of->mutex);
	of->kn = kn;
	of->file = file;
	of->atomic_write_len = ops->atomic_write_len;
	error = -EINVAL;
	if (ops->prealloc && ops->seq_show)
		goto err_free;
	if (ops->prealloc) {
		size_t len = of->atomic_write_len ? of->atomic_write_len : KERNFS_IO_MAX;
		error = -ENOMEM;
		of->prealloc_buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!of->prealloc_buf)
			goto err_free;
		mutex_init(&of->prealloc_mutex);
	}
	error = seq_open(file, ops->seq_show ? &kernfs_seq_ops : &kernfs_noseq_ops);
	if (error)
		goto err_free;
	of->seq_file = (struct seq_file *)file->private_data;
	of->seq_file->private_ = of;
	/* seq_open took positional writes away; attribute files take them. */
	if (file->f_mode & FM_WRITE)
		file->f_mode |= FM_PWRITE;
	error = kernfs_get_open_node(kn, of);
	if (error)
		goto err_free;
	if (ops->open) {
		error = ops->open(of);
		if (error)
			goto err_put_node;
	}
	kernfs_put_active(kn);
	return 0;

err_put_node:
	kernfs_put_open_node(kn, of);
err_free:
	if (of->seq_file)
		seq_release(inode, file);
	file->private_data = nullptr;
	kfree(of->prealloc_buf);
	kfree(of);
err_out:
	kernfs_put_active(kn);
	return error;
}

static void kernfs_release_file(struct kernfs_node *kn, struct kernfs_open_file *of)
{
	lockdep_assert_held(&kernfs_open_file_mutex);
	if (!of->released) {
		kn->attr.ops->release(of);
		of->released = true;
	}
}

static int kernfs_fop_release(struct inode *inode, struct file *filp)
{
	struct kernfs_node *kn = (struct kernfs_node *)inode->i_private;
	struct kernfs_open_file *of = kernfs_of(filp);
	if (kn->flags & KERNFS_HAS_RELEASE) {
		mutex_lock(&kernfs_open_file_mutex);
		kernfs_release_file(kn, of);
		mutex_unlock(&kernfs_open_file_mutex);
	}
	kernfs_put_open_node(kn, of);
	seq_release(inode, filp);
	kfree(of->prealloc_buf);
	kfree(of);
	return 0;
}

void kernfs_drain_open_files(struct kernfs_node *kn)
{
	if (kernfs_type(kn) != KERNFS_FILE || !(kn->flags & (KERNFS_HAS_MMAP | KERNFS_HAS_RELEASE)))
		return;
	unsigned long flags;
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	struct kernfs_open_node *on = kn->attr.open;
	if (on)
		atomic_inc(&on->refcnt);
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);
	if (!on)
		return;
	mutex_lock(&kernfs_open_file_mutex);
	struct kernfs_open_file *of;
	list_for_each_entry(of, &on->files, list) {
		if (kn->flags & KERNFS_HAS_RELEASE)
			kernfs_release_file(kn, of);
	}
	mutex_unlock(&kernfs_open_file_mutex);
	kernfs_put_open_node(kn, nullptr);
}

static ssize_t kernfs_fop_read(struct file *file, user_ptr<char> user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (of->kn->flags & KERNFS_HAS_SEQ_SHOW)
		return seq_read(file, user_buf, count, ppos);
	size_t len = min(count, (size_t)KERNFS_IO_MAX);
	char *buf;
	ssize_t ret;
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
		if (of->atomic_write_len)
			len = min(len, of->atomic_write_len);
	} else {
		buf = (char *)kmalloc(len ? len : 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		ret = -ENODEV;
		mutex_unlock(&of->mutex);
		goto out_free;
	}
	if (of->kn->attr.open)
		of->event = atomic_read(&of->kn->attr.open->event);
	if (kernfs_ops(of->kn)->read)
		ret = kernfs_ops(of->kn)->read(of, buf, len, *ppos);
	else
		ret = -EINVAL;
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (ret < 0)
		goto out_free;
	if ((size_t)ret > len)
		ret = (ssize_t)len;
	if (copy_to_user(user_buf, buf, ret)) {
		ret = -EFAULT;
		goto out_free;
	}
	*ppos += ret;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return ret;
}

static ssize_t kernfs_fop_write(struct file *file, user_ptr<const char> user_buf, size_t count, loff_t *ppos)
{
	struct kernfs_open_file *of = kernfs_of(file);
	size_t len;
	char *buf;
	ssize_t ret;
	if (of->atomic_write_len) {
		if (count > of->atomic_write_len)
			return -E2BIG;
		len = count;
	} else {
		len = min(count, (size_t)KERNFS_IO_MAX);
	}
	if (of->prealloc_buf) {
		mutex_lock(&of->prealloc_mutex);
		buf = of->prealloc_buf;
	} else {
		buf = (char *)kmalloc(len + 1, GFP_KERNEL);
		if (!buf)
			return -ENOMEM;
	}
	if (copy_from_user(buf, user_buf, len)) {
		ret = -EFAULT;
		goto out_free;
	}
	buf[len] = '\0';
	mutex_lock(&of->mutex);
	if (!kernfs_get_active(of->kn)) {
		mutex_unlock(&of->mutex);
		ret = -ENODEV;
		goto out_free;
	}
	if (kernfs_ops(of->kn)->write)
		ret = kernfs_ops(of->kn)->write(of, buf, len, *ppos);
	else
		ret = -EINVAL;
	kernfs_put_active(of->kn);
	mutex_unlock(&of->mutex);
	if (ret > 0)
		*ppos += ret;
out_free:
	if (buf == of->prealloc_buf)
		mutex_unlock(&of->prealloc_mutex);
	else
		kfree(buf);
	return ret;
}

static int kernfs_fop_mmap(struct file *file, struct vm_area_struct *vma)
{
	struct kernfs_open_file *of = kernfs_of(file);
	if (!(of->kn->flags & KERNFS_HAS_MMAP))
		return -ENODEV;
	mutex_lock(&of->mutex);
	int rc = -ENODEV;
	if (kernfs_get_active(of->kn)) {
		rc = kernfs_ops(of->kn)->mmap(of, vma);
		if (!rc)
			of->mmapped = true;
		kernfs_put_active(of->kn);
	}
	mutex_unlock(&of->mutex);
	return rc;
}

static __poll_t kernfs_generic_poll_mask(struct kernfs_open_file *of)
{
	struct kernfs_open_node *on = of->kn->attr.open;
	if (on && of->event != atomic_read(&on->event))
		return KERNFS_POLL_CHANGED;
	return KERNFS_POLL_DEFAULT;
}

static __poll_t kernfs_fop_poll(struct file *filp, struct poll_table_struct *wait)
{
	struct kernfs_open_file *of = kernfs_of(filp);
	if (!kernfs_get_active(of->kn))
		return KERNFS_POLL_CHANGED;
	__poll_t ret;
	if (kernfs_ops(of->kn)->poll)
		ret = kernfs_ops(of->kn)->poll(of, wait);
	else
		ret = kernfs_generic_poll_mask(of);
	kernfs_put_active(of->kn);
	return ret;
}

const struct file_operations kernfs_file_fops = {
	.llseek = generic_file_llseek,
	.read = kernfs_fop_read,
	.write = kernfs_fop_write,
	.poll = kernfs_fop_poll,
	.mmap = kernfs_fop_mmap,
	.open = kernfs_fop_open,
	.release = kernfs_fop_release,
	.fsync = noop_fsync,
};

static void kernfs_notify_workfn(struct work_struct *work)
{
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&kernfs_notify_lock, flags);
		struct kernfs_node *kn = kernfs_notify_list;
		if (kn == KERNFS_NOTIFY_EOL) {
			spin_unlock_irqrestore(&kernfs_notify_lock, flags);
			return;
		}
		kernfs_notify_list = kn->attr.notify_next;
		kn->attr.notify_next = nullptr;
		spin_unlock_irqrestore(&kernfs_notify_lock, flags);
		/* File-system change events are reported once the notification core exists. */
		kernfs_put(kn);
	}
}

static DECLARE_WORK(kernfs_notify_work, kernfs_notify_workfn);

void kernfs_notify(struct kernfs_node *kn)
{
	if (WARN_ON(kernfs_type(kn) != KERNFS_FILE))
		return;
	unsigned long flags;
	spin_lock_irqsave(&kernfs_open_node_lock, flags);
	struct kernfs_open_node *on = kn->attr.open;
	if (on) {
		atomic_inc(&on->event);
		wake_up_interruptible(&on->poll);
	}
	spin_unlock_irqrestore(&kernfs_open_node_lock, flags);

	spin_lock_irqsave(&kernfs_notify_lock, flags);
	if (!kn->attr.notify_next) {
		kernfs_get(kn);
		kn->attr.notify_next = kernfs_notify_list;
		kernfs_notify_list = kn;
		schedule_work(&kernfs_notify_work);
	}
	spin_unlock_irqrestore(&kernfs_notify_lock, flags);
}

struct kernfs_node *__kernfs_create_file(struct kernfs_node *parent, const char *name, umode_t mode,
					 kuid_t uid, kgid_t gid, loff_t size, const struct kernfs_ops *ops,
					 void *priv, const void *ns, void *key)
{
	unsigned int flags = KERNFS_FILE;
	struct kernfs_node *kn = kernfs_new_node(parent, name, (mode & S_IALLUGO) | S_IFREG, uid, gid, flags);
	if (!kn)
		return (struct kernfs_node *)ERR_PTR(-ENOMEM);
	kn->attr.ops = ops;
	kn->attr.size = size;
	kn->ns = ns;
	kn->priv = priv;
	if (ops->seq_show)
		kn->flags |= KERNFS_HAS_SEQ_SHOW;
	if (ops->mmap)
		kn->flags |= KERNFS_HAS_MMAP;
	if (ops->release)
		kn->flags |= KERNFS_HAS_RELEASE;
	int rc = kernfs_add_one(kn);
	if (rc) {
		kernfs_put(kn);
		return (struct kernfs_node *)ERR_PTR(rc);
	}
	return kn;
}
