/*
 * fanotify: a privileged listener receives events on mounts, file systems or inodes, each
 * with a freshly opened descriptor of the object; listeners of the content classes also get
 * permission events, and the operation that raised one waits for the listener's answer.
 */
#include <quarn/kernel.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/fdtable.h>
#include <quarn/namei.h>
#include <quarn/mount.h>
#include <quarn/fsnotify.h>
#include <quarn/poll.h>
#include <quarn/slab.h>
#include <quarn/err.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/pid.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/seq_file.h>
#include <quarn/syscalls.h>
#include <quarn/uaccess.h>
#include <quarn/init.h>
#include <uapi/quarn/fanotify.h>
#include <uapi/quarn/inotify.h>
#include <asm/uaccess.h>

#define FANOTIFY_INIT_FLAGS     0x37fu
#define FANOTIFY_EVENT_FLAGS    0x1c9c03u
#define FANOTIFY_MARK_FLAGS     0x1ffu
#define FANOTIFY_MARK_TYPE_BITS (FANOTIFY_MARK_MOUNT | FANOTIFY_MARK_FILESYSTEM)
#define FANOTIFY_CLASS_BITS     0xcu
#define FANOTIFY_EVENTS         0x1fffu
#define FANOTIFY_MARK_MASK      (FANOTIFY_EVENTS | FSN_PERM_EVENTS | FSN_EVENT_ON_CHILD | FANOTIFY_ONDIR)
#define FANOTIFY_INODE_EVENTS   0xfc4u
#define FANOTIFY_OUTGOING       0x40075fffu
#define FANOTIFY_DEFAULT_MAX_EVENTS 16384
#define FANOTIFY_DEFAULT_MAX_MARKS  8192
#define FANOTIFY_DEFAULT_MAX_LISTENERS 128
#define FS_TYPE_NO_PERM_EVENTS 0x10
#define EOPENSTALE 518

enum { FAN_EVENT_INIT = 0, FAN_EVENT_REPORTED = 1, FAN_EVENT_ANSWERED = 2, FAN_EVENT_CANCELED = 3 };

struct fanotify_event {
	struct fsnotify_event fse;
	u32 mask;
	struct path path; /* empty for the overflow record */
	struct pid *pid;
};

struct fanotify_perm_event {
	struct fanotify_event fae;
	u16 response;
	u16 state;
	int fd;
};

static struct kmem_cache *fanotify_mark_cache;
static struct kmem_cache *fanotify_event_cachep;
static struct kmem_cache *fanotify_perm_event_cachep;

/* Listeners per user. */
struct fan_ucount {
	struct list_head list;
	kuid_t uid;
	int listeners;
};
static LIST_HEAD(fan_ucounts);
static DEFINE_SPINLOCK(fan_ucounts_lock);

static inline bool fanotify_is_perm_event(u32 mask) { return mask & FSN_PERM_EVENTS; }

static inline struct fanotify_event *FANOTIFY_E(struct fsnotify_event *fse)
{
	return container_of(fse, struct fanotify_event, fse);
}

static inline struct fanotify_perm_event *FANOTIFY_PE(struct fsnotify_event *fse)
{
	return container_of(FANOTIFY_E(fse), struct fanotify_perm_event, fae);
}

/* --- events ---------------------------------------------------------------------------------- */

static bool should_merge(struct fsnotify_event *old_fsn, struct fsnotify_event *new_fsn)
{
	struct fanotify_event *old_e = FANOTIFY_E(old_fsn), *new_e = FANOTIFY_E(new_fsn);
	if (old_fsn->objectid != new_fsn->objectid || old_e->pid != new_e->pid)
		return false;
	if (!old_e->path.mnt || !new_e->path.mnt)
		return false;
	return old_e->path.mnt == new_e->path.mnt && old_e->path.dentry == new_e->path.dentry;
}

static int fanotify_merge(struct list_head *list, struct fsnotify_event *event)
{
	struct fanotify_event *new_e = FANOTIFY_E(event);
	/* Permission events wait for their own answer. */
	if (fanotify_is_perm_event(new_e->mask))
		return 0;
	struct fsnotify_event *test_event;
	list_for_each_entry_reverse(test_event, list, list) {
		if (should_merge(test_event, event)) {
			FANOTIFY_E(test_event)->mask |= new_e->mask;
			return 1;
		}
	}
	return 0;
}

