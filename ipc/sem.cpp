/*
 * System V semaphore sets. A semop applies its whole list of operations at once or not at all;
 * callers that cannot proceed sleep on the set's pending list and are retried, in arrival
 * order, whenever values change. SEM_UNDO adjustments are kept per process and set and are
 * applied when the last task sharing the undo list exits.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/list.h>
#include <quarn/rculist.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/jiffies.h>
#include <quarn/time.h>
#include <quarn/timekeeping.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/ipc_namespace.h>
#include <quarn/sem.h>
#include <quarn/seq_file.h>
#include <quarn/user_namespace.h>

#define sc_semmsl sem_ctls[0]
#define sc_semmns sem_ctls[1]
#define sc_semopm sem_ctls[2]
#define sc_semmni sem_ctls[3]

#define SEMOPM_FAST 64

struct sem {
	int semval;
	struct pid *sempid;
	time64_t sem_otime;
};

struct sem_array {
	struct kern_ipc_perm sem_perm;
	time64_t sem_ctime;
	struct list_head pending;  /* sleeping semops, oldest first */
	struct list_head list_id;  /* undo records of every process for this set */
	int sem_nsems;
	struct sem sems[];
};

struct sem_undo;

struct sem_queue {
	struct list_head list;
	struct task_struct *sleeper;
	struct sem_undo *undo;
	struct pid *pid;
	int status;
	struct sembuf *sops;
	struct sembuf *blocking;
	int nsops;
	bool alter;
};

struct sem_undo {
	struct list_head list_proc;
	struct rcu_head rcu;
	struct sem_undo_list *ulp;
	struct list_head list_id;
	int semid;
	short *semadj;
};

struct sem_undo_list {
	refcount_t refcnt;
	spinlock_t lock;
	struct list_head list_proc;
};

static struct ipc_ids *sem_ids(struct ipc_namespace *ns) { return &ns->ids[IPC_SEM_IDS]; }

static struct sem_array *sem_obtain_object_check(struct ipc_namespace *ns, int id)
{
	struct kern_ipc_perm *ipcp = ipc_obtain_object_check(sem_ids(ns), id);
	if (IS_ERR(ipcp))
		return (struct sem_array *)ipcp;
	return container_of(ipcp, struct sem_array, sem_perm);
}

static void sem_rcu_free(struct rcu_head *head)
{
	struct kern_ipc_perm *p = container_of(head, struct kern_ipc_perm, rcu);
	kvfree(container_of(p, struct sem_array, sem_perm));
}

void sem_init_ns(struct ipc_namespace *ns)
{
	ns->sc_semmsl = SEMMSL;
	ns->sc_semmns = SEMMNS;
	ns->sc_semopm = SEMOPM;
	ns->sc_semmni = SEMMNI;
	ns->used_sems = 0;
	ipc_init_ids(sem_ids(ns));
}

/*
 * Tries the operations in order, applying each at once so that later operations on the same
 * semaphore see it; on failure everything already applied is rolled back. 0: applied, 1: must
 * wait (q->blocking set), negative: error.
 */
static int perform_atomic_semop(struct sem_array *sma, struct sem_queue *q)
{
	struct sembuf *sops = q->sops;
	struct sem_undo *un = q->undo;
	int i, result = 0;
	for (i = 0; i < q->nsops; i++) {
		struct sembuf *sop = &sops[i];
		struct sem *curr = &sma->sems[sop->sem_num];
		int sem_op = sop->sem_op;
		int v = curr->semval;
		if (!sem_op && v) {
			result = 1;
			break;
		}
		v += sem_op;
		if (v < 0) {
			result = 1;
			break;
		}
		if (v > SEMVMX) {
			result = -ERANGE;
			break;
		}
		if (sop->sem_flg & SEM_UNDO) {
			int undo = un->semadj[sop->sem_num] - sem_op;
			if (undo < -SEMAEM - 1 || undo > SEMAEM) {
				result = -ERANGE;
				break;
			}
			un->semadj[sop->sem_num] = (short)undo;
		}
		curr->semval = v;
	}
	if (result == 0) {
		for (i = q->nsops - 1; i >= 0; i--) {
			struct sem *curr = &sma->sems[sops[i].sem_num];
			if (curr->sempid != q->pid) {
				put_pid(curr->sempid);
				curr->sempid = get_pid(q->pid);
			}
		}
		return 0;
	}
	if (result == 1) {
		q->blocking = &sops[i];
		if (sops[i].sem_flg & IPC_NOWAIT)
			result = -EAGAIN;
	}
	/* Roll back operations 0..i-1. */
	for (i--; i >= 0; i--) {
		struct sembuf *sop = &sops[i];
		if (sop->sem_flg & SEM_UNDO)
			un->semadj[sop->sem_num] = (short)(un->semadj[sop->sem_num] + sop->sem_op);
		sma->sems[sop->sem_num].semval -= sop->sem_op;
	}
	return result;
}

