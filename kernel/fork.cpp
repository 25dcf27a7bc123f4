/*
 * Task creation: task records and their 16 KiB virtually mapped kernel stacks, the reference
 * counts that release them, and copy_process as far as kernel threads and idle tasks need it
 * (no user address spaces, descriptor tables or signal state exist yet).
 */
#include <quarn/delayacct.h>
#include <quarn/sched/numa_balancing.h>
#include <quarn/mempolicy.h>
#include <quarn/kernel.h>
#include <quarn/tty.h>
#include <quarn/init.h>
#include <quarn/bootsteps.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/sched.h>
#include <quarn/slab.h>
#include <quarn/vmalloc.h>
#include <quarn/mm.h>
#include <quarn/gfp.h>
#include <quarn/rwlock.h>
#include <quarn/rcupdate.h>
#include <quarn/rculist.h>
#include <quarn/completion.h>
#include <quarn/timekeeping.h>
#include <quarn/numa.h>
#include <asm/pgtable.h>
#include <asm/fpu/internal.h>
#include <quarn/sched/task.h>
#include <quarn/kthread.h>
#include <quarn/random.h>
#include <quarn/pid.h>
#include <quarn/cred.h>
#include <quarn/nsproxy.h>
#include <quarn/futex.h>
#include <quarn/resource.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/user.h>
#include <quarn/pid_namespace.h>
#include <asm/uaccess.h>
#include <uapi/quarn/fcntl.h>
#include <quarn/ptrace.h>
#include <quarn/seccomp.h>
#include <quarn/syscalls.h>
#include <uapi/quarn/sched.h>

unsigned long total_forks;     /* under tasklist_lock */
int nr_threads;                /* tasks with a pid; under tasklist_lock */
int max_threads;
int unprivileged_userns_clone = 1;
DEFINE_PER_CPU(unsigned long, process_counts);
DEFINE_RWLOCK(tasklist_lock);

static struct kmem_cache *task_struct_cachep;

/* --- kernel stacks --------------------------------------------------------------------------- */

/* Freed stacks kept per CPU for the next fork: taken and filled with single atomic exchanges. */
#define NR_CACHED_STACKS 2
static DEFINE_PER_CPU(struct vm_struct *, cached_stacks[NR_CACHED_STACKS]);

static struct vm_struct *xchg_slot(struct vm_struct **slot, struct vm_struct *v)
{
	return __atomic_exchange_n(slot, v, __ATOMIC_SEQ_CST);
}

