/*
 * Secure computing's user notification: a filter's SECCOMP_RET_USER_NOTIF hands the system
 * call to a supervisor that holds the filter's listener file ("seccomp notify"). The waiting
 * call is a seccomp_knotif on its task's stack, listed on the filter's notification.
 *
 * Locking: the filter's notify_lock guards its notif pointer and the list; waiting calls block
 * on their entry's completion and receivers on the request semaphore, neither holding the lock.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/list.h>
#include <quarn/mutex.h>
#include <quarn/semaphore.h>
#include <quarn/completion.h>
#include <quarn/wait.h>
#include <quarn/random.h>
#include <quarn/sched.h>
#include <quarn/pid.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/uaccess.h>
#include <uapi/quarn/fcntl.h>
#include <quarn/security.h>
#include <quarn/poll.h>
#include "seccomp_internal.h"

enum notify_state {
	SECCOMP_NOTIFY_INIT,
	SECCOMP_NOTIFY_SENT,
	SECCOMP_NOTIFY_REPLIED,
};

struct seccomp_knotif {
	struct task_struct *task;
	u64 id;
	const struct seccomp_data *data;
	enum notify_state state;
	int error;
	long val;
	u32 flags;
	struct completion ready;
	struct list_head list;
};

struct notification {
	struct semaphore request;
	u64 next_id;
	struct list_head notifications;
	wait_queue_head_t wqh;
};

bool seccomp_has_listener(struct seccomp_filter *filter)
{
	return filter->notif != nullptr;
}

long seccomp_do_user_notification(int this_syscall, struct seccomp_filter *match,
				  const struct seccomp_data *sd, bool *cont)
{
	struct seccomp_knotif n = {};
	long ret;

	*cont = false;
	mutex_lock(&match->notify_lock);
	if (!match->notif) {
		mutex_unlock(&match->notify_lock);
		return -ENOSYS;
	}
	n.task = current;
	n.state = SECCOMP_NOTIFY_INIT;
	n.data = sd;
	n.id = match->notif->next_id++;
	init_completion(&n.ready);
	list_add(&n.list, &match->notif->notifications);
	up(&match->notif->request);
	wake_up_poll(&match->notif->wqh, EPOLLIN | EPOLLRDNORM);
	mutex_unlock(&match->notify_lock);

	int err = wait_for_completion_interruptible(&n.ready);
	mutex_lock(&match->notify_lock);
	if (err == 0) {
		ret = n.val;
		err = n.error;
		*cont = n.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE;
	} else {
		ret = 0;
	}
	/* The listener may be gone (and with it the list) while this call waited. */
	if (match->notif)
		list_del(&n.list);
	mutex_unlock(&match->notify_lock);
	return err ? err : ret;
}

static struct seccomp_knotif *find_notification(struct seccomp_filter *filter, u64 id)
{
	struct seccomp_knotif *cur;

	list_for_each_entry(cur, &filter->notif->notifications, list)
		if (cur->id == id)
			return cur;
	return nullptr;
}

static long seccomp_notify_recv(struct seccomp_filter *filter, user_ptr<void> buf)
{
	struct seccomp_knotif *knotif = nullptr, *cur;
	struct seccomp_notif unotif;
	long ret;

	/* The buffer must arrive zeroed: room for later fields that a caller fills in. */
	if (copy_from_user(&unotif, buf, sizeof(unotif)))
		return -EFAULT;
	const u8 *bytes = (const u8 *)&unotif;
	for (size_t i = 0; i < sizeof(unotif); i++)
		if (bytes[i])
			return -EINVAL;
	memset(&unotif, 0, sizeof(unotif));

	ret = down_interruptible(&filter->notif->request);
	if (ret < 0)
		return ret;

	mutex_lock(&filter->notify_lock);
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT) {
			knotif = cur;
			break;
		}
	}
	/* Its caller was killed while the receiver waited. */
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	unotif.id = knotif->id;
	unotif.pid = (u32)task_pid_vnr(knotif->task);
	unotif.data = *(knotif->data);
	knotif->state = SECCOMP_NOTIFY_SENT;
	wake_up_poll(&filter->notif->wqh, EPOLLOUT | EPOLLWRNORM);
	ret = 0;
out:
	mutex_unlock(&filter->notify_lock);

	if (ret == 0 && copy_to_user(buf, &unotif, sizeof(unotif))) {
		ret = -EFAULT;
		/* Put the notification back for another receiver, if its caller still waits. */
		mutex_lock(&filter->notify_lock);
		knotif = find_notification(filter, unotif.id);
		if (knotif) {
			knotif->state = SECCOMP_NOTIFY_INIT;
			up(&filter->notif->request);
		}
		mutex_unlock(&filter->notify_lock);
	}
	return ret;
}