/* Dequeues a sleeper and hands it its result; the set is locked. */
static void wake_up_sem_queue(struct sem_queue *q, int error)
{
	list_del(&q->list);
	wake_up_process(q->sleeper);
	/* The sleeper may leave as soon as it sees the result: q is not touched afterwards. */
	smp_store_release(&q->status, error);
}

/* Retries sleeping operations after values changed, oldest first; the set is locked. */
static void update_queue(struct sem_array *sma)
{
	struct sem_queue *q, *tmp;
again:
	list_for_each_entry_safe(q, tmp, &sma->pending, list)
	{
		int error = perform_atomic_semop(sma, q);
		if (error > 0)
			continue;
		wake_up_sem_queue(q, error);
		if (error == 0 && q->alter)
			goto again;
	}
}

/* Removes a set: every sleeper fails with -EIDRM, every undo record is orphaned. */
static void freeary(struct ipc_namespace *ns, struct kern_ipc_perm *ipcp)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	struct sem_undo *un, *tu;
	struct sem_queue *q, *tq;

	list_for_each_entry_safe(un, tu, &sma->list_id, list_id)
	{
		list_del(&un->list_id);
		spin_lock(&un->ulp->lock);
		un->semid = -1;
		list_del_rcu(&un->list_proc);
		spin_unlock(&un->ulp->lock);
		kfree_rcu(un, rcu);
	}
	list_for_each_entry_safe(q, tq, &sma->pending, list)
		wake_up_sem_queue(q, -EIDRM);

	ipc_rmid(sem_ids(ns), &sma->sem_perm);
	ns->used_sems -= sma->sem_nsems;
	ipc_unlock(&sma->sem_perm);

	for (int i = 0; i < sma->sem_nsems; i++) {
		put_pid(sma->sems[i].sempid);
		sma->sems[i].sempid = nullptr;
	}
	ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
}

void sem_exit_ns(struct ipc_namespace *ns)
{
	free_ipcs(ns, sem_ids(ns), freeary);
	ipc_destroy_ids(sem_ids(ns));
}

static int newary(struct ipc_namespace *ns, struct ipc_params *params)
{
	int nsems = params->u.nsems;
	if (!nsems)
		return -EINVAL;
	if (ns->used_sems + nsems > ns->sc_semmns)
		return -ENOSPC;
	size_t size = sizeof(struct sem_array) + sizeof(struct sem) * (size_t)nsems;
	struct sem_array *sma = (struct sem_array *)kvzalloc(size, GFP_KERNEL);
	if (!sma)
		return -ENOMEM;
	sma->sem_perm.mode = (umode_t)(params->flg & 0777);
	sma->sem_perm.key = params->key;
	INIT_LIST_HEAD(&sma->pending);
	INIT_LIST_HEAD(&sma->list_id);
	sma->sem_nsems = nsems;
	sma->sem_ctime = ktime_get_real_seconds();
	int retval = ipc_addid(sem_ids(ns), &sma->sem_perm, ns->sc_semmni);
	if (retval < 0) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return retval;
	}
	ns->used_sems += nsems;
	ipc_unlock(&sma->sem_perm);
	return sma->sem_perm.id;
}

static int sem_more_checks(struct kern_ipc_perm *ipcp, struct ipc_params *params)
{
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	if (params->u.nsems > sma->sem_nsems)
		return -EINVAL;
	return 0;
}

long ksys_semget(key_t key, int nsems, int semflg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	static const struct ipc_ops sem_ops = { newary, nullptr, sem_more_checks };
	if (nsems < 0 || nsems > ns->sc_semmsl)
		return -EINVAL;
	struct ipc_params params = {};
	params.key = key;
	params.flg = semflg;
	params.u.nsems = nsems;
	return ipcget(ns, sem_ids(ns), &sem_ops, &params);
}
SYSCALL_ENTRY64(__x64_sys_semget, ksys_semget)
SYSCALL_ENTRY32(__ia32_sys_semget, ksys_semget)