static struct fanotify_event *fanotify_alloc_event(struct fsnotify_group *group, struct inode *inode,
						   u32 mask, const struct path *path)
{
	struct fanotify_event *event;
	if (fanotify_is_perm_event(mask)) {
		struct fanotify_perm_event *pevent =
			(struct fanotify_perm_event *)kmem_cache_alloc(fanotify_perm_event_cachep, GFP_KERNEL);
		if (!pevent)
			return nullptr;
		event = &pevent->fae;
		pevent->response = 0;
		pevent->state = FAN_EVENT_INIT;
		pevent->fd = FANOTIFY_NOFD;
	} else {
		event = (struct fanotify_event *)kmem_cache_alloc(fanotify_event_cachep, GFP_KERNEL);
		if (!event)
			return nullptr;
	}
	fsnotify_init_event(&event->fse, (unsigned long)inode);
	event->mask = mask;
	if (group->fanotify_data.flags & FANOTIFY_REPORT_TID)
		event->pid = get_pid(task_pid(current));
	else
		event->pid = get_pid(task_tgid(current));
	if (path) {
		event->path = *path;
		path_get(path);
	} else {
		event->path.mnt = nullptr;
		event->path.dentry = nullptr;
	}
	return event;
}

static void fanotify_free_event(struct fsnotify_event *fsn_event)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);
	if (event->path.mnt)
		path_put(&event->path);
	put_pid(event->pid);
	if (fanotify_is_perm_event(event->mask))
		kmem_cache_free(fanotify_perm_event_cachep, FANOTIFY_PE(fsn_event));
	else
		kmem_cache_free(fanotify_event_cachep, event);
}

/* Records the answer; notification_lock is held on entry and released here. */
static void finish_permission_event(struct fsnotify_group *group, struct fanotify_perm_event *event,
				    unsigned int response)
{
	bool destroy = false;
	event->response = (u16)response;
	if (event->state == FAN_EVENT_CANCELED)
		destroy = true;
	else
		event->state = FAN_EVENT_ANSWERED;
	spin_unlock(&group->notification_lock);
	if (destroy)
		fanotify_free_event(&event->fae.fse);
}

static int fanotify_get_response(struct fsnotify_group *group, struct fanotify_perm_event *event)
{
	int ret = wait_event_killable(group->fanotify_data.access_waitq,
				      READ_ONCE(event->state) == FAN_EVENT_ANSWERED);
	if (ret < 0) {
		spin_lock(&group->notification_lock);
		if (event->state == FAN_EVENT_REPORTED) {
			/* The listener still owes an answer: it frees the event then. */
			event->state = FAN_EVENT_CANCELED;
			spin_unlock(&group->notification_lock);
			return ret;
		}
		/* Still queued: take it back. Answered meanwhile: nobody else frees it. */
		if (event->state == FAN_EVENT_INIT)
			fsnotify_remove_queued_event(group, &event->fae.fse);
		spin_unlock(&group->notification_lock);
		fanotify_free_event(&event->fae.fse);
		return ret;
	}
	switch (event->response & ~FANOTIFY_AUDIT) {
	case FANOTIFY_ALLOW:
		ret = 0;
		break;
	default:
		ret = -EPERM;
	}
	fanotify_free_event(&event->fae.fse);
	return ret;
}