static bool fill_slot(struct vm_struct **slot, struct vm_struct *v)
{
	struct vm_struct *expected = nullptr;
	return __atomic_compare_exchange_n(slot, &expected, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

static void *alloc_thread_stack_node(struct task_struct *tsk, int node)
{
	for (int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *s = xchg_slot(this_cpu_ptr(&cached_stacks[i]), nullptr);
		if (!s)
			continue;
		/* Cached stacks are cleared when taken, not when freed. */
		memset(s->addr, 0, THREAD_SIZE);
		tsk->stack_vm_area = s;
		return s->addr;
	}
	void *stack = __vmalloc_node_range(THREAD_SIZE, THREAD_SIZE, VMALLOC_START, VMALLOC_END,
					   GFP_KERNEL | __GFP_ZERO, PAGE_KERNEL, 0, node,
					   __builtin_return_address(0));
	if (stack)
		tsk->stack_vm_area = find_vm_area(stack);
	return stack;
}

static void free_thread_stack(struct task_struct *tsk)
{
	struct vm_struct *vm = tsk->stack_vm_area;
	if (vm) {
		for (int i = 0; i < NR_CACHED_STACKS; i++)
			if (fill_slot(this_cpu_ptr(&cached_stacks[i]), vm))
				return;
	}
	/* vfree takes only spin locks here, so it is safe from the switch path. */
	vfree(tsk->stack);
}

int free_vm_stack_cache(unsigned int cpu)
{
	for (int i = 0; i < NR_CACHED_STACKS; i++) {
		struct vm_struct *vm = xchg_slot(&per_cpu(cached_stacks[i], cpu), nullptr);
		if (vm)
			vfree(vm->addr);
	}
	return 0;
}

void set_task_stack_end_magic(struct task_struct *tsk)
{
	*end_of_stack(tsk) = STACK_END_MAGIC;
}

static void release_task_stack(struct task_struct *tsk)
{
	/* Never free the stack of a task that may still run on it. */
	if (WARN_ON(tsk->state != TASK_DEAD))
		return;
	free_thread_stack(tsk);
	tsk->stack = nullptr;
	tsk->stack_vm_area = nullptr;
}

void put_task_stack(struct task_struct *tsk)
{
	if (refcount_dec_and_test(&tsk->stack_refcount))
		release_task_stack(tsk);
}

void *try_get_task_stack(struct task_struct *tsk)
{
	return refcount_inc_not_zero(&tsk->stack_refcount) ? tsk->stack : nullptr;
}

/* --- task records ------------------------------------------------------------------------------ */

void free_task(struct task_struct *tsk)
{
	WARN_ON_ONCE(refcount_read(&tsk->stack_refcount) != 0);
	arch_release_task_struct(tsk);
	put_seccomp_filter(tsk);
	delayacct_tsk_free(tsk);
	task_numa_free(tsk, true);
	if (tsk->flags & PF_KTHREAD)
		free_kthread_struct(tsk);
	kmem_cache_free(task_struct_cachep, tsk);
}

void __put_task_struct(struct task_struct *tsk)
{
	WARN_ON(!tsk->exit_state);
	WARN_ON(refcount_read(&tsk->usage));
	WARN_ON(tsk == current);
	/* The task's credentials and its share of the signal record go with it. */
	exit_creds(tsk);
	put_signal_struct(tsk->signal);
	free_task(tsk);
}

static void delayed_put_task_struct(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	put_task_struct(tsk);
}

void put_task_struct_rcu_user(struct task_struct *task)
{
	if (refcount_dec_and_test(&task->rcu_users))
		call_rcu(&task->rcu, delayed_put_task_struct);
}

static void __delayed_free_task(struct rcu_head *rhp)
{
	struct task_struct *tsk = container_of(rhp, struct task_struct, rcu);
	free_task(tsk);
}

static u64 new_stack_canary(void)
{
	u64 canary;
	get_random_bytes(&canary, sizeof(canary));
	return canary & ~0xffULL;
}

static struct task_struct *dup_task_struct(struct task_struct *orig, int node)
{
	struct task_struct *tsk = (struct task_struct *)kmem_cache_alloc_node(task_struct_cachep, GFP_KERNEL, node);
	if (!tsk)
		return nullptr;
	void *stack = alloc_thread_stack_node(tsk, node);
	if (!stack) {
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}
	struct vm_struct *stack_vm_area = tsk->stack_vm_area;

	int err = arch_dup_task_struct(tsk, orig);
	/* The copy overwrote them. */
	tsk->stack = stack;
	tsk->stack_vm_area = stack_vm_area;
	refcount_set(&tsk->stack_refcount, 1);
	if (err) {
		tsk->state = TASK_DEAD; /* never ran: its stack may go */
		put_task_stack(tsk);
		kmem_cache_free(task_struct_cachep, tsk);
		return nullptr;
	}

	clear_tsk_thread_flag(tsk, 11 /* user-return notifier */);
	clear_tsk_need_resched(tsk);
	set_task_stack_end_magic(tsk);
	tsk->stack_canary = new_stack_canary();
	if (orig->cpus_ptr == &orig->cpus_mask)
		tsk->cpus_ptr = &tsk->cpus_mask;
	refcount_set(&tsk->rcu_users, 2);
	tsk->btrace_seq = 0;
	/* The parent's NUMA fault records are its own; the child starts without any. */
	tsk->numa_faults = nullptr;
	tsk->numa_group = nullptr;
	refcount_set(&tsk->usage, 1);
	tsk->wake_q.next = nullptr;
	return tsk;
}

/* --- the pieces a fork copies or shares ------------------------------------------------------ */

static int copy_files(unsigned long clone_flags, struct task_struct *tsk)
{
	struct files_struct *oldf = current->files;
	if (!oldf)
		return 0; /* a kernel thread without a table */
	if (clone_flags & CLONE_FILES) {
		atomic_inc(&oldf->count);
		return 0;
	}
	int error = 0;
	struct files_struct *newf = dup_fd(oldf, &error);
	if (!newf)
		return error ? error : -ENOMEM;
	tsk->files = newf;
	return 0;
}

static int copy_fs(unsigned long clone_flags, struct task_struct *tsk)
{
	struct fs_struct *fs = current->fs;
	if (!fs)
		return 0;
	if (clone_flags & CLONE_FS) {
		spin_guard g(&fs->lock);
		if (fs->in_exec)
			return -EAGAIN;
		fs->users++;
		return 0;
	}
	tsk->fs = copy_fs_struct(fs);
	return tsk->fs ? 0 : -ENOMEM;
}

static int copy_mm(unsigned long clone_flags, struct task_struct *tsk)
{
	tsk->min_flt = tsk->maj_flt = 0;
	tsk->nvcsw = tsk->nivcsw = 0;
	tsk->last_switch_count = 0;
	tsk->last_switch_time = 0;
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	/* The parent's cached areas are no use to the child (another space, or a stale count). */
	tsk->vmacache.seqnum = 0;
	vmacache_flush(tsk);
	struct mm_struct *oldmm = current->mm;
	if (!oldmm)
		return 0;
	struct mm_struct *mm;
	if (clone_flags & CLONE_VM) {
		mmget(oldmm);
		mm = oldmm;
	} else {
		mm = dup_mm(tsk, oldmm);
		if (!mm)
			return -ENOMEM;
	}
	tsk->mm = mm;
	tsk->active_mm = mm;
	return 0;
}

/* Group-wide signals sent while a fork runs are pending for the child too. */
static void add_multiprocess(struct multiprocess_signals *delayed)
{
	spin_lock_irq(&current->sighand->siglock);
	hlist_add_head(&delayed->node, &current->signal->multiprocess);
	recalc_sigpending();
	spin_unlock_irq(&current->sighand->siglock);
}

static void del_multiprocess(struct multiprocess_signals *delayed)
{
	spin_lock_irq(&current->sighand->siglock);
	hlist_del_init(&delayed->node);
	spin_unlock_irq(&current->sighand->siglock);
}

/* --- copy_process ----------------------------------------------------------------------------- */

static bool is_unkillable_init(struct task_struct *t)
{
	return t->signal && (t->signal->flags & SIGNAL_UNKILLABLE);
}

/* The PID namespace the caller's children get. */
static struct pid_namespace *children_pid_ns(struct task_struct *t)
{
	return t->nsproxy ? t->nsproxy->pid_ns_for_children : &init_pid_ns;
}

struct task_struct *copy_process(struct pid *pid, int trace, int node, struct kernel_clone_args *args)
{
	unsigned long clone_flags = args->flags;
	int retval;
	struct task_struct *p;
	struct multiprocess_signals delayed;
	struct file *pidfile = nullptr;
	int pidfd = -1;
	bool idle = pid == &init_struct_pid;

	if ((clone_flags & (CLONE_NEWNS | CLONE_FS)) == (CLONE_NEWNS | CLONE_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & (CLONE_NEWUSER | CLONE_FS)) == (CLONE_NEWUSER | CLONE_FS))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_NEWUSER) && !unprivileged_userns_clone && !capable(CAP_SYS_ADMIN))
		return (struct task_struct *)ERR_PTR(-EPERM);
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	/* An init may not create siblings: they could not be reaped in its namespace. */
	if ((clone_flags & CLONE_PARENT) && is_unkillable_init(current))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if (clone_flags & CLONE_THREAD) {
		if ((clone_flags & (CLONE_NEWUSER | CLONE_NEWPID)) ||
		    task_active_pid_ns(current) != children_pid_ns(current))
			return (struct task_struct *)ERR_PTR(-EINVAL);
	}
	if (clone_flags & CLONE_PIDFD) {
		if (clone_flags & (CLONE_DETACHED | CLONE_THREAD))
			return (struct task_struct *)ERR_PTR(-EINVAL);
	}

	sigemptyset(&delayed.signal);
	INIT_HLIST_NODE(&delayed.node);
	if (!(clone_flags & CLONE_THREAD))
		add_multiprocess(&delayed);
	retval = -ERESTARTNOINTR;
	if (signal_pending(current))
		goto fork_out;

	retval = -ENOMEM;
	p = dup_task_struct(current, node);
	if (!p)
		goto fork_out;

	delayacct_tsk_init(p);
	/* The filters are taken with a reference under siglock below; a failed fork drops none. */
	p->seccomp.mode = 0;
	p->seccomp.filter = nullptr;
	clear_tsk_thread_flag(p, TIF_SECCOMP);
	p->set_child_tid = (clone_flags & CLONE_CHILD_SETTID) ? args->child_tid : nullptr;
	p->clear_child_tid = (clone_flags & CLONE_CHILD_CLEARTID) ? args->child_tid : nullptr;
	raw_spin_lock_init(&p->pi_lock);
	p->pi_waiters = RB_ROOT_CACHED; /* the parent's lock donors are not the child's */
	p->pi_blocked_on = nullptr;
	p->pi_top_task = nullptr; /* a child of a boosted parent is not boosted by its donor */
	if (mpol_fork(p))
		goto bad_fork_free;

	retval = -EAGAIN;
	{
		struct user_struct *user = p->real_cred->user;
		if (atomic_read(&user->processes) >= (int)task_rlimit(p, RLIMIT_NPROC) &&
		    task_rlimit(p, RLIMIT_NPROC) < (unsigned long)INT_MAX) {
			if (user != INIT_USER && !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN))
				goto bad_fork_free;
		}
		current->flags &= ~PF_NPROC_EXCEEDED;
	}

	retval = copy_creds(p, clone_flags);
	if (retval < 0)
		goto bad_fork_free;

	retval = -EAGAIN;
	if (READ_ONCE(nr_threads) >= max_threads)
		goto bad_fork_cleanup_count;

	p->flags &= ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_IDLE);
	p->flags |= PF_FORKNOEXEC;
	INIT_LIST_HEAD(&p->children);
	INIT_LIST_HEAD(&p->sibling);
	/* Not a holdout of a grace period that started before it existed. */
	p->rcu_tasks_holdout = 0;
	p->rcu_tasks_nvcsw = 0;
	p->rcu_tasks_idx = 0;
	p->rcu_tasks_idle_cpu = -1;
	INIT_LIST_HEAD(&p->rcu_tasks_holdout_list);
	p->vfork_done = nullptr;
	spin_lock_init(&p->alloc_lock);
	p->utime = p->stime = p->gtime = 0;
	p->prev_cputime = {};
	p->default_timer_slack_ns = current->timer_slack_ns;
	p->psi_flags = 0;
	p->io_context = nullptr;
	p->audit_context = nullptr;
	p->pagefault_disabled = 0;
	p->kthread_data = nullptr;
	p->exit_state = 0;
	p->exit_code = 0;

	retval = sched_fork(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	INIT_LIST_HEAD(&p->sysvshm.shm_clist);
	retval = copy_semundo(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_count;
	retval = copy_files(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_semundo;
	retval = copy_fs(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_files;
	retval = copy_sighand(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_fs;
	retval = copy_signal(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_sighand;
	retval = copy_mm(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_signal;
	retval = copy_namespaces(clone_flags, p);
	if (retval)
		goto bad_fork_cleanup_mm;
	retval = copy_thread_tls(clone_flags, args->stack, args->stack_size, p, args->tls);
	if (retval)
		goto bad_fork_cleanup_namespaces;

	if (!idle) {
		pid = alloc_pid(p->nsproxy->pid_ns_for_children, nullptr, 0);
		if (IS_ERR(pid)) {
			retval = (int)PTR_ERR(pid);
			goto bad_fork_cleanup_thread;
		}
	}

	if (clone_flags & CLONE_PIDFD) {
		retval = get_unused_fd_flags(O_RDWR | O_CLOEXEC);
		if (retval < 0)
			goto bad_fork_free_pid;
		pidfd = retval;
		pidfile = anon_inode_getfile("[pidfd]", &pidfd_fops, pid, O_RDWR | O_CLOEXEC);
		if (IS_ERR(pidfile)) {
			put_unused_fd((unsigned int)pidfd);
			retval = (int)PTR_ERR(pidfile);
			goto bad_fork_free_pid;
		}
		get_pid(pid); /* held by pidfile now */
		retval = put_user(pidfd, args->pidfd);
		if (retval)
			goto bad_fork_put_pidfd;
	}

	futex_init_task(p);
	p->plug = nullptr;
	/* A thread sharing the address space must not share the caller's alternate signal stack. */
	if ((clone_flags & CLONE_VM) && !(clone_flags & CLONE_VFORK)) {
		p->sas_ss_sp = 0;
		p->sas_ss_size = 0;
		p->sas_ss_flags = SS_DISABLE;
	}
	user_disable_single_step(p);
	clear_tsk_thread_flag(p, TIF_SYSCALL_TRACE);
	clear_tsk_thread_flag(p, TIF_SYSCALL_EMU);

	p->pid = pid_nr(pid);
	if (clone_flags & CLONE_THREAD) {
		p->group_leader = current->group_leader;
		p->tgid = current->tgid;
	} else {
		p->group_leader = p;
		p->tgid = p->pid;
	}
	p->nr_dirtied = 0;
	p->nr_dirtied_pause = 32;
	p->dirty_paused_when = 0;
	p->pdeath_signal = 0;
	INIT_LIST_HEAD(&p->thread_group);
	p->task_works = nullptr;

	p->start_time = ktime_get_ns();
	p->real_start_time = ktime_get_boottime_ns();

	write_lock_irq(&tasklist_lock);
	if (clone_flags & (CLONE_PARENT | CLONE_THREAD)) {
		p->real_parent = current->real_parent;
		p->parent_exec_id = current->parent_exec_id;
		p->exit_signal = (clone_flags & CLONE_THREAD) ? -1 : current->group_leader->exit_signal;
	} else {
		p->real_parent = current;
		p->parent_exec_id = current->self_exec_id;
		p->exit_signal = args->exit_signal;
	}

	spin_lock(&current->sighand->siglock);
	/* The caller's seccomp mode and filters (and its no-new-privileges flag) are inherited. */
	copy_seccomp(p);
	/* Restartable sequences: a thread sharing the address space registers its own. */
	if (clone_flags & CLONE_VM) {
		p->rseq = nullptr;
		p->rseq_sig = 0;
		p->rseq_event_mask = 0;
	}
	retval = -ENOMEM;
	if (!(ns_of_pid(pid)->pid_allocated & PIDNS_ADDING))
		goto bad_fork_cancel;
	retval = -EINTR;
	if (fatal_signal_pending(current))
		goto bad_fork_cancel;

	/* Past the last failure. */
	if (pidfile)
		fd_install((unsigned int)pidfd, pidfile);

	for (int i = 0; i < PIDTYPE_MAX; i++)
		INIT_HLIST_NODE(&p->pid_links[i]);
	if (likely(p->pid) || idle == false) {
		ptrace_init_task(p, (clone_flags & CLONE_PTRACE) || trace);
		p->thread_pid = pid;
		if (p->exit_signal >= 0) { /* a group leader */
			if (is_child_reaper(pid)) {
				ns_of_pid(pid)->child_reaper = p;
				p->signal->flags |= SIGNAL_UNKILLABLE;
			}
			p->signal->pids[PIDTYPE_TGID] = pid;
			p->signal->pids[PIDTYPE_PGID] = task_pgrp(current);
			p->signal->pids[PIDTYPE_SID] = task_session(current);
			p->signal->shared_pending.signal = delayed.signal;
			p->signal->tty = tty_kref_get(current->signal->tty); /* the child holds its own reference */
			p->signal->has_child_subreaper = p->real_parent->signal->has_child_subreaper ||
							 p->real_parent->signal->is_child_subreaper;
			/* The group's thread list starts with its leader (unless the signal code linked it). */
			if (list_empty(&p->signal->thread_head))
				list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
			list_add_tail(&p->sibling, &p->real_parent->children);
			list_add_tail_rcu(&p->tasks, &init_task.tasks);
			attach_pid(p, PIDTYPE_TGID);
			attach_pid(p, PIDTYPE_PGID);
			attach_pid(p, PIDTYPE_SID);
			this_cpu_inc(process_counts);
		} else {
			current->signal->nr_threads++;
			atomic_inc(&current->signal->live);
			refcount_inc(&current->signal->sigcnt);
			task_join_group_stop(p);
			list_add_tail_rcu(&p->thread_group, &p->group_leader->thread_group);
			list_add_tail_rcu(&p->thread_node, &p->signal->thread_head);
		}
		attach_pid(p, PIDTYPE_PID);
		nr_threads++;
	} else {
		p->thread_pid = pid;
		p->parent = p->real_parent;
	}
	total_forks++;
	hlist_del_init(&delayed.node);
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);

	if (p->mm && (clone_flags & CLONE_VM) && !(clone_flags & (CLONE_THREAD | CLONE_VFORK)))
		set_bit(MMF_MULTIPROCESS, &p->mm->flags);
	return p;

bad_fork_cancel:
	spin_unlock(&current->sighand->siglock);
	write_unlock_irq(&tasklist_lock);
bad_fork_put_pidfd:
	if (clone_flags & CLONE_PIDFD) {
		fput(pidfile);
		put_unused_fd((unsigned int)pidfd);
	}
bad_fork_free_pid:
	if (pid != &init_struct_pid)
		free_pid(pid);
bad_fork_cleanup_thread:
	exit_thread(p);
bad_fork_cleanup_namespaces:
	exit_task_namespaces(p);
bad_fork_cleanup_mm:
	if (p->mm)
		mmput(p->mm);
bad_fork_cleanup_signal:
	if (!(clone_flags & CLONE_THREAD))
		free_signal_struct(p->signal);
bad_fork_cleanup_sighand:
	__cleanup_sighand(p->sighand);
bad_fork_cleanup_fs:
	exit_fs(p);
bad_fork_cleanup_files:
	exit_files(p);
bad_fork_cleanup_semundo:
	exit_sem(p);
bad_fork_cleanup_count:
	atomic_dec(&p->cred->user->processes);
	exit_creds(p);
bad_fork_free:
	/* The child never ran and nobody else knows it: its stack and record go at once. */
	mpol_put(p->mempolicy);
	p->state = TASK_DEAD;
	p->exit_state = EXIT_DEAD;
	put_task_stack(p);
	call_rcu(&p->rcu, __delayed_free_task);
fork_out:
	del_multiprocess(&delayed);
	return (struct task_struct *)ERR_PTR(retval);
}

/* Waits for a vfork child to release the address space; false when killed meanwhile. */
static bool wait_for_vfork_done(struct task_struct *child, struct completion *vfork)
{
	current->flags |= PF_FREEZER_SKIP;
	int killed = wait_for_completion_killable(vfork);
	current->flags &= ~PF_FREEZER_SKIP;
	if (killed) {
		task_lock(child);
		child->vfork_done = nullptr;
		task_unlock(child);
	}
	put_task_struct(child);
	return !killed;
}

pid_t _do_fork(struct kernel_clone_args *args)
{
	u64 clone_flags = args->flags;
	struct completion vfork;
	int trace = 0;

	if (!(clone_flags & CLONE_UNTRACED)) {
		if (clone_flags & CLONE_VFORK)
			trace = PTRACE_EVENT_VFORK;
		else if (args->exit_signal != SIGCHLD)
			trace = PTRACE_EVENT_CLONE;
		else
			trace = PTRACE_EVENT_FORK;
		if (!(current->ptrace & (1U << (PT_OPT_FLAG_SHIFT + trace))))
			trace = 0;
	}

	struct task_struct *p = copy_process(nullptr, trace, NUMA_NO_NODE, args);
	if (IS_ERR(p))
		return (pid_t)PTR_ERR(p);

	struct pid *pid = get_task_pid(p, PIDTYPE_PID);
	pid_t nr = pid_vnr(pid);
	if (clone_flags & CLONE_PARENT_SETTID)
		(void)put_user(nr, args->parent_tid);
	if (clone_flags & CLONE_VFORK) {
		p->vfork_done = &vfork;
		init_completion(&vfork);
		get_task_struct(p);
	}
	wake_up_new_task(p);
	/* The tracer hears of the new child once it may run. */
	if (unlikely(trace))
		ptrace_event_pid(trace, pid);
	if (clone_flags & CLONE_VFORK) {
		if (wait_for_vfork_done(p, &vfork))
			ptrace_event_pid(PTRACE_EVENT_VFORK_DONE, pid);
	}
	put_pid(pid);
	return nr;
}

bool legacy_clone_args_valid(const struct kernel_clone_args *kargs)
{
	/* The legacy call has one pointer for both. */
	return !((kargs->flags & CLONE_PIDFD) && (kargs->flags & CLONE_PARENT_SETTID));
}

int nr_processes(void)
{
	int total = 0;
	int cpu;
	for_each_possible_cpu(cpu)
		total += (int)per_cpu(process_counts, cpu);
	return total;
}

pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags)
{
	struct kernel_clone_args args = {};
	args.flags = (((u32)flags | CLONE_VM | CLONE_UNTRACED) & ~(u64)CSIGNAL);
	args.exit_signal = (int)((u32)flags & CSIGNAL);
	args.stack = (unsigned long)fn;
	args.stack_size = (unsigned long)arg;
	return _do_fork(&args);
}

struct task_struct *fork_idle(int cpu)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VM;
	struct task_struct *task = copy_process(&init_struct_pid, 0, NUMA_NO_NODE, &args);
	if (!IS_ERR(task))
		init_idle(task, cpu);
	return task;
}

/* --- start-up ------------------------------------------------------------------------------------- */

static void set_max_threads(void)
{
	u64 pages = totalram_pages();
	u64 threads;
	/* RAM bytes over eight 16 KiB stacks, without overflowing the multiplication. */
	if (fls64(pages) + PAGE_SHIFT > 64)
		threads = 0x3FFFFFFF;
	else
		threads = (pages << PAGE_SHIFT) / (8 * THREAD_SIZE);
	if (threads > 0x3FFFFFFF)
		threads = 0x3FFFFFFF;
	if (threads < 20)
		threads = 20;
	max_threads = (int)threads;
}

void init_boot_rlimits(struct rlimit *rlim)
{
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++)
		rlim[i].rlim_cur = rlim[i].rlim_max = RLIM_INFINITY;
	rlim[RLIMIT_STACK].rlim_cur = _STK_LIM;
	rlim[RLIMIT_CORE].rlim_cur = 0;
	rlim[RLIMIT_NOFILE] = { INR_OPEN_CUR, INR_OPEN_MAX };
	rlim[RLIMIT_MEMLOCK] = { MLOCK_LIMIT, MLOCK_LIMIT };
	rlim[RLIMIT_MSGQUEUE] = { MQ_BYTES_MAX, MQ_BYTES_MAX };
	rlim[RLIMIT_NICE] = { 0, 0 };
	rlim[RLIMIT_RTPRIO] = { 0, 0 };
	unsigned long threads = (unsigned long)max_threads / 2;
	rlim[RLIMIT_NPROC] = { threads, threads };
	rlim[RLIMIT_SIGPENDING] = { threads, threads };
}

void __init fork_init(void)
{
	/* The FPU register image is the part register sets copy to and from user space. */
	unsigned int size = (unsigned int)task_struct_size();
	unsigned int fpu = (unsigned int)task_struct_fpu_state_offset();
	task_struct_cachep = kmem_cache_create_usercopy("task_struct", size, 64, SLAB_PANIC | SLAB_ACCOUNT,
							fpu, size - fpu, nullptr);
	set_max_threads();
	init_boot_rlimits(init_task.signal->rlim);
}

void __init proc_caches_init(void)
{
}

/* --- address-space release at exit and exec ------------------------------------------------ */

static void complete_vfork_done(struct task_struct *tsk)
{
	task_lock(tsk);
	struct completion *vfork = tsk->vfork_done;
	if (likely(vfork)) {
		tsk->vfork_done = nullptr;
		complete(vfork);
	}
	task_unlock(tsk);
}

static void mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	/*
	 * The thread-id word is cleared and its waiters woken only while other users of the space
	 * can see it; a user address the task may not write is left alone.
	 */
	if (tsk->clear_child_tid) {
		if (mm && atomic_read(&mm->mm_users) > 1) {
			(void)put_user(0, tsk->clear_child_tid);
			do_futex(user_ptr<u32>(tsk->clear_child_tid.addr()), FUTEX_WAKE, 1, nullptr, nullptr, 0, 0);
		}
		tsk->clear_child_tid = nullptr;
	}
	if (tsk->vfork_done)
		complete_vfork_done(tsk);
}

void exit_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exit_release(tsk);
	mm_release(tsk, mm);
}