/* The caller's undo list, made on first use. */
static int get_undo_list(struct sem_undo_list **ulpp)
{
	struct sem_undo_list *ulp = current->sysvsem.undo_list;
	if (!ulp) {
		ulp = (struct sem_undo_list *)kzalloc(sizeof(*ulp), GFP_KERNEL);
		if (!ulp)
			return -ENOMEM;
		spin_lock_init(&ulp->lock);
		refcount_set(&ulp->refcnt, 1);
		INIT_LIST_HEAD(&ulp->list_proc);
		current->sysvsem.undo_list = ulp;
	}
	*ulpp = ulp;
	return 0;
}

static struct sem_undo *lookup_undo(struct sem_undo_list *ulp, int semid)
{
	struct sem_undo *un;
	list_for_each_entry_rcu(un, &ulp->list_proc, list_proc)
	{
		if (un->semid == semid)
			return un;
	}
	return nullptr;
}

/*
 * Finds or makes the caller's undo record for a set. Returns it inside the RCU read side (the
 * record stays valid until the set is locked and checked) or an error outside it.
 */
static struct sem_undo *find_alloc_undo(struct ipc_namespace *ns, int semid)
{
	struct sem_undo_list *ulp;
	int error = get_undo_list(&ulp);
	if (error)
		return (struct sem_undo *)ERR_PTR(error);

	rcu_read_lock();
	spin_lock(&ulp->lock);
	struct sem_undo *un = lookup_undo(ulp, semid);
	spin_unlock(&ulp->lock);
	if (un)
		return un;

	struct sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return (struct sem_undo *)sma;
	}
	int nsems = sma->sem_nsems;
	if (!ipc_rcu_getref(&sma->sem_perm)) {
		rcu_read_unlock();
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	rcu_read_unlock();

	struct sem_undo *nu =
		(struct sem_undo *)kzalloc(sizeof(struct sem_undo) + sizeof(short) * (size_t)nsems, GFP_KERNEL);
	if (!nu) {
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return (struct sem_undo *)ERR_PTR(-ENOMEM);
	}

	rcu_read_lock();
	ipc_lock_object(&sma->sem_perm);
	if (!ipc_valid_object(&sma->sem_perm)) {
		ipc_unlock(&sma->sem_perm);
		kfree(nu);
		ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
		return (struct sem_undo *)ERR_PTR(-EIDRM);
	}
	spin_lock(&ulp->lock);
	un = lookup_undo(ulp, semid);
	if (un) {
		kfree(nu);
	} else {
		nu->semadj = (short *)&nu[1];
		nu->ulp = ulp;
		nu->semid = semid;
		list_add_rcu(&nu->list_proc, &ulp->list_proc);
		list_add(&nu->list_id, &sma->list_id);
		un = nu;
	}
	spin_unlock(&ulp->lock);
	ipc_unlock_object(&sma->sem_perm);
	/* The set still holds a reference of its own; ours goes (it cannot be the last). */
	refcount_dec(&sma->sem_perm.refcount);
	return un;
}