static u32 fanotify_group_event_mask(struct fsnotify_iter_info *iter_info, u32 event_mask,
				     const void *data, int data_type)
{
	u32 marks_mask = 0, marks_ignored_mask = 0;
	if (data_type != EVENT_DATA_PATH)
		return 0;
	const struct path *path = (const struct path *)data;
	struct inode *inode = path->dentry->d_inode;
	if (!inode || (!S_ISREG(inode->i_mode) && !S_ISDIR(inode->i_mode)))
		return 0;
	for (unsigned int type = 0; type < FSNOTIFY_OBJ_TYPE_COUNT; type++) {
		struct fsnotify_mark *mark = iter_info->marks[type];
		if (!mark || !(iter_info->report_mask & (1u << type)))
			continue;
		marks_ignored_mask |= mark->ignored_mask;
		if ((event_mask & FSN_ISDIR) && !(mark->mask & FANOTIFY_ONDIR))
			continue;
		if ((event_mask & FSN_EVENT_ON_CHILD) &&
		    (type != FSNOTIFY_OBJ_TYPE_INODE || !(mark->mask & FSN_EVENT_ON_CHILD)))
			continue;
		marks_mask |= mark->mask;
	}
	return event_mask & (FANOTIFY_OUTGOING & ~FANOTIFY_ONDIR) & marks_mask & ~marks_ignored_mask;
}

static int fanotify_handle_event(struct fsnotify_group *group, struct inode *inode, u32 mask,
				 const void *data, int data_type, const struct qstr *file_name,
				 u32 cookie, struct fsnotify_iter_info *iter_info)
{
	mask = fanotify_group_event_mask(iter_info, mask, data, data_type);
	if (!mask)
		return 0;
	const struct path *path = (const struct path *)data;
	struct fanotify_event *event = fanotify_alloc_event(group, path->dentry->d_inode, mask, path);
	if (unlikely(!event)) {
		if (fanotify_is_perm_event(mask))
			return -ENOMEM;
		fsnotify_add_event(group, group->overflow_event, nullptr);
		return -ENOMEM;
	}
	/* The marks stay pinned by the dispatch while we wait. */
	if (fanotify_is_perm_event(mask))
		atomic_inc(&group->user_waits);
	int ret = fsnotify_add_event(group, &event->fse, fanotify_merge);
	if (ret) {
		/* Not queued (shutting down, or the queue is full): the access goes through. */
		BUG_ON(ret == 1 && fanotify_is_perm_event(mask));
		fanotify_free_event(&event->fse);
		ret = 0;
	} else if (fanotify_is_perm_event(mask)) {
		ret = fanotify_get_response(group, FANOTIFY_PE(&event->fse));
	}
	if (fanotify_is_perm_event(mask)) {
		if (atomic_dec_and_test(&group->user_waits))
			wake_up(&group->notification_waitq);
	}
	return ret;
}

static void fanotify_free_group_priv(struct fsnotify_group *group)
{
	struct fan_ucount *uc = (struct fan_ucount *)group->fanotify_data.user;
	if (uc) {
		spin_lock(&fan_ucounts_lock);
		uc->listeners--;
		spin_unlock(&fan_ucounts_lock);
	}
}

static void fanotify_free_mark(struct fsnotify_mark *fsn_mark)
{
	kmem_cache_free(fanotify_mark_cache, fsn_mark);
}

static const struct fsnotify_ops fanotify_fsnotify_ops = {
	.handle_event = fanotify_handle_event,
	.free_group_priv = fanotify_free_group_priv,
	.freeing_mark = nullptr,
	.free_event = fanotify_free_event,
	.free_mark = fanotify_free_mark,
};

/* --- the descriptor -------------------------------------------------------------------------- */

#define FAN_EVENT_METADATA_LEN sizeof(struct fanotify_event_metadata)

static struct fsnotify_event *get_one_event(struct fsnotify_group *group, size_t count)
{
	if (fsnotify_notify_queue_is_empty(group))
		return nullptr;
	if (FAN_EVENT_METADATA_LEN > count)
		return (struct fsnotify_event *)ERR_PTR(-EINVAL);
	struct fsnotify_event *fsn_event = fsnotify_remove_first_event(group);
	if (fanotify_is_perm_event(FANOTIFY_E(fsn_event)->mask))
		FANOTIFY_PE(fsn_event)->state = FAN_EVENT_REPORTED;
	return fsn_event;
}

