/*
 * Process identifiers: pid records with one number per namespace level, allocated cyclically
 * from each namespace's IDR, and the per-type task lists through which tasks are found.
 *
 * Locks: pidmap_lock (interrupts off) guards number allocation and removal in every namespace
 * and pid_allocated; it nests inside tasklist_lock. Task links (attach/detach/change/transfer)
 * change under tasklist_lock for writing; lookups run under RCU. Records are freed after a
 * grace period.
 */
#include <quarn/kernel.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/idr.h>
#include <quarn/cpumask.h>
#include <quarn/workqueue.h>
#include <quarn/rculist.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>
#include <quarn/pid_namespace.h>
#include <quarn/user_namespace.h>
#include <quarn/fs.h>
#include <quarn/file.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/fcntl.h>

static_assert(PIDTYPE_MAX == PIDTYPE_MAX_NR, "one pid link per ID type");

struct pid init_struct_pid = {
	.count = REFCOUNT_INIT(1),
	.level = 0,
	.tasks = { { nullptr }, { nullptr }, { nullptr }, { nullptr } },
	.wait_pidfd = __WAIT_QUEUE_HEAD_INITIALIZER(init_struct_pid.wait_pidfd),
	.rcu = {},
	.numbers = { { .nr = 0, .ns = &init_pid_ns } },
};

int pid_max = PID_MAX_DEFAULT;
int pid_max_min = RESERVED_PIDS + 1;
int pid_max_max = 4 * 1024 * 1024;

struct pid_namespace init_pid_ns = {
	.kref = { .refcount = REFCOUNT_INIT(2) },
	.idr = IDR_INIT(init_pid_ns.idr),
	.rcu = {},
	.pid_allocated = PIDNS_ADDING,
	.child_reaper = &init_task,
	.pid_cachep = nullptr,
	.level = 0,
	.parent = nullptr,
	.user_ns = &init_user_ns,
	.ucounts = nullptr,
	.reboot = 0,
	.ns = { .stashed = {}, .ops = nullptr, .inum = PROC_PID_INIT_INO },
};

DEFINE_SPINLOCK(pidmap_lock);

/* --- RCU-safe hash-list links (readers walk `tasks` under rcu_read_lock) ---------------------- */

static void hlist_add_head_rcu_local(struct hlist_node *n, struct hlist_head *h)
{
	struct hlist_node *first = h->first;
	n->next = first;
	n->pprev = &h->first;
	if (first)
		first->pprev = &n->next;
	__atomic_store_n(&h->first, n, __ATOMIC_RELEASE);
}

static void hlist_del_rcu_local(struct hlist_node *n)
{
	struct hlist_node *next = n->next;
	struct hlist_node **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
	n->pprev = nullptr; /* unhashed; next stays for readers standing on n */
}

static void hlist_replace_rcu_local(struct hlist_node *old, struct hlist_node *n)
{
	struct hlist_node *next = old->next;
	n->next = next;
	n->pprev = old->pprev;
	__atomic_store_n(n->pprev, n, __ATOMIC_RELEASE);
	if (next)
		next->pprev = &n->next;
	old->pprev = nullptr;
}

/* --- records ---------------------------------------------------------------------------------- */

void put_pid(struct pid *pid)
{
	if (!pid)
		return;
	struct pid_namespace *ns = pid->numbers[pid->level].ns;
	if (refcount_dec_and_test(&pid->count)) {
		kmem_cache_free(ns->pid_cachep, pid);
		put_pid_ns(ns);
	}
}

static void delayed_put_pid(struct rcu_head *rhp)
{
	put_pid(container_of(rhp, struct pid, rcu));
}

/* A namespace whose last task went away: its reaper is woken by the exit code that waits. */
void free_pid(struct pid *pid)
{
	unsigned long flags;
	spin_lock_irqsave(&pidmap_lock, flags);
	for (unsigned int i = 0; i <= pid->level; i++) {
		struct upid *upid = pid->numbers + i;
		struct pid_namespace *ns = upid->ns;
		switch (--ns->pid_allocated) {
		case 2:
		case 1:
			/* The namespace's init may be waiting for its last children to be reaped. */
			if (ns->child_reaper)
				wake_up_process(ns->child_reaper);
			break;
		case PIDNS_ADDING:
			/* The first task of the namespace failed to fork: no task will ever use it. */
			ns->pid_allocated = 0;
			break;
		}
		idr_remove(&ns->idr, (unsigned long)upid->nr);
	}
	spin_unlock_irqrestore(&pidmap_lock, flags);
	call_rcu(&pid->rcu, delayed_put_pid);
}