static long do_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
			  const struct timespec64 *timeout)
{
	struct ipc_namespace *ns = current_ipc_ns();
	struct sembuf fast_sops[SEMOPM_FAST];
	struct sembuf *sops = fast_sops;
	long error;

	if (nsops < 1 || semid < 0)
		return -EINVAL;
	if (nsops > (unsigned int)ns->sc_semopm)
		return -E2BIG;
	if (nsops > SEMOPM_FAST) {
		sops = (struct sembuf *)kvmalloc(sizeof(*sops) * nsops, GFP_KERNEL);
		if (!sops)
			return -ENOMEM;
	}
	if (copy_from_user(sops, tsops, sizeof(*sops) * nsops)) {
		error = -EFAULT;
		goto out_free;
	}

	{
		long jiffies_left = MAX_SCHEDULE_TIMEOUT;
		if (timeout) {
			if (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= NSEC_PER_SEC) {
				error = -EINVAL;
				goto out_free;
			}
			jiffies_left = (long)timespec64_to_jiffies(timeout);
		}
		int max = 0;
		bool undos = false, alter = false;
		for (unsigned int i = 0; i < nsops; i++) {
			if (sops[i].sem_num >= max)
				max = sops[i].sem_num;
			if (sops[i].sem_flg & SEM_UNDO)
				undos = true;
			if (sops[i].sem_op != 0)
				alter = true;
		}

		struct sem_undo *un = nullptr;
		if (undos) {
			un = find_alloc_undo(ns, semid);
			if (IS_ERR(un)) {
				error = PTR_ERR(un);
				goto out_free;
			}
		} else {
			rcu_read_lock();
		}

		struct sem_array *sma = sem_obtain_object_check(ns, semid);
		if (IS_ERR(sma)) {
			rcu_read_unlock();
			error = PTR_ERR(sma);
			goto out_free;
		}
		if (max >= sma->sem_nsems) {
			rcu_read_unlock();
			error = -EFBIG;
			goto out_free;
		}
		if (ipcperms(ns, &sma->sem_perm, alter ? 0222 : 0444)) {
			rcu_read_unlock();
			error = -EACCES;
			goto out_free;
		}

		ipc_lock_object(&sma->sem_perm);
		if (!ipc_valid_object(&sma->sem_perm) || (un && un->semid == -1)) {
			ipc_unlock(&sma->sem_perm);
			error = -EIDRM;
			goto out_free;
		}

		struct sem_queue queue = {};
		queue.sops = sops;
		queue.nsops = (int)nsops;
		queue.undo = un;
		queue.pid = task_tgid(current);
		queue.alter = alter;

		error = perform_atomic_semop(sma, &queue);
		if (error == 0) {
			if (alter)
				update_queue(sma);
			sma->sems[sops[0].sem_num].sem_otime = ktime_get_real_seconds();
			ipc_unlock(&sma->sem_perm);
			goto out_free;
		}
		if (error < 0) {
			ipc_unlock(&sma->sem_perm);
			goto out_free;
		}

		list_add_tail(&queue.list, &sma->pending);
		for (;;) {
			WRITE_ONCE(queue.status, -EINTR);
			queue.sleeper = current;
			__set_current_state(TASK_INTERRUPTIBLE);
			ipc_unlock(&sma->sem_perm);

			jiffies_left = schedule_timeout(jiffies_left);

			/* A waker dequeues us before it publishes the result. */
			rcu_read_lock();
			error = smp_load_acquire(&queue.status);
			if (error != -EINTR) {
				rcu_read_unlock();
				goto out_free;
			}
			ipc_lock_object(&sma->sem_perm);
			error = READ_ONCE(queue.status);
			if (error != -EINTR) {
				ipc_unlock(&sma->sem_perm);
				goto out_free;
			}
			if (!ipc_valid_object(&sma->sem_perm)) {
				ipc_unlock(&sma->sem_perm);
				error = -EIDRM;
				goto out_free;
			}
			if (timeout && jiffies_left == 0) {
				error = -EAGAIN;
				break;
			}
			if (signal_pending(current)) {
				error = -EINTR;
				break;
			}
		}
		list_del(&queue.list);
		ipc_unlock(&sma->sem_perm);
	}
out_free:
	if (sops != fast_sops)
		kvfree(sops);
	return error;
}