void exec_mm_release(struct task_struct *tsk, struct mm_struct *mm)
{
	futex_exec_release(tsk);
	mm_release(tsk, mm);
}

/* --- system calls ----------------------------------------------------------------------------- */

static long do_sys_fork(void)
{
	struct kernel_clone_args args = {};
	args.exit_signal = SIGCHLD;
	return _do_fork(&args);
}

static long do_sys_vfork(void)
{
	struct kernel_clone_args args = {};
	args.flags = CLONE_VFORK | CLONE_VM;
	args.exit_signal = SIGCHLD;
	return _do_fork(&args);
}

static long do_sys_clone(unsigned long clone_flags, unsigned long newsp, user_ptr<int> parent_tidptr,
			 user_ptr<int> child_tidptr, unsigned long tls)
{
	struct kernel_clone_args args = {};
	args.flags = (u32)clone_flags & ~CSIGNAL;
	args.pidfd = parent_tidptr;
	args.child_tid = child_tidptr;
	args.parent_tid = parent_tidptr;
	args.exit_signal = (int)((u32)clone_flags & CSIGNAL);
	args.stack = newsp;
	args.tls = tls;
	if (!legacy_clone_args_valid(&args))
		return -EINVAL;
	return _do_fork(&args);
}

/* The 32-bit table's clone: the thread pointer comes before the child's TID address. */
static long ia32_sys_clone(unsigned long clone_flags, unsigned long newsp, user_ptr<int> parent_tidptr,
			   unsigned long tls, user_ptr<int> child_tidptr)
{
	return do_sys_clone(clone_flags, newsp, parent_tidptr, child_tidptr, tls);
}

