/*
 * POSIX message queues. Each IPC namespace has an internal instance of the "mqueue" file
 * system whose root holds the queues by name; a queue descriptor is an open file of it.
 * Messages are kept by priority, oldest first within one priority; a waiting receiver gets a
 * message straight from the sender, and a waiting sender's message enters the queue as soon
 * as a receive makes room.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/string.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/user_namespace.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/signal.h>
#include <quarn/pid.h>
#include <quarn/fs.h>
#include <quarn/fs_context.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/dcache.h>
#include <quarn/mount.h>
#include <quarn/hrtimer.h>
#include <quarn/ktime.h>
#include <quarn/time.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/poll.h>
#include <quarn/pending_security.h>
#include <quarn/fs_struct.h>
#include <quarn/wait.h>
#include <quarn/ipc_namespace.h>
#include <quarn/sysctl.h>
#include <uapi/quarn/mqueue.h>
#include <uapi/quarn/stat.h>
#include <uapi/quarn/fcntl.h>
#include <uapi/quarn/resource.h>

#define MQUEUE_MAGIC 0x19800202
#define DIRENT_SIZE 20
#define FILENT_SIZE 80
#define SEND 0
#define RECV 1
#define STATE_NONE 0
#define STATE_READY 1

#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX 16777216
#define DFLT_QUEUESMAX 256
#define DFLT_MSGMAX 10
#define DFLT_MSGSIZEMAX 8192
#define MQ_HDR_SIZE 48 /* charged per message header and per priority node */

struct mq_msg {
	struct list_head list;
	long prio;
	size_t len;
	char data[];
};

struct ext_wait_queue {
	struct task_struct *task;
	struct list_head list;
	struct mq_msg *msg;
	int state;
};

struct mqueue_inode_info {
	spinlock_t lock;
	struct inode vfs_inode;
	struct wait_queue_head wait_q;
	struct list_head msgs; /* highest priority first, oldest first within one */
	struct mq_attr attr;
	int notify_kind;
	int notify_signo;
	u64 notify_value;
	struct pid *notify_owner;
	u64 notify_self_exec_id;
	struct user_namespace *notify_user_ns;
	struct user_struct *user;
	struct list_head e_wait_q[2];
	unsigned long qsize;
};

struct mqueue_fs_context {
	struct ipc_namespace *ipc_ns;
};

static DEFINE_SPINLOCK(mq_lock);
extern const struct file_operations mqueue_file_operations;
extern const struct inode_operations mqueue_dir_inode_operations;
extern const struct super_operations mqueue_super_ops;
extern struct file_system_type mqueue_fs_type;

static struct mqueue_inode_info *MQUEUE_I(struct inode *inode)
{
	return container_of(inode, struct mqueue_inode_info, vfs_inode);
}

static struct ipc_namespace *__get_ns_from_inode(struct inode *inode)
{
	return get_ipc_ns((struct ipc_namespace *)inode->i_sb->s_fs_info);
}

static struct ipc_namespace *get_ns_from_inode(struct inode *inode)
{
	spin_lock(&mq_lock);
	struct ipc_namespace *ns = __get_ns_from_inode(inode);
	spin_unlock(&mq_lock);
	return ns;
}

/* Bytes a queue charges its creator. */
static unsigned long mq_charge(const struct mq_attr *attr)
{
	unsigned long m = (unsigned long)attr->mq_maxmsg, s = (unsigned long)attr->mq_msgsize;
	return m * s + m * MQ_HDR_SIZE + min(m, 32768UL) * MQ_HDR_SIZE;
}

static struct inode *mqueue_get_inode(struct super_block *sb, struct ipc_namespace *ipc_ns, umode_t mode,
				      const struct mq_attr *attr)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	inode->i_ino = get_next_ino();
	inode->i_mode = mode;
	inode->i_uid = current_fsuid();
	inode->i_gid = current_fsgid();
	inode->i_mtime = inode->i_ctime = inode->i_atime = current_time(inode);

	if (S_ISREG(mode)) {
		struct mqueue_inode_info *info = MQUEUE_I(inode);
		inode->i_fop = &mqueue_file_operations;
		inode->i_size = FILENT_SIZE;
		spin_lock_init(&info->lock);
		init_waitqueue_head(&info->wait_q);
		INIT_LIST_HEAD(&info->e_wait_q[0]);
		INIT_LIST_HEAD(&info->e_wait_q[1]);
		INIT_LIST_HEAD(&info->msgs);
		info->notify_owner = nullptr;
		info->notify_user_ns = nullptr;
		info->notify_kind = 0;
		info->qsize = 0;
		info->user = nullptr;
		memset(&info->attr, 0, sizeof(info->attr));
		info->attr.mq_maxmsg = min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
		info->attr.mq_msgsize = min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
		if (attr) {
			info->attr.mq_maxmsg = attr->mq_maxmsg;
			info->attr.mq_msgsize = attr->mq_msgsize;
		}
		int ret = 0;
		if (info->attr.mq_maxmsg <= 0 || info->attr.mq_msgsize <= 0)
			ret = -EINVAL;
		else if (capable(CAP_SYS_RESOURCE)) {
			if (info->attr.mq_maxmsg > HARD_MSGMAX || info->attr.mq_msgsize > HARD_MSGSIZEMAX)
				ret = -EINVAL;
		} else if (info->attr.mq_maxmsg > ipc_ns->mq_msg_max ||
			   info->attr.mq_msgsize > ipc_ns->mq_msgsize_max) {
			ret = -EINVAL;
		}
		if (!ret) {
			/* Both factors are bounded above: the charge cannot overflow. */
			unsigned long bytes = mq_charge(&info->attr);
			struct user_struct *u = current_user();
			spin_lock(&mq_lock);
			if (u->mq_bytes + bytes < u->mq_bytes ||
			    u->mq_bytes + bytes > task_rlimit(current, RLIMIT_MSGQUEUE)) {
				ret = -EMFILE;
			} else {
				u->mq_bytes += bytes;
				info->user = get_uid(u);
			}
			spin_unlock(&mq_lock);
		}
		if (ret) {
			iput(inode);
			return (struct inode *)ERR_PTR(ret);
		}
	} else if (S_ISDIR(mode)) {
		inc_nlink(inode);
		inode->i_size = 2 * DIRENT_SIZE;
		inode->i_op = &mqueue_dir_inode_operations;
		inode->i_fop = &simple_dir_operations;
	}
	return inode;
}