static ssize_t copy_event_to_user(struct fsnotify_group *group, struct fsnotify_event *fsn_event,
				  user_ptr<char> buf)
{
	struct fanotify_event *event = FANOTIFY_E(fsn_event);
	struct fanotify_event_metadata metadata;
	struct file *f = nullptr;
	int ret, fd = FANOTIFY_NOFD;

	memset(&metadata, 0, sizeof(metadata));
	metadata.event_len = FAN_EVENT_METADATA_LEN;
	metadata.metadata_len = FAN_EVENT_METADATA_LEN;
	metadata.vers = FANOTIFY_METADATA_VERSION;
	metadata.mask = event->mask & FANOTIFY_OUTGOING;
	rcu_read_lock();
	metadata.pid = pid_vnr(event->pid);
	rcu_read_unlock();

	if (event->path.mnt && event->path.dentry) {
		fd = get_unused_fd_flags(group->fanotify_data.f_flags);
		if (fd < 0)
			return fd;
		/* The listener's own opens raise no events. */
		f = dentry_open(&event->path, group->fanotify_data.f_flags | FM_NONOTIFY, current_cred());
		if (IS_ERR(f)) {
			put_unused_fd(fd);
			return PTR_ERR(f);
		}
	}
	metadata.fd = fd;
	ret = -EFAULT;
	if (copy_to_user(buf, &metadata, FAN_EVENT_METADATA_LEN))
		goto out_close_fd;
	if (fanotify_is_perm_event(event->mask))
		FANOTIFY_PE(fsn_event)->fd = fd;
	if (f)
		fd_install(fd, f);
	return metadata.event_len;

out_close_fd:
	if (fd != FANOTIFY_NOFD) {
		put_unused_fd(fd);
		fput(f);
	}
	return ret;
}

static ssize_t fanotify_read(struct file *file, user_ptr<char> buf, size_t count, loff_t *pos)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	user_ptr<char> start = buf;
	struct fsnotify_event *kevent;
	ssize_t ret;
	DECLARE_WAITQUEUE(wait, current);

	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		spin_lock(&group->notification_lock);
		kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);
		if (IS_ERR(kevent)) {
			ret = PTR_ERR(kevent);
			break;
		}
		if (!kevent) {
			ret = -EAGAIN;
			if (file->f_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (start != buf)
				break;
			schedule();
			continue;
		}
		__set_current_state(TASK_RUNNING);
		ret = copy_event_to_user(group, kevent, buf);
		if (unlikely(ret == -EOPENSTALE))
			ret = 0;
		if (!fanotify_is_perm_event(FANOTIFY_E(kevent)->mask)) {
			fsnotify_destroy_event(group, kevent);
		} else {
			struct fanotify_perm_event *pe = FANOTIFY_PE(kevent);
			if (ret <= 0) {
				/* The listener never saw it: deny. */
				spin_lock(&group->notification_lock);
				finish_permission_event(group, pe, FANOTIFY_DENY);
				wake_up(&group->fanotify_data.access_waitq);
			} else {
				spin_lock(&group->notification_lock);
				list_add_tail(&kevent->list, &group->fanotify_data.access_list);
				spin_unlock(&group->notification_lock);
			}
		}
		if (ret < 0)
			break;
		buf += ret;
		count -= ret;
	}
	__set_current_state(TASK_RUNNING);
	remove_wait_queue(&group->notification_waitq, &wait);
	if (start != buf && ret != -EFAULT)
		ret = buf - start;
	return ret;
}

static ssize_t fanotify_write(struct file *file, user_ptr<const char> buf, size_t count, loff_t *pos)
{
	struct fanotify_response response = { -1, (u32)-1 };
	struct fsnotify_group *group = fsnotify_file_group(file);
	if (count > sizeof(response))
		count = sizeof(response);
	if (copy_from_user(&response, buf, count))
		return -EFAULT;
	switch (response.response & ~FANOTIFY_AUDIT) {
	case FANOTIFY_ALLOW:
	case FANOTIFY_DENY:
		break;
	default:
		return -EINVAL;
	}
	if (response.fd < 0)
		return -EINVAL;
	if ((response.response & FANOTIFY_AUDIT) &&
	    !(group->fanotify_data.flags & FANOTIFY_ENABLE_AUDIT))
		return -EINVAL;
	spin_lock(&group->notification_lock);
	struct fsnotify_event *fse;
	list_for_each_entry(fse, &group->fanotify_data.access_list, list) {
		struct fanotify_perm_event *event = FANOTIFY_PE(fse);
		if (event->fd != response.fd)
			continue;
		list_del_init(&fse->list);
		finish_permission_event(group, event, response.response);
		wake_up(&group->fanotify_data.access_waitq);
		return count;
	}
	spin_unlock(&group->notification_lock);
	return -ENOENT;
}