static long ksys_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
			    user_ptr<const struct __kernel_timespec> timeout)
{
	if (timeout) {
		struct timespec64 ts;
		if (get_timespec64(&ts, timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsops, nsops, &ts);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}
SYSCALL_ENTRY64(__x64_sys_semtimedop, ksys_semtimedop)

long ksys_semop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops)
{
	return do_semtimedop(semid, tsops, nsops, nullptr);
}
SYSCALL_ENTRY64(__x64_sys_semop, ksys_semop)

/* Sleepers whose blocking operation waits on this semaphore: for zero, or to decrease. */
static int count_semcnt(struct sem_array *sma, unsigned short semnum, bool count_zero)
{
	int semcnt = 0;
	struct sem_queue *q;
	list_for_each_entry(q, &sma->pending, list)
	{
		struct sembuf *sop = q->blocking;
		if (!sop || sop->sem_num != semnum)
			continue;
		if (count_zero ? sop->sem_op == 0 : sop->sem_op < 0)
			semcnt++;
	}
	return semcnt;
}

static long semctl_info(struct ipc_namespace *ns, int cmd, user_ptr<void> p)
{
	struct seminfo seminfo = {};
	seminfo.semmni = ns->sc_semmni;
	seminfo.semmns = ns->sc_semmns;
	seminfo.semmsl = ns->sc_semmsl;
	seminfo.semopm = ns->sc_semopm;
	seminfo.semvmx = SEMVMX;
	seminfo.semmnu = SEMMNU;
	seminfo.semmap = SEMMAP;
	seminfo.semume = SEMUME;
	down_read(&sem_ids(ns)->rwsem);
	if (cmd == SEM_INFO) {
		seminfo.semusz = sem_ids(ns)->in_use;
		seminfo.semaem = ns->used_sems;
	} else {
		seminfo.semusz = SEMUSZ;
		seminfo.semaem = SEMAEM;
	}
	int max_idx = ipc_get_maxidx(sem_ids(ns));
	up_read(&sem_ids(ns)->rwsem);
	if (copy_to_user(p, &seminfo, sizeof(seminfo)))
		return -EFAULT;
	return max_idx < 0 ? 0 : max_idx;
}

static long semctl_stat(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds &out)
{
	memset(&out, 0, sizeof(out));
	struct kern_ipc_perm *ipcp = ipc_obtain_stat_locked(ns, sem_ids(ns), semid,
								   cmd == SEM_STAT || cmd == SEM_STAT_ANY, cmd != SEM_STAT_ANY);
	if (IS_ERR(ipcp))
		return PTR_ERR(ipcp);
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	kernel_to_ipc64_perm(ipcp, &out.sem_perm);
	time64_t otime = 0;
	for (int i = 0; i < sma->sem_nsems; i++)
		if (sma->sems[i].sem_otime > otime)
			otime = sma->sems[i].sem_otime;
	out.sem_otime = otime;
	out.sem_ctime = sma->sem_ctime;
	out.sem_nsems = (unsigned long long)sma->sem_nsems;
	int id = ipcp->id;
	ipc_unlock(ipcp);
	return cmd == IPC_STAT ? 0 : id;
}

static long semctl_main(struct ipc_namespace *ns, int semid, int semnum, int cmd, unsigned long arg)
{
	user_ptr<void> p(arg);
	unsigned short fast_sem_io[256];
	unsigned short *sem_io = fast_sem_io;
	long err;

	rcu_read_lock();
	struct sem_array *sma = sem_obtain_object_check(ns, semid);
	if (IS_ERR(sma)) {
		rcu_read_unlock();
		return PTR_ERR(sma);
	}
	int nsems = sma->sem_nsems;
	bool write = cmd == SETVAL || cmd == SETALL;
	if (ipcperms(ns, &sma->sem_perm, write ? 0222 : 0444)) {
		rcu_read_unlock();
		return -EACCES;
	}

	if (cmd == GETALL || cmd == SETALL) {
		if (nsems > 256) {
			if (!ipc_rcu_getref(&sma->sem_perm)) {
				rcu_read_unlock();
				return -EIDRM;
			}
			rcu_read_unlock();
			sem_io = (unsigned short *)kvmalloc(sizeof(unsigned short) * (size_t)nsems, GFP_KERNEL);
			if (!sem_io) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				return -ENOMEM;
			}
			if (cmd == SETALL && copy_from_user(sem_io, p, sizeof(unsigned short) * (size_t)nsems)) {
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				err = -EFAULT;
				goto out_free;
			}
			rcu_read_lock();
			ipc_lock_object(&sma->sem_perm);
			/* Our pin is never the last while the set is valid; a removed set fails below. */
			if (!refcount_dec_not_one(&sma->sem_perm.refcount)) {
				ipc_unlock(&sma->sem_perm);
				ipc_rcu_putref(&sma->sem_perm, sem_rcu_free);
				err = -EIDRM;
				goto out_free;
			}
		} else {
			rcu_read_unlock();
			if (cmd == SETALL && copy_from_user(sem_io, p, sizeof(unsigned short) * (size_t)nsems))
				return -EFAULT;
			rcu_read_lock();
			sma = sem_obtain_object_check(ns, semid);
			if (IS_ERR(sma)) {
				rcu_read_unlock();
				return PTR_ERR(sma);
			}
			if (sma->sem_nsems != nsems) {
				rcu_read_unlock();
				return -EIDRM;
			}
			ipc_lock_object(&sma->sem_perm);
		}
		if (!ipc_valid_object(&sma->sem_perm)) {
			ipc_unlock(&sma->sem_perm);
			err = -EIDRM;
			goto out_free;
		}
		if (cmd == GETALL) {
			for (int i = 0; i < nsems; i++)
				sem_io[i] = (unsigned short)sma->sems[i].semval;
			ipc_unlock(&sma->sem_perm);
			err = copy_to_user(p, sem_io, sizeof(unsigned short) * (size_t)nsems) ? -EFAULT : 0;
			goto out_free;
		}
		for (int i = 0; i < nsems; i++) {
			if (sem_io[i] > SEMVMX) {
				ipc_unlock(&sma->sem_perm);
				err = -ERANGE;
				goto out_free;
			}
		}
		for (int i = 0; i < nsems; i++) {
			sma->sems[i].semval = sem_io[i];
			put_pid(sma->sems[i].sempid);
			sma->sems[i].sempid = get_pid(task_tgid(current));
		}
		{
			struct sem_undo *un;
			list_for_each_entry(un, &sma->list_id, list_id)
				for (int i = 0; i < nsems; i++)
					un->semadj[i] = 0;
		}
		sma->sem_ctime = ktime_get_real_seconds();
		update_queue(sma);
		ipc_unlock(&sma->sem_perm);
		err = 0;
		goto out_free;
	}

	if (semnum < 0 || semnum >= nsems) {
		rcu_read_unlock();
		return -EINVAL;
	}
	if (cmd == SETVAL) {
		int val = (int)arg;
		if (val > SEMVMX || val < 0) {
			rcu_read_unlock();
			return -ERANGE;
		}
	}
	ipc_lock_object(&sma->sem_perm);
	if (!ipc_valid_object(&sma->sem_perm)) {
		ipc_unlock(&sma->sem_perm);
		return -EIDRM;
	}
	switch (cmd) {
	case GETVAL:
		err = sma->sems[semnum].semval;
		break;
	case GETPID:
		err = sma->sems[semnum].sempid ? pid_vnr(sma->sems[semnum].sempid) : 0;
		break;
	case GETNCNT:
		err = count_semcnt(sma, (unsigned short)semnum, false);
		break;
	case GETZCNT:
		err = count_semcnt(sma, (unsigned short)semnum, true);
		break;
	default: { /* SETVAL */
		struct sem *curr = &sma->sems[semnum];
		struct sem_undo *un;
		list_for_each_entry(un, &sma->list_id, list_id)
			un->semadj[semnum] = 0;
		curr->semval = (int)arg;
		put_pid(curr->sempid);
		curr->sempid = get_pid(task_tgid(current));
		sma->sem_ctime = ktime_get_real_seconds();
		update_queue(sma);
		err = 0;
		break;
	}
	}
	ipc_unlock(&sma->sem_perm);
	return err;
out_free:
	if (sem_io != fast_sem_io)
		kvfree(sem_io);
	return err;
}