static int mqueue_fill_super(struct super_block *sb, struct fs_context *)
{
	struct ipc_namespace *ns = (struct ipc_namespace *)sb->s_fs_info;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_magic = MQUEUE_MAGIC;
	sb->s_op = &mqueue_super_ops;
	struct inode *inode = mqueue_get_inode(sb, ns, S_IFDIR | S_ISVTX | 0777, nullptr);
	if (IS_ERR(inode))
		return (int)PTR_ERR(inode);
	sb->s_root = d_make_root(inode);
	if (!sb->s_root)
		return -ENOMEM;
	return 0;
}

static int mqueue_test_super(struct super_block *sb, struct fs_context *fc)
{
	return sb->s_fs_info == fc->s_fs_info;
}

/* One super block per namespace: every mount of it shows the same queues. */
static int mqueue_get_tree(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;
	fc->s_fs_info = ctx->ipc_ns;
	struct super_block *sb = sget_fc(fc, mqueue_test_super, set_anon_super_fc);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root) {
		int err = mqueue_fill_super(sb, fc);
		if (err) {
			deactivate_locked_super(sb);
			return err;
		}
		sb->s_flags |= SB_ACTIVE;
	}
	fc->root = dget(sb->s_root);
	return 0;
}

static void mqueue_fs_context_free(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;
	if (ctx) {
		put_ipc_ns(ctx->ipc_ns);
		kfree(ctx);
	}
}

static const struct fs_context_operations mqueue_fs_context_ops = {
	.free = mqueue_fs_context_free,
	.get_tree = mqueue_get_tree,
};

static int mqueue_init_fs_context(struct fs_context *fc)
{
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ipc_ns = get_ipc_ns(current_ipc_ns());
	fc->fs_private = ctx;
	fc->ops = &mqueue_fs_context_ops;
	return 0;
}

