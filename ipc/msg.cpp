/*
 * System V message queues. Messages are kept in arrival order with their type; receivers
 * choose by type (exact, any, lowest type up to a bound, any but a type, or the n-th message
 * when copying). Senders wait while the queue is full, receivers while nothing matches.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/ipc_namespace.h>
#include <quarn/msg.h>
#include <quarn/seq_file.h>
#include <quarn/user_namespace.h>

#define SEARCH_ANY       1
#define SEARCH_EQUAL     2
#define SEARCH_NOTEQUAL  3
#define SEARCH_LESSEQUAL 4
#define SEARCH_NUMBER    5

struct msg_msg {
	struct list_head m_list;
	long m_type;
	size_t m_ts;
	char data[];
};

struct msg_waiter {
	struct list_head list;
	struct task_struct *task;
};

/* A receiver asleep on a queue; a sender hands it a message (or an error) in r_msg. */
struct msg_receiver {
	struct list_head r_list;
	struct task_struct *r_tsk;
	int r_mode;
	long r_msgtype;
	size_t r_maxsize;
	struct msg_msg *r_msg;
};

struct msg_queue {
	struct kern_ipc_perm q_perm;
	time64_t q_stime;
	time64_t q_rtime;
	time64_t q_ctime;
	unsigned long q_cbytes;
	unsigned long q_qnum;
	unsigned long q_qbytes;
	struct pid *q_lspid;
	struct pid *q_lrpid;
	struct list_head q_messages;
	struct list_head q_receivers;
	struct list_head q_senders;
};

static struct ipc_ids *msg_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_MSG_IDS]; }

static struct msg_queue *msq_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(msg_ids(ns), id);
	if (IS_ERR(ipcp))
		return (struct msg_queue *)ipcp;
	return container_of(ipcp, struct msg_queue, q_perm);
}

static void msg_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *p = container_of(head, struct kern_ipc_perm, rcu);
	kvfree(container_of(p, struct msg_queue, q_perm));
}

static struct msg_msg *alloc_msg(size_t len)
{
	struct msg_msg *msg = (struct msg_msg *)kvmalloc(sizeof(struct msg_msg) + len, GFP_KERNEL);
	if (!msg)
		return (struct msg_msg *)ERR_PTR(-ENOMEM);
	msg->m_ts = len;
	return msg;
}

static struct msg_msg *load_msg(user_ptr<const void> src, size_t len)
{
	struct msg_msg *msg = alloc_msg(len);
	if (IS_ERR(msg))
		return msg;
	if (copy_from_user(msg->data, src, len)) {
		kvfree(msg);
		return (struct msg_msg *)ERR_PTR(-EFAULT);
	}
	return msg;
}

static void free_msg(struct msg_msg *msg) { kvfree(msg); }

static void wake_all(struct list_head *waiters)
{
	struct msg_waiter *w;
	list_for_each_entry(w, waiters, list)
		wake_up_process(w->task);
}

/*
 * Every sleeping receiver gets `res`: -EIDRM when the queue goes, -EAGAIN to make it look
 * again (with its permission checked again). The receivers unlink themselves.
 */
static void expunge_all(struct msg_queue *msq, int res)
{
	struct msg_receiver *msr;
	list_for_each_entry(msr, &msq->q_receivers, r_list)
	{
		wake_up_process(msr->r_tsk);
		/* The receiver may leave as soon as it sees this: the record is not touched again. */
		smp_store_release(&msr->r_msg, (struct msg_msg *)ERR_PTR(res));
	}
}

void msg_init_ns(struct ipc_namespace *ns)
{
	ns->msg_ctlmax = MSGMAX;
	ns->msg_ctlmnb = MSGMNB;
	ns->msg_ctlmni = MSGMNI;
	atomic_set(&ns->msg_bytes, 0);
	atomic_set(&ns->msg_hdrs, 0);
	ipc_init_ids(msg_ids(ns));
}