#define CLONE_ARGS_SIZE_MAX 4096 /* a page: larger blocks are refused */

/* Reads clone3's argument block: every byte past the known 64 must be zero. */
static int copy_clone_args_from_user(struct kernel_clone_args *kargs, user_ptr<const struct clone_args> uargs,
				     size_t usize)
{
	struct clone_args args;
	if (usize > CLONE_ARGS_SIZE_MAX)
		return -E2BIG;
	if (usize < CLONE_ARGS_SIZE_VER0)
		return -EINVAL;
	if (usize > sizeof(args)) {
		user_ptr<const u8> tail(uargs.addr() + sizeof(args));
		for (size_t i = 0; i < usize - sizeof(args); i++) {
			u8 b;
			if (get_user(b, tail + (long)i))
				return -EFAULT;
			if (b)
				return -E2BIG;
		}
	}
	if (copy_from_user(&args, uargs, sizeof(args)))
		return -EFAULT;
	/* The signal must fit the low byte and be a real signal number. */
	if (unlikely((args.exit_signal & ~((u64)CSIGNAL)) || args.exit_signal > _NSIG))
		return -EINVAL;
	kargs->flags = args.flags;
	kargs->pidfd = user_ptr<int>(args.pidfd);
	kargs->child_tid = user_ptr<int>(args.child_tid);
	kargs->parent_tid = user_ptr<int>(args.parent_tid);
	kargs->exit_signal = (int)args.exit_signal;
	kargs->stack = args.stack;
	kargs->stack_size = args.stack_size;
	kargs->tls = args.tls;
	return 0;
}