static struct vfsmount *mq_create_mount(struct ipc_namespace *ns)
{
	struct fs_context *fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (struct vfsmount *)fc;
	struct mqueue_fs_context *ctx = (struct mqueue_fs_context *)fc->fs_private;
	put_ipc_ns(ctx->ipc_ns);
	ctx->ipc_ns = get_ipc_ns(ns);
	struct vfsmount *mnt = fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

static struct inode *mqueue_alloc_inode(struct super_block *)
{
	struct mqueue_inode_info *ei = (struct mqueue_inode_info *)kzalloc(sizeof(*ei), GFP_KERNEL);
	if (!ei)
		return nullptr;
	inode_init_once(&ei->vfs_inode);
	return &ei->vfs_inode;
}

static void mqueue_free_inode(struct inode *inode) { kfree(MQUEUE_I(inode)); }

static void mqueue_evict_inode(struct inode *inode)
{
	clear_inode(inode);
	if (S_ISDIR(inode->i_mode))
		return;
	struct ipc_namespace *ipc_ns = get_ns_from_inode(inode);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	LIST_HEAD(tmp);
	spin_lock(&info->lock);
	list_splice_init(&info->msgs, &tmp);
	spin_unlock(&info->lock);
	struct mq_msg *msg, *nmsg;
	list_for_each_entry_safe(msg, nmsg, &tmp, list)
		kvfree(msg);
	put_pid(info->notify_owner);
	info->notify_owner = nullptr;
	if (info->notify_user_ns) {
		put_user_ns(info->notify_user_ns);
		info->notify_user_ns = nullptr;
	}
	if (info->user) {
		unsigned long bytes = mq_charge(&info->attr);
		spin_lock(&mq_lock);
		info->user->mq_bytes -= bytes;
		/* The namespace may already be going: then it counts nothing any more. */
		if (ipc_ns)
			ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		free_uid(info->user);
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

static int mqueue_create_attr(struct dentry *dentry, umode_t mode, const struct mq_attr *attr)
{
	struct inode *dir = d_inode(dentry->d_parent);
	spin_lock(&mq_lock);
	struct ipc_namespace *ipc_ns = __get_ns_from_inode(dir);
	if (!ipc_ns) {
		spin_unlock(&mq_lock);
		return -EACCES;
	}
	if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE)) {
		spin_unlock(&mq_lock);
		put_ipc_ns(ipc_ns);
		return -ENOSPC;
	}
	ipc_ns->mq_queues_count++;
	spin_unlock(&mq_lock);

	struct inode *inode = mqueue_get_inode(dir->i_sb, ipc_ns, mode, attr);
	if (IS_ERR(inode)) {
		spin_lock(&mq_lock);
		ipc_ns->mq_queues_count--;
		spin_unlock(&mq_lock);
		put_ipc_ns(ipc_ns);
		return (int)PTR_ERR(inode);
	}
	put_ipc_ns(ipc_ns);
	dir->i_size += DIRENT_SIZE;
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

static int mqueue_create(struct inode *, struct dentry *dentry, umode_t mode, bool)
{
	return mqueue_create_attr(dentry, mode, nullptr);
}

static int mqueue_unlink(struct inode *dir, struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	dir->i_ctime = dir->i_mtime = dir->i_atime = current_time(dir);
	dir->i_size -= DIRENT_SIZE;
	drop_nlink(inode);
	dput(dentry);
	return 0;
}

/* --- messages ------------------------------------------------------------------------------ */

static void msg_insert(struct mq_msg *msg, struct mqueue_inode_info *info)
{
	struct list_head *pos = &info->msgs;
	struct mq_msg *m;
	list_for_each_entry(m, &info->msgs, list)
	{
		if (m->prio < msg->prio) {
			pos = &m->list;
			break;
		}
	}
	list_add_tail(&msg->list, pos);
	info->attr.mq_curmsgs++;
	info->qsize += msg->len;
}

static struct mq_msg *msg_get(struct mqueue_inode_info *info)
{
	if (list_empty(&info->msgs)) {
		info->attr.mq_curmsgs = 0;
		return nullptr;
	}
	struct mq_msg *msg = list_first_entry(&info->msgs, struct mq_msg, list);
	list_del(&msg->list);
	info->attr.mq_curmsgs--;
	info->qsize -= msg->len;
	return msg;
}

/* Waiters in order of urgency: the most urgent, and the earliest of equals, at the tail. */
static void wq_add(struct mqueue_inode_info *info, int sr, struct ext_wait_queue *ewp)
{
	struct ext_wait_queue *walk;
	ewp->task = current;
	list_for_each_entry(walk, &info->e_wait_q[sr], list)
	{
		if (walk->task->prio <= current->prio) {
			list_add_tail(&ewp->list, &walk->list);
			return;
		}
	}
	list_add_tail(&ewp->list, &info->e_wait_q[sr]);
}

static struct ext_wait_queue *wq_get_first_waiter(struct mqueue_inode_info *info, int sr)
{
	struct list_head *ptr = info->e_wait_q[sr].prev;
	if (ptr == &info->e_wait_q[sr])
		return nullptr;
	return list_entry(ptr, struct ext_wait_queue, list);
}

/* Entered with info->lock held; returns with it released. */
static int wq_sleep(struct mqueue_inode_info *info, int sr, ktime_t *timeout, struct ext_wait_queue *ewp)
{
	int retval;
	wq_add(info, sr, ewp);
	for (;;) {
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		int time = 1;
		if (timeout)
			time = schedule_hrtimeout_range_clock(timeout, 0, HRTIMER_MODE_ABS, CLOCK_REALTIME);
		else
			schedule();
		if (smp_load_acquire(&ewp->state) == STATE_READY)
			return 0;
		spin_lock(&info->lock);
		if (READ_ONCE(ewp->state) == STATE_READY) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (time == 0) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
	return retval;
}

/* A waiter is handed its result: unlinked and woken before its state says so. */
static void wake_waiter(struct ext_wait_queue *w)
{
	list_del(&w->list);
	wake_up_process(w->task);
	smp_store_release(&w->state, STATE_READY);
}

static void remove_notification(struct mqueue_inode_info *info)
{
	put_pid(info->notify_owner);
	info->notify_owner = nullptr;
	if (info->notify_user_ns) {
		put_user_ns(info->notify_user_ns);
		info->notify_user_ns = nullptr;
	}
}

/* The queue just became non-empty: fire and drop the registration. */
static void __do_notify(struct mqueue_inode_info *info)
{
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		if (info->notify_kind == SIGEV_SIGNAL && info->notify_signo) {
			kernel_siginfo_t sig_i;
			clear_siginfo(&sig_i);
			sig_i.si_signo = info->notify_signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i.si_value.sival_ptr = (unsigned long)info->notify_value;
			rcu_read_lock();
			sig_i.si_pid = task_tgid_nr_ns(current, ns_of_pid(info->notify_owner));
			sig_i.si_uid = from_kuid_munged(info->notify_user_ns, current_uid());
			struct task_struct *task = pid_task(info->notify_owner, PIDTYPE_TGID);
			if (task && task->self_exec_id == info->notify_self_exec_id)
				do_send_sig_info(info->notify_signo, &sig_i, task, PIDTYPE_TGID);
			rcu_read_unlock();
		}
		remove_notification(info);
	}
	wake_up(&info->wait_q);
}

static int prepare_timeout(user_ptr<const struct __kernel_timespec> u_abs_timeout, struct timespec64 *ts)
{
	if (get_timespec64(ts, u_abs_timeout))
		return -EFAULT;
	if (!timespec64_valid(ts))
		return -EINVAL;
	return 0;
}

static ktime_t timeout_to_ktime(const struct timespec64 *ts)
{
	if (ts->tv_sec > KTIME_SEC_MAX)
		return KTIME_MAX;
	return timespec64_to_ktime(*ts);
}

static long do_mq_timedsend(int mqdes, user_ptr<const char> u_msg_ptr, size_t msg_len, unsigned int msg_prio,
			    struct timespec64 *ts)
{
	ktime_t expires, *timeout = nullptr;
	if (msg_prio >= (unsigned int)MQ_PRIO_MAX)
		return -EINVAL;
	if (ts) {
		expires = timeout_to_ktime(ts);
		timeout = &expires;
	}
	struct fd f = fdget(mqdes);
	if (!f.file)
		return -EBADF;
	long ret;
	struct inode *inode = file_inode(f.file);
	struct mqueue_inode_info *info;
	struct mq_msg *msg;
	if (f.file->f_op != &mqueue_file_operations || !(f.file->f_mode & FM_WRITE)) {
		ret = -EBADF;
		goto out_fput;
	}
	info = MQUEUE_I(inode);
	if (msg_len > (size_t)info->attr.mq_msgsize) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	msg = (struct mq_msg *)kvmalloc(sizeof(*msg) + msg_len, GFP_KERNEL);
	if (!msg) {
		ret = -ENOMEM;
		goto out_fput;
	}
	if (copy_from_user(msg->data, u_msg_ptr, msg_len)) {
		kvfree(msg);
		ret = -EFAULT;
		goto out_fput;
	}
	msg->len = msg_len;
	msg->prio = msg_prio;

	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
		if (f.file->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			struct ext_wait_queue wait = {};
			wait.msg = msg;
			wait.state = STATE_NONE;
			ret = wq_sleep(info, SEND, timeout, &wait);
			/* On success the message belongs to the queue or a receiver now. */
			if (!ret)
				msg = nullptr;
		}
	} else {
		struct ext_wait_queue *receiver = wq_get_first_waiter(info, RECV);
		if (receiver) {
			receiver->msg = msg;
			wake_waiter(receiver);
		} else {
			msg_insert(msg, info);
			__do_notify(info);
		}
		msg = nullptr;
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		spin_unlock(&info->lock);
		ret = 0;
	}
	if (msg)
		kvfree(msg);
out_fput:
	fdput(f);
	return ret;
}

static long do_mq_timedreceive(int mqdes, user_ptr<char> u_msg_ptr, size_t msg_len,
			       user_ptr<unsigned int> u_msg_prio, struct timespec64 *ts)
{
	ktime_t expires, *timeout = nullptr;
	if (ts) {
		expires = timeout_to_ktime(ts);
		timeout = &expires;
	}
	struct fd f = fdget(mqdes);
	if (!f.file)
		return -EBADF;
	long ret;
	struct inode *inode = file_inode(f.file);
	struct mqueue_inode_info *info;
	struct mq_msg *msg = nullptr;
	if (f.file->f_op != &mqueue_file_operations || !(f.file->f_mode & FM_READ)) {
		ret = -EBADF;
		goto out_fput;
	}
	info = MQUEUE_I(inode);
	if (msg_len < (size_t)info->attr.mq_msgsize) {
		ret = -EMSGSIZE;
		goto out_fput;
	}
	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs == 0) {
		if (f.file->f_flags & O_NONBLOCK) {
			spin_unlock(&info->lock);
			ret = -EAGAIN;
		} else {
			struct ext_wait_queue wait = {};
			wait.state = STATE_NONE;
			ret = wq_sleep(info, RECV, timeout, &wait);
			msg = wait.msg;
		}
	} else {
		msg = msg_get(info);
		inode->i_atime = inode->i_mtime = inode->i_ctime = current_time(inode);
		struct ext_wait_queue *sender = wq_get_first_waiter(info, SEND);
		if (sender) {
			msg_insert(sender->msg, info);
			wake_waiter(sender);
		} else {
			wake_up_interruptible(&info->wait_q);
		}
		spin_unlock(&info->lock);
		ret = msg ? 0 : -EAGAIN;
	}
	if (ret == 0 && msg) {
		ret = (long)msg->len;
		unsigned int prio = (unsigned int)msg->prio;
		if ((u_msg_prio && copy_to_user(u_msg_prio, &prio, sizeof(prio))) ||
		    copy_to_user(u_msg_ptr, msg->data, msg->len))
			ret = -EFAULT;
	}
	if (msg)
		kvfree(msg);
out_fput:
	fdput(f);
	return ret;
}

