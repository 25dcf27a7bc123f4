/*
 * inotify: a descriptor from which a process reads records about the inodes it watches.
 * Each descriptor is a notification group; each watch an inode mark with a watch descriptor
 * number handed out cyclically.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/fsnotify.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/seq_file.h>
#include <quarn/sysctl.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/init.h>
#include <quarn/printk.h>
#include <quarn/security.h>
#include <uapi/quarn/inotify.h>
#include <asm/uaccess.h>

#define INOTIFY_USER_MASK   0xf700efffu
#define INOTIFY_REPORT_MASK 0x4000efffu

static int inotify_max_queued_events = 16384;
static int inotify_max_user_instances = 128;
static int inotify_max_user_watches = 8192;

static struct kmem_cache *inotify_inode_mark_cachep;

struct inotify_inode_mark {
	struct fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_info {
	struct fsnotify_event fse;
	u32 mask;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

static inline struct inotify_event_info *INOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct inotify_event_info, fse);
}

/* --- per-user counts of instances and watches ------------------------------------------------- */

struct inotify_ucount {
	struct list_head list;
	kuid_t uid;
	int instances;
	int watches;
};
static LIST_HEAD(ucounts);
static DEFINE_SPINLOCK(ucounts_lock);

/* Takes one unit of the caller's count; the record found or made, or null at the limit. */
static struct inotify_ucount *inc_ucount(bool watch, struct inotify_ucount *known)
{
	struct inotify_ucount *uc = known, *n = nullptr;
	kuid_t uid = current_euid();
	if (!uc)
		n = (struct inotify_ucount *)kzalloc(sizeof(*n), GFP_KERNEL);
	spin_lock(&ucounts_lock);
	if (!uc) {
		list_for_each_entry(uc, &ucounts, list)
			if (uid_eq(uc->uid, uid))
				goto found;
		if (!n) {
			spin_unlock(&ucounts_lock);
			return nullptr;
		}
		uc = n;
		n = nullptr;
		uc->uid = uid;
		list_add(&uc->list, &ucounts);
	}
found:
	if (watch ? uc->watches >= inotify_max_user_watches : uc->instances >= inotify_max_user_instances) {
		uc = nullptr;
	} else if (watch) {
		uc->watches++;
	} else {
		uc->instances++;
	}
	spin_unlock(&ucounts_lock);
	kfree(n);
	return uc;
}

static void dec_ucount(struct inotify_ucount *uc, bool watch)
{
	spin_lock(&ucounts_lock);
	if (watch)
		uc->watches--;
	else
		uc->instances--;
	spin_unlock(&ucounts_lock);
}

/* --- events ---------------------------------------------------------------------------------- */

static int round_event_name_len(struct fsnotify_event *fse)
{
	struct inotify_event_info *event = INOTIFY_E(fse);
	if (!event->name_len)
		return 0;
	return (event->name_len + 1 + sizeof(struct inotify_event) - 1) &
	       ~(int)(sizeof(struct inotify_event) - 1);
}

static bool event_compare(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	struct inotify_event_info *old_e = INOTIFY_E(old_fsn), *new_e = INOTIFY_E(new_fsn);
	if (old_e->mask & FSN_IGNORED)
		return false;
	if (old_e->mask == new_e->mask && old_fsn->objectid == new_fsn->objectid &&
	    old_e->name_len == new_e->name_len &&
	    (!old_e->name_len || !strcmp(old_e->name, new_e->name)))
		return true;
	return false;
}

static int inotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fsnotify_event *last_event = list_entry(list->prev, struct fsnotify_event, list);
	return event_compare(last_event, event);
}

