/*
 * Directory notification: fcntl(F_DIR_NOTIFY) asks for a signal to the descriptor's owner
 * when entries of a directory change. All registrations live in one notification group with
 * one mark per watched directory; a registration is (descriptor table, open file).
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/dnotify.h>
#include <quarn/fsnotify.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/sysctl.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/panic.h>
#include <quarn/err.h>

int dir_notify_enable = 1;

static struct kmem_cache *dnotify_struct_cache;
static struct kmem_cache *dnotify_mark_cache;
static struct fsnotify_group *dnotify_group;

struct dnotify_struct {
	struct dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	struct file *dn_filp;
	void *dn_owner;
};

struct dnotify_mark {
	struct fsnotify_mark fsn_mark;
	struct dnotify_struct *dn;
};

/* The mark's lock is held. */
static void dnotify_recalc_inode_mask(struct fsnotify_mark *fsn_mark)
{
	struct dnotify_mark *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	u32 new_mask = 0;
	for (struct dnotify_struct *dn = dn_mark->dn; dn != nullptr; dn = dn->dn_next)
		new_mask |= (dn->dn_mask & ~FSN_DN_MULTISHOT);
	if (fsn_mark->mask == new_mask)
		return;
	fsn_mark->mask = new_mask;
	fsnotify_recalc_mask(fsn_mark->connector);
}

static int dnotify_handle_event(struct fsnotify_group *group, struct inode *inode, u32 mask,
				const void *data, int data_type, const struct qstr *file_name, u32 cookie,
				struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = iter_info->marks[FSNOTIFY_OBJ_TYPE_INODE];
	if (!inode_mark || !S_ISDIR(inode->i_mode))
		return 0;
	struct dnotify_mark *dn_mark = container_of(inode_mark, struct dnotify_mark, fsn_mark);
	struct dnotify_struct *dn, **prev;
	spin_lock(&inode_mark->lock);
	prev = &dn_mark->dn;
	while ((dn = *prev) != nullptr) {
		if ((dn->dn_mask & mask & ~FSN_EVENT_ON_CHILD) == 0) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->f_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FSN_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(inode_mark);
		}
	}
	spin_unlock(&inode_mark->lock);
	return 0;
}

static void dnotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	struct dnotify_mark *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	BUG_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
}

static const struct fsnotify_ops dnotify_fsnotify_ops = {
	.handle_event = dnotify_handle_event,
	.free_group_priv = nullptr,
	.freeing_mark = nullptr,
	.free_event = nullptr,
	.free_mark = dnotify_free_mark,
};

void dnotify_flush(struct file *filp, void *id)
{
	struct inode *inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode) || !dnotify_group)
		return;
	if (!READ_ONCE(inode->i_fsnotify_marks))
		return;
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, dnotify_group);
	if (!fsn_mark)
		return;
	struct dnotify_mark *dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	bool free = false;
	mutex_lock(&dnotify_group->mark_mutex);
	spin_lock(&fsn_mark->lock);
	struct dnotify_struct *dn, **prev = &dn_mark->dn;
	while ((dn = *prev) != nullptr) {
		if (dn->dn_owner == id && dn->dn_filp == filp) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			dnotify_recalc_inode_mask(fsn_mark);
			break;
		}
		prev = &dn->dn_next;
	}
	spin_unlock(&fsn_mark->lock);
	/* Nothing left to watch: the mark goes. */
	if (!dn_mark->dn) {
		fsnotify_detach_mark(fsn_mark);
		free = true;
	}
	mutex_unlock(&dnotify_group->mark_mutex);
	if (free)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
}

static u32 convert_arg(unsigned long arg)
{
	u32 new_mask = FSN_EVENT_ON_CHILD;
	if (arg & DNOTIFY_MULTISHOT)
		new_mask |= FSN_DN_MULTISHOT;
	if (arg & DNOTIFY_DELETE)
		new_mask |= (FSN_DELETE | FSN_MOVED_FROM);
	if (arg & DNOTIFY_MODIFY)
		new_mask |= FSN_MODIFY;
	if (arg & DNOTIFY_ACCESS)
		new_mask |= FSN_ACCESS;
	if (arg & DNOTIFY_ATTRIB)
		new_mask |= FSN_ATTRIB;
	if (arg & DNOTIFY_RENAME)
		new_mask |= FSN_DN_RENAME;
	if (arg & DNOTIFY_CREATE)
		new_mask |= (FSN_CREATE | FSN_MOVED_TO);
	return new_mask;
}