static long sys_mq_timedsend(int mqdes, user_ptr<const char> u_msg_ptr, size_t msg_len, unsigned int msg_prio,
			     user_ptr<const struct __kernel_timespec> u_abs_timeout)
{
	struct timespec64 ts, *p = nullptr;
	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &ts);
		if (res)
			return res;
		p = &ts;
	}
	return do_mq_timedsend(mqdes, u_msg_ptr, msg_len, msg_prio, p);
}
SYSCALL_ENTRY64(__x64_sys_mq_timedsend, sys_mq_timedsend)
SYSCALL_ENTRY32(__ia32_sys_mq_timedsend, sys_mq_timedsend)

static long sys_mq_timedreceive(int mqdes, user_ptr<char> u_msg_ptr, size_t msg_len,
				user_ptr<unsigned int> u_msg_prio,
				user_ptr<const struct __kernel_timespec> u_abs_timeout)
{
	struct timespec64 ts, *p = nullptr;
	if (u_abs_timeout) {
		int res = prepare_timeout(u_abs_timeout, &ts);
		if (res)
			return res;
		p = &ts;
	}
	return do_mq_timedreceive(mqdes, u_msg_ptr, msg_len, u_msg_prio, p);
}
SYSCALL_ENTRY64(__x64_sys_mq_timedreceive, sys_mq_timedreceive)
SYSCALL_ENTRY32(__ia32_sys_mq_timedreceive, sys_mq_timedreceive)