static void freeque(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
	expunge_all(msq, -EIDRM);
	wake_all(&msq->q_senders);
	ipc_rmid(msg_ids(ns), &msq->q_perm);
	ipc_unlock(&msq->q_perm);

	struct msg_msg *msg, *t;
	list_for_each_entry_safe(msg, t, &msq->q_messages, m_list)
	{
		atomic_dec(&ns->msg_hdrs);
		free_msg(msg);
	}
	atomic_sub((int)msq->q_cbytes, &ns->msg_bytes);
	put_pid(msq->q_lspid);
	put_pid(msq->q_lrpid);
	msq->q_lspid = msq->q_lrpid = nullptr;
	ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
}

void msg_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, msg_ids(ns), freeque);
	ipc_destroy_ids(msg_ids(ns));
}

static int newque(struct ipc_namespace *ns, struct ipc_params *params)
{
	struct msg_queue *msq = (struct msg_queue *)kvzalloc(sizeof(*msq), GFP_KERNEL);
	if (!msq)
		return -ENOMEM;
	msq->q_perm.mode = (umode_t)(params->flg & 0777);
	msq->q_perm.key = params->key;
	msq->q_ctime = ktime_get_real_seconds();
	msq->q_qbytes = ns->msg_ctlmnb;
	INIT_LIST_HEAD(&msq->q_messages);
	INIT_LIST_HEAD(&msq->q_receivers);
	INIT_LIST_HEAD(&msq->q_senders);
	int retval = ipc_addid(msg_ids(ns), &msq->q_perm, (int)ns->msg_ctlmni);
	if (retval < 0) {
		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		return retval;
	}
	ipc_unlock(&msq->q_perm);
	return msq->q_perm.id;
}

long ksys_msgget(key_t key, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	static const struct ipc_ops msg_ops = { newque, nullptr, nullptr };
	struct ipc_params params = {};
	params.key = key;
	params.flg = msgflg;
	return ipcget(ns, msg_ids(ns), &msg_ops, &params);
}
SYSCALL_ENTRY64(__x64_sys_msgget, ksys_msgget)
SYSCALL_ENTRY32(__ia32_sys_msgget, ksys_msgget)

static bool msg_fits(struct msg_queue *msq, size_t msgsz)
{
	return msgsz + msq->q_cbytes <= msq->q_qbytes && 1 + msq->q_qnum <= msq->q_qbytes;
}

static void set_pid(struct pid **slot, struct pid *pid)
{
	if (*slot == pid)
		return;
	put_pid(*slot);
	*slot = get_pid(pid);
}

/*
 * Sleeps on a waiter list with the queue pinned; returns with the queue locked again, or with
 * -EIDRM and nothing held when it went away.
 */
static int msq_wait(struct msg_queue *msq, struct list_head *list)
{
	struct msg_waiter w;
	w.task = current;
	if (!ipc_rcu_getref(&msq->q_perm))
		return -EIDRM;
	list_add_tail(&w.list, list);
	__set_current_state(TASK_INTERRUPTIBLE);
	ipc_unlock(&msq->q_perm);
	schedule();
	rcu_read_lock();
	ipc_lock_object(&msq->q_perm);
	list_del(&w.list);
	if (!ipc_valid_object(&msq->q_perm)) {
		ipc_unlock(&msq->q_perm);
		ipc_rcu_putref(&msq->q_perm, msg_rcu_free);
		return -EIDRM;
	}
	/* The queue is in its table, which holds a reference of its own: ours is not the last. */
	refcount_dec(&msq->q_perm.refcount);
	return 0;
}

static bool testmsg(struct msg_msg *msg, long type, int mode);

/* Gives the message to the first receiver waiting for it; true when one took it. */
static bool pipelined_send(struct msg_queue *msq, struct msg_msg *msg)
{
	struct msg_receiver *msr, *t;
	list_for_each_entry_safe(msr, t, &msq->q_receivers, r_list)
	{
		if (!testmsg(msg, msr->r_msgtype, msr->r_mode))
			continue;
		list_del(&msr->r_list);
		if (msr->r_maxsize < msg->m_ts) {
			wake_up_process(msr->r_tsk);
			smp_store_release(&msr->r_msg, (struct msg_msg *)ERR_PTR(-E2BIG));
			continue;
		}
		msq->q_rtime = ktime_get_real_seconds();
		set_pid(&msq->q_lrpid, task_pid(msr->r_tsk));
		wake_up_process(msr->r_tsk);
		smp_store_release(&msr->r_msg, msg);
		return true;
	}
	return false;
}