static __poll_t fanotify_poll(struct file *file, poll_table *wait)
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

static int fanotify_release(struct inode *ignored, struct file *file)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	fsnotify_group_stop_queueing(group);

	/* Every pending access is allowed, read or not. */
	spin_lock(&group->notification_lock);
	while (!list_empty(&group->fanotify_data.access_list)) {
		struct fsnotify_event *fse =
			list_first_entry(&group->fanotify_data.access_list, struct fsnotify_event, list);
		list_del_init(&fse->list);
		finish_permission_event(group, FANOTIFY_PE(fse), FANOTIFY_ALLOW);
		spin_lock(&group->notification_lock);
	}
	while (!fsnotify_notify_queue_is_empty(group)) {
		struct fsnotify_event *fse = fsnotify_remove_first_event(group);
		if (fanotify_is_perm_event(FANOTIFY_E(fse)->mask)) {
			finish_permission_event(group, FANOTIFY_PE(fse), FANOTIFY_ALLOW);
			spin_lock(&group->notification_lock);
		} else {
			spin_unlock(&group->notification_lock);
			fsnotify_destroy_event(group, fse);
			spin_lock(&group->notification_lock);
		}
	}
	spin_unlock(&group->notification_lock);
	wake_up(&group->fanotify_data.access_waitq);
	fsnotify_destroy_group(group);
	return 0;
}

static long fanotify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct fsnotify_group *group = fsnotify_file_group(file);
	if (cmd != FIONREAD)
		return -ENOTTY;
	int send_len = 0;
	struct fsnotify_event *fse;
	spin_lock(&group->notification_lock);
	list_for_each_entry(fse, &group->notification_list, list)
		send_len += FAN_EVENT_METADATA_LEN;
	spin_unlock(&group->notification_lock);
	return put_user(send_len, user_ptr<int>(arg));
}

static void fanotify_show_fdinfo(struct seq_file *m, struct file *f)
{
	struct fsnotify_group *group = fsnotify_file_group(f);
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", group->fanotify_data.flags,
		   group->fanotify_data.f_flags);
	struct fsnotify_mark *mark;
	mutex_lock(&group->mark_mutex);
	list_for_each_entry(mark, &group->marks_list, g_list) {
		struct fsnotify_mark_connector *conn = mark->connector;
		if (!conn || !conn->obj)
			continue;
		u32 mflags = (mark->flags & FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY)
				     ? FANOTIFY_MARK_IGNORED_SURV_MODIFY : 0;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
			struct inode *inode = (struct inode *)conn->obj;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x \n",
				   inode->i_ino, inode->i_sb->s_dev, mflags, mark->mask, mark->ignored_mask);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
			struct mount *mnt = real_mount((struct vfsmount *)conn->obj);
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
				   mnt->mnt_id, mflags, mark->mask, mark->ignored_mask);
		} else {
			struct super_block *sb = (struct super_block *)conn->obj;
			seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n", sb->s_dev,
				   mflags, mark->mask, mark->ignored_mask);
		}
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&group->mark_mutex);
}

static const struct file_operations fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

/* --- the calls ------------------------------------------------------------------------------- */