struct pid *alloc_pid(struct pid_namespace *ns, pid_t *set_tid, size_t set_tid_size)
{
	struct pid *pid = (struct pid *)kmem_cache_alloc(ns->pid_cachep, GFP_KERNEL);
	if (!pid)
		return (struct pid *)ERR_PTR(-ENOMEM);
	int retval = -ENOMEM;
	int failed_level = -1; /* levels above it hold reserved numbers */
	struct pid_namespace *tmp = ns;
	pid->level = ns->level;

	for (int i = (int)ns->level; i >= 0; i--) {
		int nr;
		idr_preload(GFP_KERNEL);
		spin_lock_irq(&pidmap_lock);
		if (set_tid_size) {
			nr = idr_alloc(&tmp->idr, nullptr, set_tid[ns->level - (unsigned int)i],
				       set_tid[ns->level - (unsigned int)i] + 1, GFP_ATOMIC);
			if (nr == -ENOSPC)
				nr = -EEXIST;
			set_tid_size--;
		} else {
			/* After the first wrap, numbers below RESERVED_PIDS stay with the boot daemons. */
			int pid_min = idr_get_cursor(&tmp->idr) > RESERVED_PIDS ? RESERVED_PIDS : 1;
			nr = idr_alloc_cyclic(&tmp->idr, nullptr, pid_min, pid_max, GFP_ATOMIC);
		}
		spin_unlock_irq(&pidmap_lock);
		idr_preload_end();
		if (nr < 0) {
			retval = nr == -ENOSPC ? -EAGAIN : nr;
			failed_level = i;
			goto out_free;
		}
		pid->numbers[i].nr = nr;
		pid->numbers[i].ns = tmp;
		tmp = tmp->parent;
	}

	get_pid_ns(ns);
	refcount_set(&pid->count, 1);
	for (int type = 0; type < PIDTYPE_MAX; ++type)
		pid->tasks[type].first = nullptr;
	init_waitqueue_head(&pid->wait_pidfd);
	pid->rcu = {};

	spin_lock_irq(&pidmap_lock);
	if (!(ns->pid_allocated & PIDNS_ADDING)) {
		spin_unlock_irq(&pidmap_lock);
		put_pid_ns(ns);
		retval = -ENOMEM;
		goto out_free; /* every level was reserved */
	}
	for (int i = (int)pid->level; i >= 0; i--) {
		struct upid *upid = pid->numbers + i;
		idr_replace(&upid->ns->idr, pid, (unsigned long)upid->nr);
		upid->ns->pid_allocated++;
	}
	spin_unlock_irq(&pidmap_lock);
	return pid;

out_free:
	spin_lock_irq(&pidmap_lock);
	for (int i = (int)pid->level; i > failed_level; i--)
		idr_remove(&pid->numbers[i].ns->idr, (unsigned long)pid->numbers[i].nr);
	/* Nothing was ever handed out here: the next attempt starts at 1 again. */
	if (ns->pid_allocated == PIDNS_ADDING)
		idr_set_cursor(&ns->idr, 0);
	spin_unlock_irq(&pidmap_lock);
	kmem_cache_free(ns->pid_cachep, pid);
	return (struct pid *)ERR_PTR(retval);
}

void disable_pid_allocation(struct pid_namespace *ns)
{
	spin_lock_irq(&pidmap_lock);
	ns->pid_allocated &= ~PIDNS_ADDING;
	spin_unlock_irq(&pidmap_lock);
}

/* --- lookups ---------------------------------------------------------------------------------- */

struct pid *find_pid_ns(int nr, struct pid_namespace *ns)
{
	if (nr <= 0)
		return nullptr;
	return (struct pid *)idr_find(&ns->idr, (unsigned long)nr);
}

struct pid *find_vpid(int nr)
{
	return find_pid_ns(nr, task_active_pid_ns(current));
}

static struct pid **task_pid_ptr(struct task_struct *task, enum pid_type type)
{
	return type == PIDTYPE_PID ? &task->thread_pid : &task->signal->pids[type];
}

struct task_struct *pid_links_task(struct hlist_node *node, enum pid_type type)
{
	return container_of(node - (int)type, struct task_struct, pid_links[0]);
}

struct task_struct *pid_task(struct pid *pid, enum pid_type type)
{
	if (!pid)
		return nullptr;
	struct hlist_node *first = __atomic_load_n(&pid->tasks[type].first, __ATOMIC_ACQUIRE);
	return first ? pid_links_task(first, type) : nullptr;
}

struct task_struct *find_task_by_pid_ns(pid_t nr, struct pid_namespace *ns)
{
	return pid_task(find_pid_ns(nr, ns), PIDTYPE_PID);
}

struct task_struct *find_task_by_vpid(pid_t vnr)
{
	return find_task_by_pid_ns(vnr, task_active_pid_ns(current));
}

struct task_struct *find_get_task_by_vpid(pid_t nr)
{
	rcu_read_lock();
	struct task_struct *task = find_task_by_vpid(nr);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	return task;
}