static long semctl_down(struct ipc_namespace *ns, int semid, int cmd, struct semid64_ds *semid64)
{
	struct ipc_ids *ids = sem_ids(ns);
	long err = 0;
	down_write(&ids->rwsem);
	struct kern_ipc_perm *ipcp =
		ipcctl_obtain_locked(ns, ids, semid, cmd, semid64 ? &semid64->sem_perm : nullptr, 0);
	if (IS_ERR(ipcp)) {
		err = PTR_ERR(ipcp);
		goto out;
	}
	if (cmd == IPC_RMID) {
		freeary(ns, ipcp);
	} else {
		err = ipc_update_perm(&semid64->sem_perm, ipcp);
		if (!err)
			container_of(ipcp, struct sem_array, sem_perm)->sem_ctime = ktime_get_real_seconds();
		ipc_unlock(ipcp);
	}
out:
	up_write(&ids->rwsem);
	return err;
}

static long ksys_semctl(int semid, int semnum, int cmd, unsigned long arg)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p(arg);
	if (semid < 0)
		return -EINVAL;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
	case SEM_STAT_ANY: {
		struct semid64_ds out;
		long err = semctl_stat(ns, semid, cmd, out);
		if (err < 0)
			return err;
		return copy_to_user(p, &out, sizeof(out)) ? -EFAULT : err;
	}
	case GETALL:
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case SETALL:
	case SETVAL:
		return semctl_main(ns, semid, semnum, cmd, arg);
	case IPC_SET: {
		struct semid64_ds semid64;
		if (copy_from_user(&semid64, p, sizeof(semid64)))
			return -EFAULT;
		return semctl_down(ns, semid, cmd, &semid64);
	}
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, nullptr);
	default:
		return -EINVAL;
	}
}
SYSCALL_ENTRY64(__x64_sys_semctl, ksys_semctl)