static long do_msgsnd(int msqid, long mtype, user_ptr<const void> mtext, size_t msgsz, int msgflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	if (msgsz > ns->msg_ctlmax || msqid < 0 || mtype < 1)
		return -EINVAL;
	struct msg_msg *msg = load_msg(mtext, msgsz);
	if (IS_ERR(msg))
		return PTR_ERR(msg);
	msg->m_type = mtype;

	long err;
	rcu_read_lock();
	struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		free_msg(msg);
		return PTR_ERR(msq);
	}
	ipc_lock_object(&msq->q_perm);
	for (;;) {
		if (ipcperms(ns, &msq->q_perm, 0222)) {
			err = -EACCES;
			goto out_unlock;
		}
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			goto out_unlock;
		}
		if (msg_fits(msq, msgsz))
			break;
		if (msgflg & IPC_NOWAIT) {
			err = -EAGAIN;
			goto out_unlock;
		}
		err = msq_wait(msq, &msq->q_senders);
		if (err)
			goto out_free;
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			goto out_unlock;
		}
	}
	set_pid(&msq->q_lspid, task_tgid(current));
	msq->q_stime = ktime_get_real_seconds();
	if (!pipelined_send(msq, msg)) {
		list_add_tail(&msg->m_list, &msq->q_messages);
		msq->q_cbytes += msgsz;
		msq->q_qnum++;
		atomic_add((int)msgsz, &ns->msg_bytes);
		atomic_inc(&ns->msg_hdrs);
	}
	ipc_unlock(&msq->q_perm);
	return 0;
out_unlock:
	ipc_unlock(&msq->q_perm);
out_free:
	free_msg(msg);
	return err;
}

static long ksys_msgsnd(int msqid, user_ptr<const struct msgbuf> msgp, size_t msgsz, int msgflg)
{
	long mtype;
	if (copy_from_user(&mtype, user_ptr<const void>(msgp), sizeof(mtype)))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, user_ptr<const void>(msgp.addr() + sizeof(long)), msgsz, msgflg);
}
SYSCALL_ENTRY64(__x64_sys_msgsnd, ksys_msgsnd)

static int convert_mode(long *msgtyp, int msgflg)
{
	if (msgflg & MSG_COPY)
		return SEARCH_NUMBER;
	if (*msgtyp == 0)
		return SEARCH_ANY;
	if (*msgtyp < 0) {
		if (*msgtyp == LONG_MIN)
			*msgtyp = LONG_MAX;
		else
			*msgtyp = -*msgtyp;
		return SEARCH_LESSEQUAL;
	}
	if (msgflg & MSG_EXCEPT)
		return SEARCH_NOTEQUAL;
	return SEARCH_EQUAL;
}

static bool testmsg(struct msg_msg *msg, long type, int mode)
{
	switch (mode) {
	case SEARCH_ANY:
	case SEARCH_NUMBER:
		return true;
	case SEARCH_LESSEQUAL:
		return msg->m_type <= type;
	case SEARCH_EQUAL:
		return msg->m_type == type;
	case SEARCH_NOTEQUAL:
		return msg->m_type != type;
	}
	return false;
}

static struct msg_msg *find_msg(struct msg_queue *msq, long *msgtyp, int mode)
{
	struct msg_msg *msg, *found = nullptr;
	long count = 0;
	list_for_each_entry(msg, &msq->q_messages, m_list)
	{
		if (!testmsg(msg, *msgtyp, mode))
			continue;
		if (mode == SEARCH_LESSEQUAL && msg->m_type != 1) {
			*msgtyp = msg->m_type - 1;
			found = msg;
		} else if (mode == SEARCH_NUMBER) {
			if (*msgtyp == count)
				return msg;
		} else {
			return msg;
		}
		count++;
	}
	return found ? found : (struct msg_msg *)ERR_PTR(-EAGAIN);
}