static long seccomp_notify_send(struct seccomp_filter *filter, user_ptr<void> buf)
{
	struct seccomp_notif_resp resp = {};
	struct seccomp_knotif *knotif;
	long ret;

	if (copy_from_user(&resp, buf, sizeof(resp)))
		return -EFAULT;
	if (resp.flags & ~SECCOMP_USER_NOTIF_FLAG_CONTINUE)
		return -EINVAL;
	if ((resp.flags & SECCOMP_USER_NOTIF_FLAG_CONTINUE) && (resp.error || resp.val))
		return -EINVAL;

	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	knotif = find_notification(filter, resp.id);
	if (!knotif) {
		ret = -ENOENT;
		goto out;
	}
	/* Exactly one answer per notification. */
	if (knotif->state != SECCOMP_NOTIFY_SENT) {
		ret = -EINPROGRESS;
		goto out;
	}
	ret = 0;
	knotif->state = SECCOMP_NOTIFY_REPLIED;
	knotif->error = resp.error;
	knotif->val = resp.val;
	knotif->flags = resp.flags;
	complete(&knotif->ready);
out:
	mutex_unlock(&filter->notify_lock);
	return ret;
}

static long seccomp_notify_id_valid(struct seccomp_filter *filter, user_ptr<void> buf)
{
	u64 id;
	long ret;

	if (copy_from_user(&id, buf, sizeof(id)))
		return -EFAULT;
	ret = mutex_lock_interruptible(&filter->notify_lock);
	if (ret < 0)
		return ret;
	struct seccomp_knotif *knotif = find_notification(filter, id);
	ret = (knotif && knotif->state == SECCOMP_NOTIFY_SENT) ? 0 : -ENOENT;
	mutex_unlock(&filter->notify_lock);
	return ret;
}

static long seccomp_notify_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	user_ptr<void> buf(arg);

	switch (cmd) {
	case SECCOMP_IOCTL_NOTIF_RECV:
		return seccomp_notify_recv(filter, buf);
	case SECCOMP_IOCTL_NOTIF_SEND:
		return seccomp_notify_send(filter, buf);
	case SECCOMP_IOCTL_NOTIF_ID_VALID:
	case SECCOMP_IOCTL_NOTIF_ID_VALID_WRONG_DIR:
		return seccomp_notify_id_valid(filter, buf);
	default:
		return -EINVAL;
	}
}

static __poll_t seccomp_notify_poll(struct file *file, struct poll_table_struct *poll_tab)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	__poll_t ret = 0;
	struct seccomp_knotif *cur;

	poll_wait(file, &filter->notif->wqh, poll_tab);
	if (mutex_lock_interruptible(&filter->notify_lock) < 0)
		return EPOLLERR;
	list_for_each_entry(cur, &filter->notif->notifications, list) {
		if (cur->state == SECCOMP_NOTIFY_INIT)
			ret |= EPOLLIN | EPOLLRDNORM;
		if (cur->state == SECCOMP_NOTIFY_SENT)
			ret |= EPOLLOUT | EPOLLWRNORM;
		if ((ret & EPOLLIN) && (ret & EPOLLOUT))
			break;
	}
	mutex_unlock(&filter->notify_lock);
	return ret;
}

/* Every waiting call not yet answered fails with -ENOSYS once the listener is gone. */
static int seccomp_notify_release(struct inode *inode, struct file *file)
{
	auto *filter = (struct seccomp_filter *)file->private_data;
	struct seccomp_knotif *knotif;

	if (!filter)
		return 0;
	mutex_lock(&filter->notify_lock);
	list_for_each_entry(knotif, &filter->notif->notifications, list) {
		if (knotif->state == SECCOMP_NOTIFY_REPLIED)
			continue;
		knotif->state = SECCOMP_NOTIFY_REPLIED;
		knotif->error = -ENOSYS;
		knotif->val = 0;
		complete(&knotif->ready);
	}
	kfree(filter->notif);
	filter->notif = nullptr;
	mutex_unlock(&filter->notify_lock);
	__put_seccomp_filter(filter);
	return 0;
}

static const struct file_operations seccomp_notify_ops = {
	.poll = seccomp_notify_poll,
	.unlocked_ioctl = seccomp_notify_ioctl,
	.compat_ioctl = seccomp_notify_ioctl,
	.release = seccomp_notify_release,
};

int seccomp_new_listener(struct seccomp_filter *filter, struct file **filep)
{
	auto *notif = (struct notification *)kzalloc(sizeof(struct notification), GFP_KERNEL);
	if (!notif)
		return -ENOMEM;
	sema_init(&notif->request, 0);
	notif->next_id = get_random_u64();
	INIT_LIST_HEAD(&notif->notifications);
	init_waitqueue_head(&notif->wqh);
	filter->notif = notif;

	struct file *ret = anon_inode_getfile("seccomp notify", &seccomp_notify_ops, filter, O_RDWR);
	if (IS_ERR(ret)) {
		filter->notif = nullptr;
		kfree(notif);
		return (int)PTR_ERR(ret);
	}
	/* The file holds one reference on the filter. */
	refcount_inc(&filter->usage);
	*filep = ret;
	return 0;
}

/* Undoes seccomp_new_listener for a filter that was never attached (its file is gone). */
void seccomp_notify_detach(struct seccomp_filter *filter)
{
	mutex_lock(&filter->notify_lock);
	kfree(filter->notif);
	filter->notif = nullptr;
	mutex_unlock(&filter->notify_lock);
	/* The file's reference: the caller still holds its own. */
	refcount_dec(&filter->usage);
}