/* The part of a sigevent that mq_notify reads. */
struct mq_sigevent {
	u64 sigev_value;
	int sigev_signo;
	int sigev_notify;
	char pad[48];
};

static long do_mq_notify(int mqdes, const struct mq_sigevent *notification)
{
	struct mq_sigevent n = {};
	bool have = notification != nullptr;
	if (have) {
		n = *notification;
		if (n.sigev_notify != SIGEV_NONE && n.sigev_notify != SIGEV_SIGNAL && n.sigev_notify != SIGEV_THREAD)
			return -EINVAL;
		if (n.sigev_notify == SIGEV_SIGNAL && (n.sigev_signo < 0 || n.sigev_signo > _NSIG))
			return -EINVAL;
		/* Notification by message needs netlink sockets, which this system has not. */
		if (n.sigev_notify == SIGEV_THREAD)
			return -EBADF;
	}
	struct fd f = fdget(mqdes);
	if (!f.file)
		return -EBADF;
	long ret = 0;
	if (f.file->f_op != &mqueue_file_operations) {
		fdput(f);
		return -EBADF;
	}
	struct inode *inode = file_inode(f.file);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	spin_lock(&info->lock);
	if (!have) {
		if (info->notify_owner == task_tgid(current)) {
			remove_notification(info);
			inode->i_atime = inode->i_ctime = current_time(inode);
		}
	} else if (info->notify_owner) {
		ret = -EBUSY;
	} else {
		info->notify_kind = n.sigev_notify;
		if (n.sigev_notify == SIGEV_SIGNAL) {
			info->notify_signo = n.sigev_signo;
			info->notify_value = n.sigev_value;
			info->notify_self_exec_id = current->self_exec_id;
		}
		info->notify_owner = get_pid(task_tgid(current));
		info->notify_user_ns = get_user_ns(current_user_ns());
		inode->i_atime = inode->i_ctime = current_time(inode);
	}
	spin_unlock(&info->lock);
	fdput(f);
	return ret;
}
static long sys_mq_notify(int mqdes, user_ptr<const struct mq_sigevent> u_notification)
{
	struct mq_sigevent n;
	if (u_notification) {
		if (copy_from_user(&n, u_notification, sizeof(n)))
			return -EFAULT;
		return do_mq_notify(mqdes, &n);
	}
	return do_mq_notify(mqdes, nullptr);
}
SYSCALL_ENTRY64(__x64_sys_mq_notify, sys_mq_notify)

/* The 32-bit sigevent: value (4 bytes), signal number, kind. */
struct compat_mq_sigevent {
	u32 sigev_value;
	s32 sigev_signo;
	s32 sigev_notify;
	char pad[52];
};

static long compat_sys_mq_notify(int mqdes, user_ptr<const struct compat_mq_sigevent> u_notification)
{
	if (u_notification) {
		struct compat_mq_sigevent c;
		if (copy_from_user(&c, u_notification, sizeof(c)))
			return -EFAULT;
		struct mq_sigevent n = {};
		n.sigev_value = c.sigev_value;
		n.sigev_signo = c.sigev_signo;
		n.sigev_notify = c.sigev_notify;
		return do_mq_notify(mqdes, &n);
	}
	return do_mq_notify(mqdes, nullptr);
}
SYSCALL_ENTRY32(__ia32_compat_sys_mq_notify, compat_sys_mq_notify)
SYSCALL_ENTRY64(__x32_compat_sys_mq_notify, compat_sys_mq_notify)