struct pid *get_task_pid(struct task_struct *task, enum pid_type type)
{
	rcu_read_lock();
	struct pid *pid = get_pid(rcu_dereference(*task_pid_ptr(task, type)));
	rcu_read_unlock();
	return pid;
}

struct task_struct *get_pid_task(struct pid *pid, enum pid_type type)
{
	rcu_read_lock();
	struct task_struct *result = pid_task(pid, type);
	if (result)
		get_task_struct(result);
	rcu_read_unlock();
	return result;
}

struct pid *find_get_pid(pid_t nr)
{
	rcu_read_lock();
	struct pid *pid = get_pid(find_vpid(nr));
	rcu_read_unlock();
	return pid;
}

pid_t pid_nr_ns(struct pid *pid, struct pid_namespace *ns)
{
	if (pid && ns->level <= pid->level) {
		struct upid *upid = &pid->numbers[ns->level];
		if (upid->ns == ns)
			return upid->nr;
	}
	return 0;
}

pid_t pid_vnr(struct pid *pid)
{
	return pid_nr_ns(pid, task_active_pid_ns(current));
}

pid_t __task_pid_nr_ns(struct task_struct *task, enum pid_type type, struct pid_namespace *ns)
{
	pid_t nr = 0;
	rcu_read_lock();
	if (!ns)
		ns = task_active_pid_ns(current);
	if (type == PIDTYPE_PID || task->signal)
		nr = pid_nr_ns(rcu_dereference(*task_pid_ptr(task, type)), ns);
	rcu_read_unlock();
	return nr;
}

pid_t task_pid_nr_ns(struct task_struct *t, struct pid_namespace *ns) { return __task_pid_nr_ns(t, PIDTYPE_PID, ns); }
pid_t task_pid_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PID, nullptr); }
pid_t task_tgid_nr_ns(struct task_struct *t, struct pid_namespace *ns) { return __task_pid_nr_ns(t, PIDTYPE_TGID, ns); }
pid_t task_tgid_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_TGID, nullptr); }
pid_t task_pgrp_nr_ns(struct task_struct *t, struct pid_namespace *ns) { return __task_pid_nr_ns(t, PIDTYPE_PGID, ns); }
pid_t task_pgrp_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, nullptr); }
pid_t task_session_nr_ns(struct task_struct *t, struct pid_namespace *ns) { return __task_pid_nr_ns(t, PIDTYPE_SID, ns); }
pid_t task_session_vnr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_SID, nullptr); }
pid_t task_pgrp_nr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_PGID, &init_pid_ns); }
pid_t task_session_nr(struct task_struct *t) { return __task_pid_nr_ns(t, PIDTYPE_SID, &init_pid_ns); }
pid_t task_tgid_nr(struct task_struct *t) { return t->tgid; }

pid_t task_ppid_nr_ns(struct task_struct *tsk, struct pid_namespace *ns)
{
	pid_t pid = 0;
	rcu_read_lock();
	if (tsk->pid) /* an idle task has no parent to report */
		pid = task_tgid_nr_ns(rcu_dereference(tsk->real_parent), ns);
	rcu_read_unlock();
	return pid;
}
pid_t task_ppid_nr(struct task_struct *tsk) { return task_ppid_nr_ns(tsk, &init_pid_ns); }

struct pid *task_pid(struct task_struct *task) { return task->thread_pid; }
struct pid *task_pid_type(struct task_struct *task, enum pid_type type) { return *task_pid_ptr(task, type); }
struct pid *task_tgid(struct task_struct *task) { return task->signal->pids[PIDTYPE_TGID]; }
struct pid *task_pgrp(struct task_struct *task) { return task->signal->pids[PIDTYPE_PGID]; }
struct pid *task_session(struct task_struct *task) { return task->signal->pids[PIDTYPE_SID]; }

/* The first pid at or above nr in ns that is in use (for walkers of the number space). */
struct pid *find_ge_pid(int nr, struct pid_namespace *ns)
{
	int id = nr;
	return (struct pid *)idr_get_next(&ns->idr, &id);
}

/* --- task links (tasklist_lock held for writing) ---------------------------------------------- */

void attach_pid(struct task_struct *task, enum pid_type type)
{
	struct pid *pid = *task_pid_ptr(task, type);
	hlist_add_head_rcu_local(&task->pid_links[type], &pid->tasks[type]);
}

static void __change_pid(struct task_struct *task, enum pid_type type, struct pid *n)
{
	struct pid **pid_ptr = task_pid_ptr(task, type);
	struct pid *pid = *pid_ptr;
	hlist_del_rcu_local(&task->pid_links[type]);
	__atomic_store_n(pid_ptr, n, __ATOMIC_RELEASE);
	for (int tmp = PIDTYPE_MAX; --tmp >= 0;)
		if (pid_task(pid, (enum pid_type)tmp))
			return;
	free_pid(pid);
}