/* mtype_size: 8 for the native message buffer, 4 for the 32-bit one; the body follows it. */
static long do_msgrcv(int msqid, unsigned long buf, size_t bufsz, long msgtyp, int msgflg, size_t mtype_size)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct msg_msg *copy = nullptr;
	if (msqid < 0 || (long)bufsz < 0)
		return -EINVAL;
	if (msgflg & MSG_COPY) {
		if ((msgflg & MSG_EXCEPT) || !(msgflg & IPC_NOWAIT))
			return -EINVAL;
		size_t len = min(bufsz, (size_t)ns->msg_ctlmax);
		copy = load_msg(user_ptr<const void>(buf + mtype_size), len);
		if (IS_ERR(copy))
			return PTR_ERR(copy);
	}
	int mode = convert_mode(&msgtyp, msgflg);

	rcu_read_lock();
	struct msg_queue *msq = msq_obtain_object_check(ns, msqid);
	if (IS_ERR(msq)) {
		rcu_read_unlock();
		if (copy)
			free_msg(copy);
		return PTR_ERR(msq);
	}
	struct msg_msg *msg;
	long err = 0;
	ipc_lock_object(&msq->q_perm);
	for (;;) {
		if (ipcperms(ns, &msq->q_perm, 0444)) {
			err = -EACCES;
			break;
		}
		if (!ipc_valid_object(&msq->q_perm)) {
			err = -EIDRM;
			break;
		}
		long search_type = msgtyp;
		msg = find_msg(msq, &search_type, mode);
		if (!IS_ERR(msg)) {
			if (bufsz < msg->m_ts && !(msgflg & MSG_NOERROR)) {
				err = -E2BIG;
				break;
			}
			if (copy) {
				if (copy->m_ts < msg->m_ts) {
					err = -EINVAL;
					break;
				}
				memcpy(copy->data, msg->data, msg->m_ts);
				copy->m_type = msg->m_type;
				copy->m_ts = msg->m_ts;
				msg = copy;
				copy = nullptr;
				break;
			}
			list_del(&msg->m_list);
			msq->q_qnum--;
			msq->q_rtime = ktime_get_real_seconds();
			set_pid(&msq->q_lrpid, task_tgid(current));
			msq->q_cbytes -= msg->m_ts;
			atomic_sub((int)msg->m_ts, &ns->msg_bytes);
			atomic_dec(&ns->msg_hdrs);
			wake_all(&msq->q_senders);
			break;
		}
		if (msgflg & IPC_NOWAIT) {
			err = -ENOMSG;
			break;
		}
		struct msg_receiver msr;
		msr.r_tsk = current;
		msr.r_msgtype = msgtyp;
		msr.r_mode = mode;
		msr.r_maxsize = (msgflg & MSG_NOERROR) ? (size_t)LONG_MAX : bufsz;
		msr.r_msg = (struct msg_msg *)ERR_PTR(-EAGAIN);
		list_add_tail(&msr.r_list, &msq->q_receivers);
		__set_current_state(TASK_INTERRUPTIBLE);
		ipc_unlock(&msq->q_perm);
		schedule();

		/*
		 * A sender or remover unlinked us (or left us linked while the queue goes) before
		 * publishing the result; removal frees the queue only after a grace period.
		 */
		rcu_read_lock();
		msg = smp_load_acquire(&msr.r_msg);
		if (msg != ERR_PTR(-EAGAIN)) {
			rcu_read_unlock();
			err = IS_ERR(msg) ? PTR_ERR(msg) : 0;
			goto out;
		}
		ipc_lock_object(&msq->q_perm);
		msg = READ_ONCE(msr.r_msg);
		if (msg != ERR_PTR(-EAGAIN)) {
			/* The sender or remover has dealt with our record already. */
			err = IS_ERR(msg) ? PTR_ERR(msg) : 0;
			break;
		}
		list_del(&msr.r_list);
		if (signal_pending(current)) {
			err = -ERESTARTNOHAND;
			break;
		}
	}
	ipc_unlock(&msq->q_perm);