static long sys_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & ~FANOTIFY_INIT_FLAGS) || (event_f_flags & ~FANOTIFY_EVENT_FLAGS) ||
	    (event_f_flags & O_ACCMODE) == O_ACCMODE)
		return -EINVAL;
	unsigned int klass = flags & FANOTIFY_CLASS_BITS;
	if ((flags & FANOTIFY_REPORT_FID) && klass != FANOTIFY_CLASS_NOTIF)
		return -EINVAL;
	if (klass == FANOTIFY_CLASS_BITS)
		return -EINVAL;
	if ((flags & (FANOTIFY_UNLIMITED_QUEUE | FANOTIFY_UNLIMITED_MARKS)) && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	if ((flags & FANOTIFY_ENABLE_AUDIT) && !capable(CAP_AUDIT_WRITE))
		return -EPERM;

	/* Listeners per user: at most the limit. */
	kuid_t uid = current_euid();
	struct fan_ucount *uc, *n = (struct fan_ucount *)kzalloc(sizeof(*n), GFP_KERNEL);
	spin_lock(&fan_ucounts_lock);
	list_for_each_entry(uc, &fan_ucounts, list)
		if (uid_eq(uc->uid, uid))
			goto found;
	if (!n) {
		spin_unlock(&fan_ucounts_lock);
		return -ENOMEM;
	}
	uc = n;
	n = nullptr;
	uc->uid = uid;
	list_add(&uc->list, &fan_ucounts);
found:
	/* Refused once a user has more than the limit, so one instance more than it can exist. */
	if (uc->listeners > FANOTIFY_DEFAULT_MAX_LISTENERS) {
		spin_unlock(&fan_ucounts_lock);
		kfree(n);
		return -EMFILE;
	}
	uc->listeners++;
	spin_unlock(&fan_ucounts_lock);
	kfree(n);

	int f_flags = O_RDWR | FM_NONOTIFY;
	if (flags & FANOTIFY_INIT_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FANOTIFY_INIT_NONBLOCK)
		f_flags |= O_NONBLOCK;

	struct fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops);
	if (IS_ERR(group)) {
		spin_lock(&fan_ucounts_lock);
		uc->listeners--;
		spin_unlock(&fan_ucounts_lock);
		return PTR_ERR(group);
	}
	group->fanotify_data.user = (struct user_struct *)uc;
	group->fanotify_data.flags = flags;
	group->fanotify_data.f_flags = event_f_flags | O_BIG_FILE;
	INIT_LIST_HEAD(&group->fanotify_data.access_list);
	init_waitqueue_head(&group->fanotify_data.access_waitq);
	long fd;
	struct fanotify_event *oevent = fanotify_alloc_event(group, nullptr, FSN_Q_OVERFLOW, nullptr);
	if (!oevent) {
		fd = -ENOMEM;
		goto out_destroy_group;
	}
	group->overflow_event = &oevent->fse;
	switch (klass) {
	case FANOTIFY_CLASS_NOTIF:
		group->priority = 0;
		break;
	case FANOTIFY_CLASS_CONTENT:
		group->priority = 1;
		break;
	default:
		group->priority = 2;
		break;
	}
	group->max_events = (flags & FANOTIFY_UNLIMITED_QUEUE) ? 0xffffffffu : FANOTIFY_DEFAULT_MAX_EVENTS;
	group->fanotify_data.max_marks =
		(flags & FANOTIFY_UNLIMITED_MARKS) ? 0xffffffffu : FANOTIFY_DEFAULT_MAX_MARKS;
	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, f_flags);
	if (fd < 0)
		goto out_destroy_group;
	return fd;

out_destroy_group:
	fsnotify_destroy_group(group);
	return fd;
}

static int fanotify_find_path(int dfd, user_ptr<const char> filename, struct path *path,
			      unsigned int flags)
{
	int ret;
	if (!filename) {
		struct fd f = fdget(dfd);
		if (!f.file)
			return -EBADF;
		ret = -ENOTDIR;
		if ((flags & FANOTIFY_MARK_ONLYDIR) && !S_ISDIR(file_inode(f.file)->i_mode)) {
			fdput(f);
			return ret;
		}
		*path = f.file->f_path;
		path_get(path);
		fdput(f);
	} else {
		unsigned int lookup_flags = 0;
		if (!(flags & FANOTIFY_MARK_DONT_FOLLOW))
			lookup_flags |= ND_FOLLOW;
		if (flags & FANOTIFY_MARK_ONLYDIR)
			lookup_flags |= ND_DIRECTORY;
		ret = user_path_at(dfd, filename, lookup_flags, path);
		if (ret)
			return ret;
	}
	ret = inode_permission(path->dentry->d_inode, MAY_READ);
	if (ret)
		path_put(path);
	return ret;
}