void detach_pid(struct task_struct *task, enum pid_type type)
{
	__change_pid(task, type, nullptr);
}

void change_pid(struct task_struct *task, enum pid_type type, struct pid *pid)
{
	__change_pid(task, type, pid);
	attach_pid(task, type);
}

void exchange_tids(struct task_struct *left, struct task_struct *right)
{
	struct pid *pid1 = left->thread_pid, *pid2 = right->thread_pid;
	/* Each pid has exactly one task in its PID list: swap them. */
	hlist_del_rcu_local(&left->pid_links[PIDTYPE_PID]);
	hlist_del_rcu_local(&right->pid_links[PIDTYPE_PID]);
	hlist_add_head_rcu_local(&left->pid_links[PIDTYPE_PID], &pid2->tasks[PIDTYPE_PID]);
	hlist_add_head_rcu_local(&right->pid_links[PIDTYPE_PID], &pid1->tasks[PIDTYPE_PID]);
	left->thread_pid = pid2;
	right->thread_pid = pid1;
	WRITE_ONCE(left->pid, pid_nr(pid2));
	WRITE_ONCE(right->pid, pid_nr(pid1));
}

void transfer_pid(struct task_struct *old, struct task_struct *n, enum pid_type type)
{
	if (type == PIDTYPE_PID)
		n->thread_pid = old->thread_pid;
	hlist_replace_rcu_local(&old->pid_links[type], &n->pid_links[type]);
}

/* --- start-up -------------------------------------------------------------------------------- */

void __init pid_idr_init(void)
{
	unsigned int cpus = num_possible_cpus();
	long max = 1024L * cpus;
	if (max < pid_max)
		max = pid_max;
	if (max > pid_max_max)
		max = pid_max_max;
	pid_max = (int)max;
	long min = 8L * cpus;
	pid_max_min = (int)(min > RESERVED_PIDS + 1 ? min : RESERVED_PIDS + 1);
	pr_info("pid_max: default: %u minimum: %u\n", pid_max, pid_max_min);
	idr_init(&init_pid_ns.idr);
	/* The boot task's group, process group and session are the static pid of number 0. */
	for (int type = PIDTYPE_TGID; type < PIDTYPE_MAX; type++)
		init_signals.pids[type] = &init_struct_pid;
	init_pid_ns.pid_cachep = kmem_cache_create("pid", sizeof(struct pid), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC,
						   nullptr);
}

/* --- pidfds ----------------------------------------------------------------------------------- */

static int pidfd_release(struct inode *inode, struct file *file)
{
	struct pid *pid = (struct pid *)file->private_data;
	file->private_data = nullptr;
	put_pid(pid);
	return 0;
}

/* Readable (EPOLLIN | EPOLLRDNORM) once the whole process has ended. */
static __poll_t pidfd_poll(struct file *file, struct poll_table_struct *pts)
{
	struct pid *pid = (struct pid *)file->private_data;
	__poll_t poll_flags = 0;
	(void)pts; /* poll tables arrive with the event code; the state below is exact */
	rcu_read_lock();
	struct task_struct *task = pid_task(pid, PIDTYPE_PID);
	if (!task || (READ_ONCE(task->exit_state) && thread_group_empty(task)))
		poll_flags = 0x41;
	rcu_read_unlock();
	return poll_flags;
}

const struct file_operations pidfd_fops = {
	.owner = nullptr,
	.poll = pidfd_poll,
	.release = pidfd_release,
};

struct pid *pidfd_pid(const struct file *file)
{
	if (file->f_op == &pidfd_fops)
		return (struct pid *)file->private_data;
	return (struct pid *)ERR_PTR(-EBADF);
}

int pidfd_create(struct pid *pid, unsigned int flags)
{
	int fd = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return fd;
	struct file *file = anon_inode_getfile("[pidfd]", &pidfd_fops, get_pid(pid), (int)(O_RDWR | O_CLOEXEC | flags));
	if (IS_ERR(file)) {
		put_pid(pid);
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(file);
	}
	fd_install((unsigned int)fd, file);
	return fd;
}

static long do_pidfd_open(pid_t upid, unsigned int flags)
{
	if (flags)
		return -EINVAL;
	if (upid <= 0)
		return -EINVAL;
	struct pid *p = find_get_pid(upid);
	if (!p)
		return -ESRCH;
	long fd;
	rcu_read_lock();
	bool is_process = pid_task(p, PIDTYPE_TGID) != nullptr;
	rcu_read_unlock();
	fd = is_process ? pidfd_create(p, 0) : -EINVAL;
	put_pid(p);
	return fd;
}
SYSCALL_ENTRY64(__x64_sys_pidfd_open, do_pidfd_open)
SYSCALL_ENTRY32(__ia32_sys_pidfd_open, do_pidfd_open)