out:
	if (copy)
		free_msg(copy);
	if (err)
		return err;
	size_t n = min(bufsz, msg->m_ts);
	long mtype = msg->m_type;
	if (copy_to_user(user_ptr<void>(buf), &mtype, mtype_size) ||
	    copy_to_user(user_ptr<void>(buf + mtype_size), msg->data, n))
		err = -EFAULT;
	free_msg(msg);
	return err ? err : (long)n;
}

static long ksys_msgrcv(int msqid, user_ptr<struct msgbuf> msgp, size_t msgsz, long msgtyp, int msgflg)
{
	return do_msgrcv(msqid, msgp.addr(), msgsz, msgtyp, msgflg, sizeof(long));
}
SYSCALL_ENTRY64(__x64_sys_msgrcv, ksys_msgrcv)

static long msgctl_info(struct ipc_namespace *ns, int cmd, user_ptr<void> p)
{
	struct msginfo info = {};
	info.msgmni = (int)ns->msg_ctlmni;
	info.msgmax = (int)ns->msg_ctlmax;
	info.msgmnb = (int)ns->msg_ctlmnb;
	info.msgssz = MSGSSZ;
	info.msgseg = MSGSEG;
	down_read(&msg_ids(ns)->rwsem);
	if (cmd == MSG_INFO) {
		info.msgpool = msg_ids(ns)->in_use;
		info.msgmap = atomic_read(&ns->msg_hdrs);
		info.msgtql = atomic_read(&ns->msg_bytes);
	} else {
		info.msgmap = MSGMAP;
		info.msgpool = MSGPOOL;
		info.msgtql = MSGTQL;
	}
	int max_idx = ipc_get_maxidx(msg_ids(ns));
	up_read(&msg_ids(ns)->rwsem);
	if (copy_to_user(p, &info, sizeof(info)))
		return -EFAULT;
	return max_idx;
}

static long msgctl_stat(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds &out)
{
	memset(&out, 0, sizeof(out));
	struct kern_ipc_perm *ipcp = ipc_obtain_stat_locked(ns, msg_ids(ns), msqid,
								   cmd == MSG_STAT || cmd == MSG_STAT_ANY, cmd != MSG_STAT_ANY);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
	kernel_to_ipc64_perm(ipcp, &out.msg_perm);
	out.msg_stime = msq->q_stime;
	out.msg_rtime = msq->q_rtime;
	out.msg_ctime = msq->q_ctime;
	out.msg_cbytes = msq->q_cbytes;
	out.msg_qnum = msq->q_qnum;
	out.msg_qbytes = msq->q_qbytes;
	out.msg_lspid = msq->q_lspid ? pid_vnr(msq->q_lspid) : 0;
	out.msg_lrpid = msq->q_lrpid ? pid_vnr(msq->q_lrpid) : 0;
	int id = ipcp->id;
	ipc_unlock(ipcp);
	return cmd == IPC_STAT ? 0 : id;
}