static int fanotify_add_mark(struct fsnotify_group *group, void *obj, unsigned int type, u32 mask,
			     unsigned int flags)
{
	mutex_lock(&group->mark_mutex);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, type, group);
	if (!fsn_mark) {
		/* As with instances, the limit itself is still accepted: one mark more than it. */
		if ((unsigned int)atomic_read(&group->num_marks) > group->fanotify_data.max_marks) {
			mutex_unlock(&group->mark_mutex);
			return -ENOSPC;
		}
		fsn_mark = (struct fsnotify_mark *)kmem_cache_alloc(fanotify_mark_cache, GFP_KERNEL);
		if (!fsn_mark) {
			mutex_unlock(&group->mark_mutex);
			return -ENOMEM;
		}
		fsnotify_init_mark(fsn_mark, group);
		int ret = fsnotify_add_mark_locked(fsn_mark, obj, type, 0);
		if (ret) {
			fsnotify_put_mark(fsn_mark);
			mutex_unlock(&group->mark_mutex);
			return ret;
		}
	}
	spin_lock(&fsn_mark->lock);
	if (flags & FANOTIFY_MARK_IGNORED_MASK) {
		fsn_mark->ignored_mask |= mask;
		if (flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY)
			fsn_mark->flags |= FSNOTIFY_MARK_FLAG_IGNORED_SURV_MODIFY;
	} else {
		fsn_mark->mask |= mask;
	}
	spin_unlock(&fsn_mark->lock);
	fsnotify_recalc_mask(fsn_mark->connector);
	mutex_unlock(&group->mark_mutex);
	fsnotify_put_mark(fsn_mark);
	return 0;
}

static int fanotify_remove_mark(struct fsnotify_group *group, void *obj, unsigned int type, u32 mask,
				unsigned int flags)
{
	mutex_lock(&group->mark_mutex);
	struct fsnotify_mark *fsn_mark = fsnotify_find_mark(obj, type, group);
	if (!fsn_mark) {
		mutex_unlock(&group->mark_mutex);
		return -ENOENT;
	}
	bool destroy;
	spin_lock(&fsn_mark->lock);
	if (flags & FANOTIFY_MARK_IGNORED_MASK)
		fsn_mark->ignored_mask &= ~mask;
	else
		fsn_mark->mask &= ~mask;
	destroy = !(fsn_mark->mask & ~FSN_EVENT_ON_CHILD) && !fsn_mark->ignored_mask;
	spin_unlock(&fsn_mark->lock);
	fsnotify_recalc_mask(fsn_mark->connector);
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	mutex_unlock(&group->mark_mutex);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
	return 0;
}