static int inotify_handle_event(struct fsnotify_group *group, struct inode *inode, u32 mask,
				const void *data, int data_type, const struct qstr *file_name, u32 cookie,
				struct fsnotify_iter_info *iter_info)
{
	struct fsnotify_mark *inode_mark = iter_info->marks[FSNOTIFY_OBJ_TYPE_INODE];
	if (!inode_mark)
		return 0;
	if (iter_info->marks[FSNOTIFY_OBJ_TYPE_VFSMOUNT] &&
	    (iter_info->report_mask & (1u << FSNOTIFY_OBJ_TYPE_VFSMOUNT)))
		return 0;
	if ((inode_mark->mask & FSN_EXCL_UNLINK) && data_type == EVENT_DATA_PATH &&
	    d_unlinked(((const struct path *)data)->dentry))
		return 0;
	struct inotify_inode_mark *i_mark = container_of(inode_mark, struct inotify_inode_mark, fsn_mark);
	int len = file_name ? (int)file_name->len : 0;
	struct inotify_event_info *event =
		(struct inotify_event_info *)kmalloc(sizeof(*event) + (len ? len + 1 : 0), GFP_KERNEL);
	if (unlikely(!event)) {
		fsnotify_add_event(group, group->overflow_event, nullptr);
		return -ENOMEM;
	}
	/* The directory bit is never reported with the object's own removal or move. */
	if (mask & (FSN_MOVE_SELF | FSN_DELETE_SELF))
		mask &= ~FSN_ISDIR;
	fsnotify_init_event(&event->fse, (unsigned long)inode);
	event->mask = mask;
	event->wd = i_mark->wd;
	event->sync_cookie = cookie;
	event->name_len = len;
	if (len) {
		memcpy(event->name, file_name->name, len);
		event->name[len] = 0;
	}
	if (fsnotify_add_event(group, &event->fse, inotify_merge))
		kfree(event);
	if (inode_mark->mask & FSN_ONESHOT)
		fsnotify_destroy_mark(inode_mark, group);
	return 0;
}

static void inotify_remove_from_idr(struct fsnotify_group *group, struct inotify_inode_mark *i_mark)
{
	struct idr *idr = group->inotify_data.idr;
	spin_lock(&group->inotify_data.idr_lock);
	int wd = i_mark->wd;
	if (wd != -1 && idr_find(idr, wd) == i_mark) {
		idr_remove(idr, wd);
		spin_unlock(&group->inotify_data.idr_lock);
		i_mark->wd = -1;
		fsnotify_put_mark(&i_mark->fsn_mark); /* the table's reference */
		return;
	}
	i_mark->wd = -1;
	spin_unlock(&group->inotify_data.idr_lock);
}

static void inotify_freeing_mark(struct fsnotify_mark *fsn_mark, struct fsnotify_group *group)
{
	struct inotify_inode_mark *i_mark = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark);
	/* The last record of a watch descriptor: its removal. */
	struct fsnotify_iter_info iter;
	memset(&iter, 0, sizeof(iter));
	iter.marks[FSNOTIFY_OBJ_TYPE_INODE] = fsn_mark;
	iter.report_mask = 1u << FSNOTIFY_OBJ_TYPE_INODE;
	u32 saved = fsn_mark->mask;
	fsn_mark->mask &= ~FSN_ONESHOT;
	inotify_handle_event(group, nullptr, FSN_IGNORED, nullptr, EVENT_DATA_NONE, nullptr, 0, &iter);
	fsn_mark->mask = saved;
	inotify_remove_from_idr(group, i_mark);
	dec_ucount((struct inotify_ucount *)group->inotify_data.user, true);
}

static void inotify_free_group_priv(struct fsnotify_group *group)
{
	if (group->inotify_data.idr) {
		idr_destroy(group->inotify_data.idr);
		kfree(group->inotify_data.idr);
	}
	if (group->inotify_data.user)
		dec_ucount((struct inotify_ucount *)group->inotify_data.user, false);
}

static void inotify_free_event(struct fsnotify_event *fsn_event) { kfree(INOTIFY_E(fsn_event)); }

static void inotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep,
			container_of(fsn_mark, struct inotify_inode_mark, fsn_mark));
}

static const struct fsnotify_ops inotify_fsnotify_ops = {
	.handle_event = inotify_handle_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};

/* --- the descriptor -------------------------------------------------------------------------- */