static long msgctl_down(struct ipc_namespace *ns, int msqid, int cmd, struct msqid64_ds *in)
{
	struct ipc_ids *ids = msg_ids(ns);
	long err = 0;
	down_write(&ids->rwsem);
	rcu_read_lock();
	struct kern_ipc_perm *ipcp = ipcctl_obtain_check(ns, ids, msqid, cmd, in ? &in->msg_perm : nullptr,
							 in ? (int)in->msg_qbytes : 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		rcu_read_unlock();
		goto out;
	}
	if (cmd == IPC_RMID) {
		ipc_lock_object(ipcp);
		freeque(ns, ipcp);
		goto out;
	}
	{
		struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
		unsigned long qbytes = (unsigned long)(long)(int)in->msg_qbytes;
		if (qbytes > ns->msg_ctlmnb && !capable(CAP_SYS_RESOURCE)) {
			rcu_read_unlock();
			err = -EPERM;
			goto out;
		}
		ipc_lock_object(ipcp);
		if (!ipc_valid_object(ipcp)) {
			ipc_unlock(ipcp);
			err = -EIDRM;
			goto out;
		}
		err = ipc_update_perm(&in->msg_perm, ipcp);
		if (!err) {
			msq->q_qbytes = qbytes;
			msq->q_ctime = ktime_get_real_seconds();
			/* Receivers check their permission again, senders whether they now fit. */
			expunge_all(msq, -EAGAIN);
			wake_all(&msq->q_senders);
		}
		ipc_unlock(ipcp);
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long ksys_msgctl(int msqid, int cmd, unsigned long buf)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p(buf);
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, p);
	case MSG_STAT:
	case MSG_STAT_ANY:
	case IPC_STAT:
	{
		struct msqid64_ds out;
		long err = msgctl_stat(ns, msqid, cmd, out);
		if (err < 0)
			return err;
		return copy_to_user(p, &out, sizeof(out)) ? -EFAULT : err;
	}
	case IPC_SET: {
		struct msqid64_ds in;
		if (copy_from_user(&in, p, sizeof(in)))
			return -EFAULT;
		return msgctl_down(ns, msqid, cmd, &in);
	}
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, nullptr);
	default:
		return -EINVAL;
	}
}
SYSCALL_ENTRY64(__x64_sys_msgctl, ksys_msgctl)

static int sysvipc_msg_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = current_user_ns();
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct msg_queue *msq = container_of(ipcp, struct msg_queue, q_perm);
	seq_printf(s, "%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu\n", ipcp->key,
		   ipcp->id, ipcp->mode, msq->q_cbytes, msq->q_qnum,
		   msq->q_lspid ? (unsigned int)pid_vnr(msq->q_lspid) : 0,
		   msq->q_lrpid ? (unsigned int)pid_vnr(msq->q_lrpid) : 0, from_kuid_munged(user_ns, ipcp->uid),
		   from_kgid_munged(user_ns, ipcp->gid), from_kuid_munged(user_ns, ipcp->cuid),
		   from_kgid_munged(user_ns, ipcp->cgid), (unsigned long long)msq->q_stime,
		   (unsigned long long)msq->q_rtime, (unsigned long long)msq->q_ctime);
	return 0;
}

/* --- 32-bit entries ------------------------------------------------------------------------- */

struct compat_msqid64_ds {
	struct compat_ipc64_perm msg_perm;
	u32 msg_stime, msg_stime_high;
	u32 msg_rtime, msg_rtime_high;
	u32 msg_ctime, msg_ctime_high;
	u32 msg_cbytes, msg_qnum, msg_qbytes;
	s32 msg_lspid, msg_lrpid;
	u32 __unused4, __unused5;
};
struct compat_msqid_ds {
	struct compat_ipc_perm msg_perm;
	u32 msg_first, msg_last;
	s32 msg_stime, msg_rtime, msg_ctime;
	u32 msg_lcbytes, msg_lqbytes;
	u16 msg_cbytes, msg_qnum, msg_qbytes, msg_lspid, msg_lrpid;
	u16 pad;
};
static_assert(sizeof(struct compat_msqid64_ds) == 88 && sizeof(struct compat_msqid_ds) == 56);