int copy_semundo(unsigned long clone_flags, struct task_struct *tsk)
{
	if (clone_flags & CLONE_SYSVSEM) {
		struct sem_undo_list *ulp;
		int error = get_undo_list(&ulp);
		if (error)
			return error;
		refcount_inc(&ulp->refcnt);
		tsk->sysvsem.undo_list = ulp;
	} else {
		tsk->sysvsem.undo_list = nullptr;
	}
	return 0;
}

/* Applies and drops the undo records once the last task sharing the list leaves. */
void exit_sem(struct task_struct *tsk)
{
	struct sem_undo_list *ulp = tsk->sysvsem.undo_list;
	if (!ulp)
		return;
	tsk->sysvsem.undo_list = nullptr;
	if (!refcount_dec_and_test(&ulp->refcnt))
		return;

	struct ipc_namespace *ns = current_ipc_ns();
	for (;;) {
		rcu_read_lock();
		spin_lock(&ulp->lock);
		struct list_head *first = READ_ONCE(ulp->list_proc.next);
		struct sem_undo *un =
			first == &ulp->list_proc ? nullptr : container_of(first, struct sem_undo, list_proc);
		int semid = un ? un->semid : -1;
		spin_unlock(&ulp->lock);
		if (!un) {
			rcu_read_unlock();
			break;
		}
		struct sem_array *sma = sem_obtain_object_check(ns, semid);
		if (IS_ERR(sma)) {
			/* The set is being removed; its removal unlinks the record. */
			rcu_read_unlock();
			cond_resched();
			continue;
		}
		ipc_lock_object(&sma->sem_perm);
		if (un->semid == -1) {
			ipc_unlock(&sma->sem_perm);
			continue;
		}
		list_del(&un->list_id);
		spin_lock(&ulp->lock);
		list_del_rcu(&un->list_proc);
		spin_unlock(&ulp->lock);

		struct pid *tgid = task_tgid(current);
		for (int i = 0; i < sma->sem_nsems; i++) {
			struct sem *semaphore = &sma->sems[i];
			if (!un->semadj[i])
				continue;
			semaphore->semval += un->semadj[i];
			if (semaphore->semval < 0)
				semaphore->semval = 0;
			if (semaphore->semval > SEMVMX)
				semaphore->semval = SEMVMX;
			if (semaphore->sempid != tgid) {
				put_pid(semaphore->sempid);
				semaphore->sempid = get_pid(tgid);
			}
		}
		update_queue(sma);
		ipc_unlock(&sma->sem_perm);
		kfree_rcu(un, rcu);
	}
	kfree(ulp);
}

static int sysvipc_sem_proc_show(struct seq_file *s, void *it)
{
	struct user_namespace *user_ns = current_user_ns();
	struct kern_ipc_perm *ipcp = (struct kern_ipc_perm *)it;
	struct sem_array *sma = container_of(ipcp, struct sem_array, sem_perm);
	time64_t otime = 0;
	for (int i = 0; i < sma->sem_nsems; i++)
		if (sma->sems[i].sem_otime > otime)
			otime = sma->sems[i].sem_otime;
	seq_printf(s, "%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu\n", ipcp->key, ipcp->id,
		   ipcp->mode, (unsigned int)sma->sem_nsems, from_kuid_munged(user_ns, ipcp->uid),
		   from_kgid_munged(user_ns, ipcp->gid), from_kuid_munged(user_ns, ipcp->cuid),
		   from_kgid_munged(user_ns, ipcp->cgid), (unsigned long long)otime,
		   (unsigned long long)sma->sem_ctime);
	return 0;
}

/* --- 32-bit entries ------------------------------------------------------------------------- */