static __poll_t inotify_poll(struct file *file, poll_table *wait)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	__poll_t ret = 0;
	poll_wait(file, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	if (!fsnotify_notify_queue_is_empty(group))
		ret = POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return ret;
}

/* The next record if it fits in count bytes; an error pointer when it does not. */
static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	size_t event_size = sizeof(struct inotify_event);
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	struct fsnotify_event *event = fsnotify_peek_first_event(group);
	event_size += round_event_name_len(event);
	if (event_size > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

static ssize_t copy_event_to_user(struct fsnotify_event *fsn_event, user_ptr<char> buf)
{
	struct inotify_event_info *event = INOTIFY_E(fsn_event);
	struct inotify_event inotify_event;
	size_t name_len = round_event_name_len(fsn_event);
	inotify_event.len = (u32)name_len;
	inotify_event.mask = event->mask & INOTIFY_REPORT_MASK;
	inotify_event.wd = event->wd;
	inotify_event.cookie = event->sync_cookie;
	if (copy_to_user(buf, &inotify_event, sizeof(inotify_event)))
		return -EFAULT;
	if (name_len) {
		char pad[16] = {};
		if (copy_to_user(buf + sizeof(inotify_event), event->name, event->name_len))
			return -EFAULT;
		if (copy_to_user(buf + sizeof(inotify_event) + event->name_len, pad,
				 name_len - event->name_len))
			return -EFAULT;
	}
	return sizeof(inotify_event) + name_len;
}

static ssize_t inotify_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	user_ptr<char> start = buf;
	ssize_t ret;
	DECLARE_WAITQUEUE(wait, current);

	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&group->notification_lock);
		struct fsnotify_event *kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);
		if (kevent) {
			ret = PTR_ERR(kevent);
			if (IS_ERR(kevent))
				break;
			ret = copy_event_to_user(kevent, buf);
			if (ret < 0) {
				/* Not delivered: put it back at the head rather than lose it. */
				spin_lock(&group->notification_lock);
				list_add(&kevent->list, &group->notification_list);
				group->q_len++;
				spin_unlock(&group->notification_lock);
				break;
			}
			fsnotify_destroy_event(group, kevent);
			buf += ret;
			count -= ret;
			continue;
		}
		ret = -EAGAIN;
		if (file->f_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		if (start != buf)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&group->notification_waitq, &wait);
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

static int inotify_release(struct inode *ignored, struct file *file)
{
	fsnotify_destroy_group(fsnotify_file_group(file));
	return 0;
}

static long inotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	switch (cmd) {
	case FIONREAD: {
		int send_len = 0;
		struct fsnotify_event *fsn_event;
		spin_lock(&group->notification_lock);
		list_for_each_entry(fsn_event, &group->notification_list, list) {
			send_len += sizeof(struct inotify_event);
			send_len += round_event_name_len(fsn_event);
		}
		spin_unlock(&group->notification_lock);
		return put_user(send_len, user_ptr<int>(arg));
	}
	case INOTIFY_SET_NEXT_WD: {
		/* Not offered: the cursor of the id table is private to it. */
		return -ENOTTY;
	}
	}
	return -ENOTTY;
}

static void inotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct fsnotify_group *group = fsnotify_file_group(f);
	struct fsnotify_mark *mark;
	mutex_lock(&group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		struct inotify_inode_mark *i_mark = container_of(mark, struct inotify_inode_mark, fsn_mark);
		struct inode *inode = mark->connector ? fsnotify_conn_inode(mark->connector) : nullptr;
		if (!inode)
			continue;
		u32 mask = mark->mask & INOTIFY_USER_MASK;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:%x\n", i_mark->wd,
			   inode->i_ino, inode->i_sb->s_dev, mask, mark->ignored_mask);
	}
	mutex_unlock(&group->mark_mutex);
}

static const struct file_operations inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

static u32 inotify_arg_to_mask(u32 arg)
{
	/* Every watch hears of its removal, unmount and its children's events. */
	return (arg & 0x84000fffu) | FSN_IGNORED | FSN_EVENT_ON_CHILD | FSN_UNMOUNT;
}