static int copy_compat_msqid_to_user(user_ptr<void> buf, const struct msqid64_ds *in, int version)
{
	if (version == IPC_64) {
		struct compat_msqid64_ds v = {};
		to_compat_ipc64_perm(&v.msg_perm, &in->msg_perm);
		v.msg_stime = (u32)in->msg_stime;
		v.msg_stime_high = (u32)(in->msg_stime >> 32);
		v.msg_rtime = (u32)in->msg_rtime;
		v.msg_rtime_high = (u32)(in->msg_rtime >> 32);
		v.msg_ctime = (u32)in->msg_ctime;
		v.msg_ctime_high = (u32)(in->msg_ctime >> 32);
		v.msg_cbytes = (u32)in->msg_cbytes;
		v.msg_qnum = (u32)in->msg_qnum;
		v.msg_qbytes = (u32)in->msg_qbytes;
		v.msg_lspid = in->msg_lspid;
		v.msg_lrpid = in->msg_lrpid;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
	}
	struct compat_msqid_ds v = {};
	to_compat_ipc_perm(&v.msg_perm, &in->msg_perm);
	v.msg_stime = (s32)in->msg_stime;
	v.msg_rtime = (s32)in->msg_rtime;
	v.msg_ctime = (s32)in->msg_ctime;
	v.msg_cbytes = (u16)in->msg_cbytes;
	v.msg_qnum = (u16)in->msg_qnum;
	v.msg_qbytes = (u16)in->msg_qbytes;
	v.msg_lspid = (u16)in->msg_lspid;
	v.msg_lrpid = (u16)in->msg_lrpid;
	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

long compat_ksys_msgctl(int msqid, int cmd, u32 uptr, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p((unsigned long)uptr);
	if (msqid < 0 || cmd < 0)
		return -EINVAL;
	cmd &= ~IPC_64;
	switch (cmd) {
	case IPC_INFO:
	case MSG_INFO:
		return msgctl_info(ns, cmd, p);
	case IPC_STAT:
	case MSG_STAT:
	case MSG_STAT_ANY: {
		struct msqid64_ds out;
		long err = msgctl_stat(ns, msqid, cmd, out);
		if (err < 0)
			return err;
		return copy_compat_msqid_to_user(p, &out, version) ? -EFAULT : err;
	}
	case IPC_SET: {
		struct msqid64_ds in = {};
		if (version == IPC_64) {
			u32 qbytes;
			if (get_compat_ipc64_perm(&in.msg_perm, user_ptr<const struct compat_ipc64_perm>(p)) ||
			    copy_from_user(&qbytes, user_ptr<const void>(p.addr() + 68), sizeof(qbytes)))
				return -EFAULT;
			in.msg_qbytes = qbytes;
		} else {
			u16 qbytes;
			if (get_compat_ipc_perm(&in.msg_perm, user_ptr<const struct compat_ipc_perm>(p)) ||
			    copy_from_user(&qbytes, user_ptr<const void>(p.addr() + 48), sizeof(qbytes)))
				return -EFAULT;
			in.msg_qbytes = qbytes;
		}
		return msgctl_down(ns, msqid, cmd, &in);
	}
	case IPC_RMID:
		return msgctl_down(ns, msqid, cmd, nullptr);
	default:
		return -EINVAL;
	}
}

long compat_ksys_old_msgctl(int msqid, int cmd, u32 uptr)
{
	return compat_ksys_msgctl(msqid, cmd & ~IPC_64, uptr, cmd & IPC_64);
}

static long compat_sys_msgctl(int msqid, int cmd, u32 uptr) { return compat_ksys_msgctl(msqid, cmd, uptr, IPC_64); }
SYSCALL_ENTRY32(__ia32_compat_sys_msgctl, compat_sys_msgctl)

long compat_ksys_msgsnd(int msqid, u32 msgp, int msgsz, int msgflg)
{
	s32 mtype;
	if (copy_from_user(&mtype, user_ptr<const void>((unsigned long)msgp), sizeof(mtype)))
		return -EFAULT;
	return do_msgsnd(msqid, mtype, user_ptr<const void>((unsigned long)msgp + 4), (size_t)(long)msgsz, msgflg);
}
SYSCALL_ENTRY32(__ia32_compat_sys_msgsnd, compat_ksys_msgsnd)

long compat_ksys_msgrcv(int msqid, u32 msgp, int msgsz, int msgtyp, int msgflg)
{
	return do_msgrcv(msqid, (unsigned long)msgp, (size_t)(long)msgsz, msgtyp, msgflg, 4);
}
SYSCALL_ENTRY32(__ia32_compat_sys_msgrcv, compat_ksys_msgrcv)

void msg_init(void)
{
	msg_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/msg",
				"       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid      stime      rtime      ctime\n",
				IPC_MSG_IDS, sysvipc_msg_proc_show);
}