static long do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd,
			     user_ptr<const char> pathname)
{
	unsigned int mark_type = flags & FANOTIFY_MARK_TYPE_BITS;
	struct path path;
	int ret;

	if (mask & ~0xffffffffull)
		return -EINVAL;
	if (flags & ~FANOTIFY_MARK_FLAGS)
		return -EINVAL;
	switch (mark_type) {
	case 0:
	case FANOTIFY_MARK_MOUNT:
	case FANOTIFY_MARK_FILESYSTEM:
		break;
	default:
		return -EINVAL;
	}
	switch (flags & (FANOTIFY_MARK_ADD | FANOTIFY_MARK_REMOVE | FANOTIFY_MARK_FLUSH)) {
	case FANOTIFY_MARK_ADD:
	case FANOTIFY_MARK_REMOVE:
		if (!mask)
			return -EINVAL;
		break;
	case FANOTIFY_MARK_FLUSH:
		if (flags & ~(FANOTIFY_MARK_TYPE_BITS | FANOTIFY_MARK_FLUSH))
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (mask & ~(u64)FANOTIFY_MARK_MASK)
		return -EINVAL;

	struct fd f = fdget(fanotify_fd);
	if (unlikely(!f.file))
		return -EBADF;
	ret = -EINVAL;
	if (unlikely(f.file->f_op != &fanotify_fops))
		goto fput_and_out;
	{
		struct fsnotify_group *group = fsnotify_file_group(f.file);
		if ((mask & FSN_PERM_EVENTS) && group->priority == 0)
			goto fput_and_out;
		/* Events about names need file identifiers, and never on a mount mark. */
		if ((mask & FANOTIFY_INODE_EVENTS) &&
		    (!(group->fanotify_data.flags & FANOTIFY_REPORT_FID) ||
		     mark_type == FANOTIFY_MARK_MOUNT))
			goto fput_and_out;

		if (flags & FANOTIFY_MARK_FLUSH) {
			unsigned int type_bit = mark_type == FANOTIFY_MARK_MOUNT ? 2 :
						mark_type == FANOTIFY_MARK_FILESYSTEM ? 4 : 1;
			fsnotify_clear_marks_by_group(group, type_bit);
			ret = 0;
			goto fput_and_out;
		}
		ret = fanotify_find_path(dfd, pathname, &path, flags);
		if (ret)
			goto fput_and_out;
		if ((flags & FANOTIFY_MARK_ADD) && (mask & FSN_PERM_EVENTS) &&
		    (path.mnt->mnt_sb->s_type->fs_flags & FS_TYPE_NO_PERM_EVENTS)) {
			ret = -EINVAL;
			goto path_put_and_out;
		}
		/* File identifiers need export operations, which no file system offers yet. */
		if (group->fanotify_data.flags & FANOTIFY_REPORT_FID) {
			ret = -EOPNOTSUPP;
			goto path_put_and_out;
		}
		void *obj;
		unsigned int type;
		if (mark_type == FANOTIFY_MARK_MOUNT) {
			obj = path.mnt;
			type = FSNOTIFY_OBJ_TYPE_VFSMOUNT;
		} else if (mark_type == FANOTIFY_MARK_FILESYSTEM) {
			obj = path.mnt->mnt_sb;
			type = FSNOTIFY_OBJ_TYPE_SB;
		} else {
			obj = path.dentry->d_inode;
			type = FSNOTIFY_OBJ_TYPE_INODE;
			/* Ignoring events of a file open for writing would not last past a write. */
			if ((flags & FANOTIFY_MARK_ADD) && (flags & FANOTIFY_MARK_IGNORED_MASK) &&
			    !(flags & FANOTIFY_MARK_IGNORED_SURV_MODIFY) &&
			    atomic_read(&((struct inode *)obj)->i_writecount) > 0) {
				ret = 0;
				goto path_put_and_out;
			}
		}
		if (flags & FANOTIFY_MARK_ADD)
			ret = fanotify_add_mark(group, obj, type, (u32)mask, flags);
		else
			ret = fanotify_remove_mark(group, obj, type, (u32)mask, flags);
	path_put_and_out:
		path_put(&path);
	}
fput_and_out:
	fdput(f);
	return ret;
}

static long sys_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd,
			      user_ptr<const char> pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, mask, dfd, pathname);
}

SYSCALL_ENTRY64(__x64_sys_fanotify_init, sys_fanotify_init)
SYSCALL_ENTRY32(__ia32_sys_fanotify_init, sys_fanotify_init)
SYSCALL_ENTRY64(__x64_sys_fanotify_mark, sys_fanotify_mark)

/* The 32-bit call passes the mask as two halves, the low word first. */
static long sys_compat_fanotify_mark(int fanotify_fd, unsigned int flags, u32 mask0, u32 mask1,
				     int dfd, user_ptr<const char> pathname)
{
	return do_fanotify_mark(fanotify_fd, flags, ((u64)mask1 << 32) | mask0, dfd, pathname);
}
SYSCALL_ENTRY32(__ia32_compat_sys_fanotify_mark, sys_compat_fanotify_mark)

static int __init fanotify_user_setup(void)
{
	fanotify_mark_cache = kmem_cache_create("fsnotify_mark", sizeof(struct fsnotify_mark), 0,
						SLAB_PANIC, nullptr);
	fanotify_event_cachep = kmem_cache_create("fanotify_event", sizeof(struct fanotify_event), 0,
						  SLAB_PANIC, nullptr);
	fanotify_perm_event_cachep = kmem_cache_create("fanotify_perm_event",
						       sizeof(struct fanotify_perm_event), 0, SLAB_PANIC,
						       nullptr);
	return 0;
}
device_initcall(fanotify_user_setup);