static bool clone3_stack_valid(struct kernel_clone_args *kargs)
{
	if (kargs->stack == 0) {
		if (kargs->stack_size > 0)
			return false;
	} else {
		if (kargs->stack_size == 0)
			return false;
		if (kargs->stack + kargs->stack_size < kargs->stack ||
		    kargs->stack + kargs->stack_size > TASK_SIZE_MAX)
			return false;
		kargs->stack += kargs->stack_size; /* the stack grows down from the area's top */
	}
	return true;
}

static bool clone3_args_valid(struct kernel_clone_args *kargs)
{
	if (kargs->flags & ~0xFFFFFFFFULL)
		return false;
	if (kargs->flags & (CLONE_DETACHED | CSIGNAL))
		return false;
	if ((kargs->flags & (CLONE_THREAD | CLONE_PARENT)) && kargs->exit_signal)
		return false;
	return clone3_stack_valid(kargs);
}

static long do_sys_clone3(user_ptr<const struct clone_args> uargs, size_t size)
{
	struct kernel_clone_args kargs = {};
	int err = copy_clone_args_from_user(&kargs, uargs, size);
	if (err)
		return err;
	if (!clone3_args_valid(&kargs))
		return -EINVAL;
	return _do_fork(&kargs);
}

static long do_set_tid_address(user_ptr<int> tidptr)
{
	current->clear_child_tid = tidptr;
	return task_pid_vnr(current);
}

SYSCALL_ENTRY64(__x64_sys_fork, do_sys_fork)
SYSCALL_ENTRY32(__ia32_sys_fork, do_sys_fork)
SYSCALL_ENTRY64(__x64_sys_vfork, do_sys_vfork)
SYSCALL_ENTRY32(__ia32_sys_vfork, do_sys_vfork)
SYSCALL_ENTRY64(__x64_sys_clone, do_sys_clone)
SYSCALL_ENTRY32(__ia32_sys_clone, do_sys_clone)
SYSCALL_ENTRY32(__ia32_compat_sys_x86_clone, ia32_sys_clone)
SYSCALL_ENTRY64(__x64_sys_clone3, do_sys_clone3)
SYSCALL_ENTRY32(__ia32_sys_clone3, do_sys_clone3)
SYSCALL_ENTRY64(__x64_sys_set_tid_address, do_set_tid_address)
SYSCALL_ENTRY32(__ia32_sys_set_tid_address, do_set_tid_address)