static long do_mq_getsetattr(int mqdes, const struct mq_attr *newp, struct mq_attr *old)
{
	struct mq_attr mqstat, omqstat;
	bool set = newp != nullptr;
	if (set) {
		mqstat = *newp;
		if (mqstat.mq_flags & ~O_NONBLOCK)
			return -EINVAL;
	}
	struct fd f = fdget(mqdes);
	if (!f.file)
		return -EBADF;
	if (f.file->f_op != &mqueue_file_operations) {
		fdput(f);
		return -EBADF;
	}
	struct inode *inode = file_inode(f.file);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	spin_lock(&info->lock);
	omqstat = info->attr;
	omqstat.mq_flags = f.file->f_flags & O_NONBLOCK;
	if (set) {
		spin_lock(&f.file->f_lock);
		if (mqstat.mq_flags & O_NONBLOCK)
			f.file->f_flags |= O_NONBLOCK;
		else
			f.file->f_flags &= ~O_NONBLOCK;
		spin_unlock(&f.file->f_lock);
		inode->i_atime = inode->i_ctime = current_time(inode);
	}
	spin_unlock(&info->lock);
	fdput(f);
	if (old)
		*old = omqstat;
	return 0;
}

static long sys_mq_getsetattr(int mqdes, user_ptr<const struct mq_attr> u_mqstat,
			      user_ptr<struct mq_attr> u_omqstat)
{
	struct mq_attr mqstat, omqstat;
	if (u_mqstat && copy_from_user(&mqstat, u_mqstat, sizeof(mqstat)))
		return -EFAULT;
	long ret = do_mq_getsetattr(mqdes, u_mqstat ? &mqstat : nullptr, &omqstat);
	if (!ret && u_omqstat && copy_to_user(u_omqstat, &omqstat, sizeof(omqstat)))
		return -EFAULT;
	return ret;
}
SYSCALL_ENTRY64(__x64_sys_mq_getsetattr, sys_mq_getsetattr)

/* The 32-bit attributes: four signed 32-bit fields and four reserved ones. */
struct compat_mq_attr {
	s32 mq_flags, mq_maxmsg, mq_msgsize, mq_curmsgs;
	s32 __reserved[4];
};

static int get_compat_mq_attr(struct mq_attr *attr, user_ptr<const struct compat_mq_attr> uattr)
{
	struct compat_mq_attr v;
	if (copy_from_user(&v, uattr, sizeof(v)))
		return -EFAULT;
	memset(attr, 0, sizeof(*attr));
	attr->mq_flags = v.mq_flags;
	attr->mq_maxmsg = v.mq_maxmsg;
	attr->mq_msgsize = v.mq_msgsize;
	attr->mq_curmsgs = v.mq_curmsgs;
	return 0;
}

static int put_compat_mq_attr(const struct mq_attr *attr, user_ptr<struct compat_mq_attr> uattr)
{
	struct compat_mq_attr v = {};
	v.mq_flags = (s32)attr->mq_flags;
	v.mq_maxmsg = (s32)attr->mq_maxmsg;
	v.mq_msgsize = (s32)attr->mq_msgsize;
	v.mq_curmsgs = (s32)attr->mq_curmsgs;
	return copy_to_user(uattr, &v, sizeof(v)) ? -EFAULT : 0;
}

static long compat_sys_mq_getsetattr(int mqdes, user_ptr<const struct compat_mq_attr> u_mqstat,
				     user_ptr<struct compat_mq_attr> u_omqstat)
{
	struct mq_attr mqstat, omqstat;
	if (u_mqstat && get_compat_mq_attr(&mqstat, u_mqstat))
		return -EFAULT;
	long ret = do_mq_getsetattr(mqdes, u_mqstat ? &mqstat : nullptr, &omqstat);
	if (!ret && u_omqstat && put_compat_mq_attr(&omqstat, u_omqstat))
		return -EFAULT;
	return ret;
}
SYSCALL_ENTRY32(__ia32_compat_sys_mq_getsetattr, compat_sys_mq_getsetattr)

static long sys_mq_timedsend_time32(int mqdes, user_ptr<const char> u_msg_ptr, u32 msg_len, u32 msg_prio,
				    user_ptr<const void> u_abs_timeout)
{
	struct timespec64 ts, *p = nullptr;
	if (u_abs_timeout) {
		if (get_old_timespec32(&ts, u_abs_timeout))
			return -EFAULT;
		if (!timespec64_valid(&ts))
			return -EINVAL;
		p = &ts;
	}
	return do_mq_timedsend(mqdes, u_msg_ptr, msg_len, msg_prio, p);
}
SYSCALL_ENTRY32(__ia32_sys_mq_timedsend_time32, sys_mq_timedsend_time32)