static int inotify_update_existing_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(inode, FSNOTIFY_OBJ_TYPE_INODE, group);
	if (!fsn_mark)
		return -ENOENT;
	if (arg & INOTIFY_MASK_CREATE) {
		fsnotify_put_mark(fsn_mark);
		return -EEXIST;
	}
	u32 new_mask = inotify_arg_to_mask(arg);
	spin_lock(&fsn_mark->lock);
	u32 old_mask = fsn_mark->mask;
	if (arg & INOTIFY_MASK_ADD)
		new_mask |= old_mask;
	fsn_mark->mask = new_mask;
	spin_unlock(&fsn_mark->lock);
	if (old_mask != new_mask)
		fsnotify_recalc_mask(fsn_mark->connector);
	int ret = container_of(fsn_mark, struct inotify_inode_mark, fsn_mark)->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

static int inotify_new_watch(struct fsnotify_group *group, struct inode *inode, u32 arg)
{
	struct inotify_inode_mark *tmp_i_mark =
		(struct inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	if (unlikely(!tmp_i_mark))
		return -ENOMEM;
	fsnotify_init_mark(&tmp_i_mark->fsn_mark, group);
	tmp_i_mark->fsn_mark.mask = inotify_arg_to_mask(arg);
	tmp_i_mark->wd = -1;

	int ret;
	idr_preload(GFP_KERNEL);
	spin_lock(&group->inotify_data.idr_lock);
	ret = idr_alloc_cyclic(group->inotify_data.idr, tmp_i_mark, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		tmp_i_mark->wd = ret;
		fsnotify_get_mark(&tmp_i_mark->fsn_mark); /* the table's reference */
	}
	spin_unlock(&group->inotify_data.idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto out_err;

	if (!inc_ucount(true, (struct inotify_ucount *)group->inotify_data.user)) {
		inotify_remove_from_idr(group, tmp_i_mark);
		ret = -ENOSPC;
		goto out_err;
	}
	ret = fsnotify_add_mark_locked(&tmp_i_mark->fsn_mark, inode, FSNOTIFY_OBJ_TYPE_INODE, 0);
	if (ret) {
		inotify_remove_from_idr(group, tmp_i_mark);
		dec_ucount((struct inotify_ucount *)group->inotify_data.user, true);
		goto out_err;
	}
	ret = tmp_i_mark->wd;
out_err:
	fsnotify_put_mark(&tmp_i_mark->fsn_mark); /* the creation reference */
	return ret;
}

static long do_inotify_init(int flags)
{
	if (flags & ~(INOTIFY_CLOEXEC | INOTIFY_NONBLOCK))
		return -EINVAL;
	struct fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops);
	if (IS_ERR(group))
		return PTR_ERR(group);
	struct inotify_event_info *oevent =
		(struct inotify_event_info *)kmalloc(sizeof(struct inotify_event_info), GFP_KERNEL);
	if (!oevent) {
		fsnotify_destroy_group(group);
		return -ENOMEM;
	}
	group->overflow_event = &oevent->fse;
	fsnotify_init_event(group->overflow_event, 0);
	oevent->mask = FSN_Q_OVERFLOW;
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;
	group->max_events = inotify_max_queued_events;
	spin_lock_init(&group->inotify_data.idr_lock);
	group->inotify_data.idr = (struct idr *)kzalloc(sizeof(struct idr), GFP_KERNEL);
	if (!group->inotify_data.idr) {
		fsnotify_destroy_group(group);
		return -ENOMEM;
	}
	idr_init(group->inotify_data.idr);
	group->inotify_data.user = (struct user_struct *)inc_ucount(false, nullptr);
	if (!group->inotify_data.user) {
		fsnotify_destroy_group(group);
		return -EMFILE;
	}
	int ret = anon_inode_getfd("inotify", &inotify_fops, group, O_RDONLY | flags);
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

static long sys_inotify_init1(int flags) { return do_inotify_init(flags); }
static long sys_inotify_init(void) { return do_inotify_init(0); }

static long sys_inotify_add_watch(int fd, user_ptr<const char> pathname, u32 mask)
{
	struct path path;
	unsigned int flags = 0;
	int ret;

	if (unlikely(!(mask & INOTIFY_USER_MASK)) || unlikely(mask & ~INOTIFY_USER_MASK))
		return -EINVAL;
	struct fd f = fdget(fd);
	if (unlikely(!f.file))
		return -EBADF;
	if (unlikely((mask & INOTIFY_MASK_ADD) && (mask & INOTIFY_MASK_CREATE))) {
		ret = -EINVAL;
		goto fput_and_out;
	}
	if (unlikely(f.file->f_op != &inotify_fops)) {
		ret = -EINVAL;
		goto fput_and_out;
	}
	if (!(mask & INOTIFY_DONT_FOLLOW))
		flags |= ND_FOLLOW;
	if (mask & INOTIFY_ONLYDIR)
		flags |= ND_DIRECTORY;
	ret = user_path_at(AT_FDCWD, pathname, flags, &path);
	if (ret)
		goto fput_and_out;
	ret = inode_permission(path.dentry->d_inode, MAY_READ);
	if (!ret) {
		struct fsnotify_group *group = fsnotify_file_group(f.file);
		struct inode *inode = path.dentry->d_inode;
		mutex_lock(&group->mark_mutex);
		ret = inotify_update_existing_watch(group, inode, mask);
		if (ret == -ENOENT)
			ret = inotify_new_watch(group, inode, mask);
		mutex_unlock(&group->mark_mutex);
	}
	path_put(&path);
fput_and_out:
	fdput(f);
	return ret;
}

static long sys_inotify_rm_watch(int fd, int wd)
{
	struct fd f = fdget(fd);
	if (unlikely(!f.file))
		return -EBADF;
	int ret = -EINVAL;
	if (unlikely(f.file->f_op != &inotify_fops))
		goto out;
	{
		struct fsnotify_group *group = fsnotify_file_group(f.file);
		spin_lock(&group->inotify_data.idr_lock);
		struct inotify_inode_mark *i_mark =
			wd > 0 ? (struct inotify_inode_mark *)idr_find(group->inotify_data.idr, wd) : nullptr;
		if (i_mark)
			fsnotify_get_mark(&i_mark->fsn_mark);
		spin_unlock(&group->inotify_data.idr_lock);
		if (!i_mark)
			goto out;
		ret = 0;
		fsnotify_destroy_mark(&i_mark->fsn_mark, group);
		fsnotify_put_mark(&i_mark->fsn_mark);
	}
out:
	fdput(f);
	return ret;
}

SYSCALL_ENTRY64(__x64_sys_inotify_init, sys_inotify_init)
SYSCALL_ENTRY64(__x64_sys_inotify_init1, sys_inotify_init1)
SYSCALL_ENTRY32(__ia32_sys_inotify_init1, sys_inotify_init1)
SYSCALL_ENTRY64(__x64_sys_inotify_add_watch, sys_inotify_add_watch)
SYSCALL_ENTRY32(__ia32_sys_inotify_add_watch, sys_inotify_add_watch)
SYSCALL_ENTRY64(__x64_sys_inotify_rm_watch, sys_inotify_rm_watch)
SYSCALL_ENTRY32(__ia32_sys_inotify_rm_watch, sys_inotify_rm_watch)

static struct ctl_table inotify_table[] = {
	{ "max_user_instances", &inotify_max_user_instances, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr },
	{ "max_user_watches", &inotify_max_user_watches, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr },
	{ "max_queued_events", &inotify_max_queued_events, sizeof(int), 0644, nullptr,
	  proc_dointvec_minmax, nullptr, SYSCTL_ZERO, nullptr },
	{},
};

static int __init inotify_user_setup(void)
{
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark",
						      sizeof(struct inotify_inode_mark), 0,
						      SLAB_PANIC, nullptr);
	register_sysctl_init("fs/inotify", inotify_table);
	return 0;
}
fs_initcall(inotify_user_setup);