int fcntl_dirnotify(int fd, struct file *filp, unsigned long arg)
{
	struct dnotify_mark *new_dn_mark = nullptr, *dn_mark;
	struct fsnotify_mark *new_fsn_mark, *fsn_mark;
	struct dnotify_struct *dn;
	struct inode *inode;
	void *id = current->files;
	u32 mask;
	int error = 0;
	bool destroy = false;

	if (!dir_notify_enable || !dnotify_group)
		return -EINVAL;
	if ((arg & ~DNOTIFY_MULTISHOT) == 0) {
		dnotify_flush(filp, id);
		return 0;
	}
	inode = file_inode(filp);
	if (!S_ISDIR(inode->i_mode))
		return -ENOTDIR;
	mask = convert_arg(arg);

	dn = (struct dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	new_dn_mark = (struct dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	new_fsn_mark = &new_dn_mark->fsn_mark;
	fsnotify_init_mark(new_fsn_mark, dnotify_group);
	new_fsn_mark->mask = mask;
	new_dn_mark->dn = nullptr;

	mutex_lock(&dnotify_group->mark_mutex);
	fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, dnotify_group);
	if (fsn_mark) {
		dn_mark = container_of(fsn_mark, struct dnotify_mark, fsn_mark);
	} else {
		error = fsnotify_add_mark_locked(new_fsn_mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0);
		if (error) {
			mutex_unlock(&dnotify_group->mark_mutex);
			kmem_cache_free(dnotify_struct_cache, dn);
			fsnotify_put_mark(new_fsn_mark);
			return error;
		}
		fsn_mark = new_fsn_mark;
		dn_mark = new_dn_mark;
		fsnotify_get_mark(fsn_mark); /* matches the lookup reference of the other path */
		new_fsn_mark = nullptr;
	}
	spin_lock(&fsn_mark->lock);

	/* The descriptor was closed meanwhile: register nothing. */
	spin_lock(&current->files->file_lock);
	struct file *f = fcheck(fd);
	spin_unlock(&current->files->file_lock);
	if (f != filp) {
		if (!dn_mark->dn)
			destroy = true;
		goto out;
	}

	__f_setown(filp, task_tgid(current), PIDTYPE_TGID, 0);

	{
		struct dnotify_struct *odn;
		for (odn = dn_mark->dn; odn != nullptr; odn = odn->dn_next) {
			if (odn->dn_owner == id && odn->dn_filp == filp) {
				odn->dn_fd = fd;
				odn->dn_mask |= mask;
				break;
			}
		}
		if (!odn) {
			dn->dn_mask = mask;
			dn->dn_fd = fd;
			dn->dn_filp = filp;
			dn->dn_owner = id;
			dn->dn_next = dn_mark->dn;
			dn_mark->dn = dn;
			dn = nullptr;
		}
	}
	fsn_mark->mask = 0;
	dnotify_recalc_inode_mask(fsn_mark);
out:
	spin_unlock(&fsn_mark->lock);
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	mutex_unlock(&dnotify_group->mark_mutex);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	if (new_fsn_mark)
		fsnotify_put_mark(new_fsn_mark);
	return error;
}

static struct ctl_table dnotify_sysctls[] = {
	{ "dir-notify-enable", &dir_notify_enable, sizeof(int), 0644, nullptr, proc_dointvec, nullptr,
	  nullptr, nullptr },
	{},
};

static int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(struct dnotify_struct), 0,
						 SLAB_PANIC, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(struct dnotify_mark), 0,
					       SLAB_PANIC, nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	register_sysctl_init("fs", dnotify_sysctls);
	return 0;
}
device_initcall(dnotify_init);