static long sys_mq_timedreceive_time32(int mqdes, user_ptr<char> u_msg_ptr, u32 msg_len,
				       user_ptr<unsigned int> u_msg_prio, user_ptr<const void> u_abs_timeout)
{
	struct timespec64 ts, *p = nullptr;
	if (u_abs_timeout) {
		if (get_old_timespec32(&ts, u_abs_timeout))
			return -EFAULT;
		if (!timespec64_valid(&ts))
			return -EINVAL;
		p = &ts;
	}
	return do_mq_timedreceive(mqdes, u_msg_ptr, msg_len, u_msg_prio, p);
}
SYSCALL_ENTRY32(__ia32_sys_mq_timedreceive_time32, sys_mq_timedreceive_time32)

/* --- the queue file ------------------------------------------------------------------------- */

static ssize_t mqueue_read_file(struct file *filp, user_ptr<char> u_data, size_t count, loff_t *off)
{
	struct inode *inode = file_inode(filp);
	struct mqueue_inode_info *info = MQUEUE_I(inode);
	char buffer[FILENT_SIZE];
	spin_lock(&info->lock);
	snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
		 info->notify_owner ? info->notify_kind : 0,
		 (info->notify_owner && info->notify_kind == SIGEV_SIGNAL) ? info->notify_signo : 0,
		 info->notify_owner ? pid_vnr(info->notify_owner) : 0);
	spin_unlock(&info->lock);
	buffer[sizeof(buffer) - 1] = '\0';
	ssize_t ret = simple_read_from_buffer(user_ptr<void>(u_data), count, off, buffer, strlen(buffer));
	if (ret > 0)
		inode->i_atime = inode->i_ctime = current_time(inode);
	return ret;
}

static int mqueue_flush_file(struct file *filp, void *)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	spin_lock(&info->lock);
	if (info->notify_owner == task_tgid(current))
		remove_notification(info);
	spin_unlock(&info->lock);
	return 0;
}

static __poll_t mqueue_poll_file(struct file *filp, struct poll_table_struct *poll_tab)
{
	struct mqueue_inode_info *info = MQUEUE_I(file_inode(filp));
	__poll_t retval = 0;
	poll_wait(filp, &info->wait_q, poll_tab);
	spin_lock(&info->lock);
	if (info->attr.mq_curmsgs)
		retval = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		retval |= POLLOUT | POLLWRNORM;
	spin_unlock(&info->lock);
	return retval;
}

const struct file_operations mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

const struct inode_operations mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

const struct super_operations mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.free_inode = mqueue_free_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

struct file_system_type mqueue_fs_type = {
	.name = "mqueue",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = mqueue_init_fs_context,
	.kill_sb = kill_litter_super,
};

/* --- open and unlink by name ----------------------------------------------------------------- */

static int prepare_open(struct dentry *dentry, int oflag, umode_t mode, struct filename *name,
			const struct mq_attr *attr)
{
	static const int oflag2acc[O_ACCMODE] = { MAY_READ, MAY_WRITE, MAY_READ | MAY_WRITE };
	if (d_really_is_negative(dentry)) {
		if (!(oflag & O_CREAT))
			return -ENOENT;
		struct inode *dir = d_inode(dentry->d_parent);
		int err = inode_permission(dir, MAY_WRITE | MAY_EXEC);
		if (err)
			return err;
		return mqueue_create_attr(dentry, (umode_t)((mode & ~current_umask() & 0777) | S_IFREG), attr);
	}
	if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return -EEXIST;
	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return -EINVAL;
	return inode_permission(d_inode(dentry), oflag2acc[oflag & O_ACCMODE]);
}

static long do_mq_open(user_ptr<const char> u_name, int oflag, umode_t mode, struct mq_attr *attr)
{
	struct vfsmount *mnt = current_ipc_ns()->mq_mnt;
	if (!mnt)
		return -ENOSYS;
	struct dentry *root = mnt->mnt_root;
	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		putname(name);
		return fd;
	}
	int ro = mnt_want_write(mnt);
	inode_lock(d_inode(root));
	struct path path;
	path.dentry = lookup_one_len(name->name, root, (int)strlen(name->name));
	long error;
	if (IS_ERR(path.dentry)) {
		error = PTR_ERR(path.dentry);
		goto out_putfd;
	}
	path.mnt = mntget(mnt);
	if (d_really_is_negative(path.dentry) && (oflag & O_CREAT) && ro)
		error = ro;
	else
		error = prepare_open(path.dentry, oflag, mode, name, attr);
	if (!error) {
		struct file *file = dentry_open(&path, oflag, current_cred());
		if (!IS_ERR(file))
			fd_install((unsigned int)fd, file);
		else
			error = PTR_ERR(file);
	}
	path_put(&path);
out_putfd:
	if (error) {
		put_unused_fd((unsigned int)fd);
		fd = (int)error;
	}
	inode_unlock(d_inode(root));
	if (!ro)
		mnt_drop_write(mnt);
	putname(name);
	return fd;
}

static long sys_mq_open(user_ptr<const char> u_name, int oflag, umode_t mode, user_ptr<struct mq_attr> u_attr)
{
	struct mq_attr attr;
	if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
		return -EFAULT;
	return do_mq_open(u_name, oflag, mode, u_attr ? &attr : nullptr);
}
SYSCALL_ENTRY64(__x64_sys_mq_open, sys_mq_open)