struct compat_semid64_ds {
	struct compat_ipc64_perm sem_perm;
	u32 sem_otime, sem_otime_high;
	u32 sem_ctime, sem_ctime_high;
	u32 sem_nsems;
	u32 __unused3, __unused4;
};
struct compat_semid_ds {
	struct compat_ipc_perm sem_perm;
	s32 sem_otime, sem_ctime;
	u32 sem_base, sem_pending, sem_pending_last, undo;
	u16 sem_nsems;
	u16 pad;
};
static_assert(sizeof(struct compat_semid64_ds) == 64 && sizeof(struct compat_semid_ds) == 44);

static int copy_compat_semid_to_user(user_ptr<void> buf, const struct semid64_ds *in, int version)
{
	if (version == IPC_64) {
		struct compat_semid64_ds v = {};
		to_compat_ipc64_perm(&v.sem_perm, &in->sem_perm);
		v.sem_otime = (u32)in->sem_otime;
		v.sem_otime_high = (u32)(in->sem_otime >> 32);
		v.sem_ctime = (u32)in->sem_ctime;
		v.sem_ctime_high = (u32)(in->sem_ctime >> 32);
		v.sem_nsems = (u32)in->sem_nsems;
		return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
	}
	struct compat_semid_ds v = {};
	to_compat_ipc_perm(&v.sem_perm, &in->sem_perm);
	v.sem_otime = (s32)in->sem_otime;
	v.sem_ctime = (s32)in->sem_ctime;
	v.sem_nsems = (u16)in->sem_nsems;
	return copy_to_user(buf, &v, sizeof(v)) ? -EFAULT : 0;
}

long compat_ksys_semctl(int semid, int semnum, int cmd, u32 arg, int version)
{
	struct ipc_namespace *ns = current_ipc_ns();
	user_ptr<void> p((unsigned long)arg);
	if (semid < 0)
		return -EINVAL;
	cmd &= ~IPC_64;
	switch (cmd) {
	case IPC_INFO:
	case SEM_INFO:
		return semctl_info(ns, cmd, p);
	case IPC_STAT:
	case SEM_STAT:
	case SEM_STAT_ANY: {
		struct semid64_ds out;
		long err = semctl_stat(ns, semid, cmd, out);
		if (err < 0)
			return err;
		return copy_compat_semid_to_user(p, &out, version) ? -EFAULT : err;
	}
	case GETVAL:
	case GETPID:
	case GETNCNT:
	case GETZCNT:
	case GETALL:
	case SETALL:
		return semctl_main(ns, semid, semnum, cmd, (unsigned long)arg);
	case SETVAL:
		return semctl_main(ns, semid, semnum, cmd, (unsigned long)(long)(int)arg);
	case IPC_SET: {
		struct semid64_ds semid64 = {};
		int err = version == IPC_64
			? get_compat_ipc64_perm(&semid64.sem_perm, user_ptr<const struct compat_ipc64_perm>(p))
			: get_compat_ipc_perm(&semid64.sem_perm, user_ptr<const struct compat_ipc_perm>(p));
		if (err)
			return err;
		return semctl_down(ns, semid, cmd, &semid64);
	}
	case IPC_RMID:
		return semctl_down(ns, semid, cmd, nullptr);
	default:
		return -EINVAL;
	}
}

long compat_ksys_old_semctl(int semid, int semnum, int cmd, u32 arg)
{
	return compat_ksys_semctl(semid, semnum, cmd & ~IPC_64, arg, cmd & IPC_64);
}

static long compat_sys_semctl(int semid, int semnum, int cmd, u32 arg)
{
	return compat_ksys_semctl(semid, semnum, cmd, arg, IPC_64);
}
SYSCALL_ENTRY32(__ia32_compat_sys_semctl, compat_sys_semctl)

long compat_ksys_semtimedop(int semid, user_ptr<struct sembuf> tsops, unsigned int nsops,
			    user_ptr<const void> timeout)
{
	if (timeout) {
		struct timespec64 ts;
		if (get_old_timespec32(&ts, timeout))
			return -EFAULT;
		return do_semtimedop(semid, tsops, nsops, &ts);
	}
	return do_semtimedop(semid, tsops, nsops, nullptr);
}
SYSCALL_ENTRY32(__ia32_sys_semtimedop, ksys_semtimedop)

void sem_init(void)
{
	sem_init_ns(&init_ipc_ns);
	ipc_init_proc_interface("sysvipc/sem",
				"       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime\n",
				IPC_SEM_IDS, sysvipc_sem_proc_show);
}