static long compat_sys_mq_open(user_ptr<const char> u_name, int oflag, u16 mode,
			       user_ptr<const struct compat_mq_attr> u_attr)
{
	struct mq_attr attr;
	if (u_attr && (oflag & O_CREAT)) {
		if (get_compat_mq_attr(&attr, u_attr))
			return -EFAULT;
		return do_mq_open(u_name, oflag, mode, &attr);
	}
	return do_mq_open(u_name, oflag, mode, nullptr);
}
SYSCALL_ENTRY32(__ia32_compat_sys_mq_open, compat_sys_mq_open)

static long sys_mq_unlink(user_ptr<const char> u_name)
{
	struct ipc_namespace *ipc_ns = current_ipc_ns();
	struct vfsmount *mnt = ipc_ns->mq_mnt;
	if (!mnt)
		return -ENOSYS;
	struct filename *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = mnt_want_write(mnt);
	if (err) {
		putname(name);
		return err;
	}
	struct inode *dir = d_inode(mnt->mnt_root);
	struct inode *inode = nullptr;
	inode_lock(dir);
	struct dentry *dentry = lookup_one_len(name->name, mnt->mnt_root, (int)strlen(name->name));
	if (IS_ERR(dentry)) {
		err = PTR_ERR(dentry);
		goto out_unlock;
	}
	inode = d_inode(dentry);
	if (!inode) {
		err = -ENOENT;
	} else {
		ihold(inode);
		err = vfs_unlink(dir, dentry, nullptr);
	}
	dput(dentry);
out_unlock:
	inode_unlock(dir);
	if (inode)
		iput(inode);
	mnt_drop_write(mnt);
	putname(name);
	return err;
}
SYSCALL_ENTRY64(__x64_sys_mq_unlink, sys_mq_unlink)
SYSCALL_ENTRY32(__ia32_sys_mq_unlink, sys_mq_unlink)

/* --- namespaces and start-up ----------------------------------------------------------------- */

int mq_init_ns(struct ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSGMAX;
	ns->mq_msgsize_default = DFLT_MSGSIZEMAX;
	struct vfsmount *m = mq_create_mount(ns);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	ns->mq_mnt = m;
	return 0;
}

void mq_clear_sbinfo(struct ipc_namespace *ns) { ns->mq_mnt->mnt_sb->s_fs_info = nullptr; }

void mq_put_mnt(struct ipc_namespace *ns)
{
	if (!ns->mq_mnt)
		return;
	spin_lock(&mq_lock);
	mq_clear_sbinfo(ns);
	spin_unlock(&mq_lock);
	kern_unmount(ns->mq_mnt);
	ns->mq_mnt = nullptr;
}

/* /proc/sys/fs/mqueue: the limits of the caller's namespace. */
static void *mq_ns_field(const struct ctl_table *table)
{
	return (char *)table->data - (char *)&init_ipc_ns + (char *)current_ipc_ns();
}

static int proc_mq_dointvec(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	struct ctl_table mq_table = *table;
	mq_table.data = mq_ns_field(table);
	return proc_dointvec(&mq_table, write, buffer, lenp, ppos);
}

static int proc_mq_dointvec_minmax(struct ctl_table *table, int write, void *buffer, size_t *lenp,
				   loff_t *ppos)
{
	struct ctl_table mq_table = *table;
	mq_table.data = mq_ns_field(table);
	return proc_dointvec_minmax(&mq_table, write, buffer, lenp, ppos);
}

static int msg_max_limit_min = 1;
static int msg_max_limit_max = HARD_MSGMAX;
static int msg_maxsize_limit_min = 128;
static int msg_maxsize_limit_max = HARD_MSGSIZEMAX;

static struct ctl_table mq_sysctls[] = {
	{ .procname = "queues_max", .data = &init_ipc_ns.mq_queues_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec },
	{ .procname = "msg_max", .data = &init_ipc_ns.mq_msg_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_max", .data = &init_ipc_ns.mq_msgsize_max, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
	  .extra2 = &msg_maxsize_limit_max },
	{ .procname = "msg_default", .data = &init_ipc_ns.mq_msg_default, .maxlen = sizeof(int), .mode = 0644,
	  .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_max_limit_min, .extra2 = &msg_max_limit_max },
	{ .procname = "msgsize_default", .data = &init_ipc_ns.mq_msgsize_default, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_mq_dointvec_minmax, .extra1 = &msg_maxsize_limit_min,
	  .extra2 = &msg_maxsize_limit_max },
	{},
};

struct ctl_table_header *mq_register_sysctl_table(void) { return register_sysctl("fs/mqueue", mq_sysctls); }

static int __init init_mqueue_fs(void)
{
	mq_register_sysctl_table();
	int error = register_filesystem(&mqueue_fs_type);
	if (error)
		return error;
	error = mq_init_ns(&init_ipc_ns);
	if (error)
		(void)unregister_filesystem(&mqueue_fs_type);
	return error;
}
device_initcall(init_mqueue_fs);
