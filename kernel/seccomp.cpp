/*
 * Secure computing: strict mode and stacks of classic filters run on every system call of a
 * filtered task, attached with prctl(PR_SET_SECCOMP) or seccomp(2), inherited across fork and
 * synchronised across threads (TSYNC).
 *
 * A task's mode and filter pointer change only under its signal-hand lock (seccomp_lock);
 * TSYNC publishes a new filter to other threads with release ordering and sets TIF_SECCOMP only
 * after the mode, and the entry path reads the pointer once per call after a read barrier.
 * Filters are shared, reference-counted nodes: only added, never removed while in use.
 */
#define pr_fmt(fmt) "seccomp: " fmt
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/printk.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/bug.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/cred.h>
#include <quarn/pid.h>
#include <quarn/capability.h>
#include <quarn/security.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/filter.h>
#include <quarn/bpf_insn.h>
#include <asm/syscall.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <uapi/quarn/prctl.h>
#include <asm/spec-ctrl.h>
#include "seccomp_internal.h"

#define SECCOMP_FILTER_FLAG_MASK                                                            \
	(SECCOMP_FILTER_FLAG_TSYNC | SECCOMP_FILTER_FLAG_LOG | SECCOMP_FILTER_FLAG_SPEC_ALLOW | \
	 SECCOMP_FILTER_FLAG_NEW_LISTENER)

#ifndef SIGKILL
#define SIGKILL 9
#endif
#ifndef SIGSYS
#define SIGSYS 31
#endif
#ifndef PT_SUSPEND_SECCOMP
#define PT_SUSPEND_SECCOMP 0x1000000 /* a tracer suspended the tracee's filters */
#endif

/* Threads of the task's group, the task included. */
static int nr_threads_of(struct task_struct *task)
{
	int n = 1;
	for (struct list_head *l = task->thread_group.next; l != &task->thread_group; l = l->next)
		n++;
	return n;
}

/* ---- Logging ---- */

#define SECCOMP_LOG_KILL_PROCESS (1U << 0)
#define SECCOMP_LOG_KILL_THREAD  (1U << 1)
#define SECCOMP_LOG_TRAP         (1U << 2)
#define SECCOMP_LOG_ERRNO        (1U << 3)
#define SECCOMP_LOG_TRACE        (1U << 4)
#define SECCOMP_LOG_LOG          (1U << 5)
#define SECCOMP_LOG_ALLOW        (1U << 6)
#define SECCOMP_LOG_USER_NOTIF   (1U << 7)

static u32 seccomp_actions_logged = SECCOMP_LOG_KILL_PROCESS | SECCOMP_LOG_KILL_THREAD |
				    SECCOMP_LOG_TRAP | SECCOMP_LOG_ERRNO | SECCOMP_LOG_USER_NOTIF |
				    SECCOMP_LOG_TRACE | SECCOMP_LOG_LOG;

static void seccomp_log(unsigned long syscall, long signr, u32 action, bool requested)
{
	bool log = false;

	switch (action) {
	case SECCOMP_RET_ALLOW:
		break;
	case SECCOMP_RET_TRAP:
		log = requested && seccomp_actions_logged & SECCOMP_LOG_TRAP;
		break;
	case SECCOMP_RET_ERRNO:
		log = requested && seccomp_actions_logged & SECCOMP_LOG_ERRNO;
		break;
	case SECCOMP_RET_TRACE:
		log = requested && seccomp_actions_logged & SECCOMP_LOG_TRACE;
		break;
	case SECCOMP_RET_USER_NOTIF:
		log = requested && seccomp_actions_logged & SECCOMP_LOG_USER_NOTIF;
		break;
	case SECCOMP_RET_LOG:
		log = seccomp_actions_logged & SECCOMP_LOG_LOG;
		break;
	case SECCOMP_RET_KILL_THREAD:
		log = seccomp_actions_logged & SECCOMP_LOG_KILL_THREAD;
		break;
	case SECCOMP_RET_KILL_PROCESS:
	default:
		log = seccomp_actions_logged & SECCOMP_LOG_KILL_PROCESS;
	}
	/* The record goes to the audit trail, which this kernel does not keep. */
	(void)log;
	(void)syscall;
	(void)signr;
}

/* ---- Filters ---- */

int seccomp_check_filter(struct sock_filter *filter, unsigned int flen)
{
	for (unsigned int pc = 0; pc < flen; pc++) {
		struct sock_filter *ftest = &filter[pc];
		u16 code = ftest->code;
		u32 k = ftest->k;

		switch (code) {
		case BPF_LD | BPF_W | BPF_ABS:
			ftest->code = BPF_LDX_CTX_W;
			/* 32-bit aligned and not out of bounds. */
			if (k >= sizeof(struct seccomp_data) || k & 3)
				return -EINVAL;
			continue;
		case BPF_LD | BPF_W | BPF_LEN:
			ftest->code = BPF_LD | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		case BPF_LDX | BPF_W | BPF_LEN:
			ftest->code = BPF_LDX | BPF_IMM;
			ftest->k = sizeof(struct seccomp_data);
			continue;
		/* Explicitly include allowed calls. */
		case BPF_RET | BPF_K:
		case BPF_RET | BPF_A:
		case BPF_ALU | BPF_ADD | BPF_K:
		case BPF_ALU | BPF_ADD | BPF_X:
		case BPF_ALU | BPF_SUB | BPF_K:
		case BPF_ALU | BPF_SUB | BPF_X:
		case BPF_ALU | BPF_MUL | BPF_K:
		case BPF_ALU | BPF_MUL | BPF_X:
		case BPF_ALU | BPF_DIV | BPF_K:
		case BPF_ALU | BPF_DIV | BPF_X:
		case BPF_ALU | BPF_AND | BPF_K:
		case BPF_ALU | BPF_AND | BPF_X:
		case BPF_ALU | BPF_OR | BPF_K:
		case BPF_ALU | BPF_OR | BPF_X:
		case BPF_ALU | BPF_XOR | BPF_K:
		case BPF_ALU | BPF_XOR | BPF_X:
		case BPF_ALU | BPF_LSH | BPF_K:
		case BPF_ALU | BPF_LSH | BPF_X:
		case BPF_ALU | BPF_RSH | BPF_K:
		case BPF_ALU | BPF_RSH | BPF_X:
		case BPF_ALU | BPF_NEG:
		case BPF_LD | BPF_IMM:
		case BPF_LDX | BPF_IMM:
		case BPF_MISC | BPF_TAX:
		case BPF_MISC | BPF_TXA:
		case BPF_LD | BPF_MEM:
		case BPF_LDX | BPF_MEM:
		case BPF_ST:
		case BPF_STX:
		case BPF_JMP | BPF_JA:
		case BPF_JMP | BPF_JEQ | BPF_K:
		case BPF_JMP | BPF_JEQ | BPF_X:
		case BPF_JMP | BPF_JGE | BPF_K:
		case BPF_JMP | BPF_JGE | BPF_X:
		case BPF_JMP | BPF_JGT | BPF_K:
		case BPF_JMP | BPF_JGT | BPF_X:
		case BPF_JMP | BPF_JSET | BPF_K:
		case BPF_JMP | BPF_JSET | BPF_X:
			continue;
		default:
			return -EINVAL;
		}
	}
	return 0;
}

static struct seccomp_filter *seccomp_filter_alloc(void)
{
	auto *sfilter = (struct seccomp_filter *)kzalloc(sizeof(struct seccomp_filter),
							 GFP_KERNEL | __GFP_NOWARN);
	if (!sfilter)
		return nullptr;
	mutex_init(&sfilter->notify_lock);
	refcount_set(&sfilter->usage, 1);
	return sfilter;
}

/* Attaching needs no_new_privs or CAP_SYS_ADMIN: a filter must not fool a privileged program. */
static int seccomp_may_install(void)
{
	if (!test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags) &&
	    security_capable(current_cred(), current_user_ns(), CAP_SYS_ADMIN, CAP_OPT_NOAUDIT) != 0)
		return -EACCES;
	return 0;
}

static struct seccomp_filter *seccomp_prepare_filter(const struct sock_fprog *fprog)
{
	if (fprog->len == 0 || fprog->len > BPF_MAXINSNS)
		return ERR_PTR<struct seccomp_filter>(-EINVAL);
	int ret = seccomp_may_install();
	if (ret)
		return ERR_PTR<struct seccomp_filter>(ret);

	struct seccomp_filter *sfilter = seccomp_filter_alloc();
	if (!sfilter)
		return ERR_PTR<struct seccomp_filter>(-ENOMEM);
	ret = bpf_prog_create_from_user(&sfilter->prog, fprog, seccomp_check_filter, true);
	if (ret < 0) {
		kfree(sfilter);
		return ERR_PTR<struct seccomp_filter>(ret);
	}
	return sfilter;
}

struct seccomp_filter *seccomp_prepare_filter_kern(const struct sock_filter *insns, unsigned int len)
{
	if (len == 0 || len > BPF_MAXINSNS)
		return ERR_PTR<struct seccomp_filter>(-EINVAL);
	struct seccomp_filter *sfilter = seccomp_filter_alloc();
	if (!sfilter)
		return ERR_PTR<struct seccomp_filter>(-ENOMEM);
	struct bpf_prog *fp = bpf_prog_alloc(bpf_prog_size(len), 0);
	if (!fp) {
		kfree(sfilter);
		return ERR_PTR<struct seccomp_filter>(-ENOMEM);
	}
	memcpy(fp->insns, insns, len * sizeof(struct sock_filter));
	fp->len = len;
	fp->orig_prog = nullptr;
	fp = bpf_prepare_filter(fp, seccomp_check_filter);
	if (IS_ERR(fp)) {
		kfree(sfilter);
		return ERR_PTR<struct seccomp_filter>(PTR_ERR(fp));
	}
	sfilter->prog = fp;
	return sfilter;
}

/* The 32-bit layout of the program descriptor. */
struct compat_sock_fprog {
	u16 len;
	u32 filter;
};
static_assert(sizeof(struct compat_sock_fprog) == 8, "32-bit sock_fprog layout");

static struct seccomp_filter *seccomp_prepare_user_filter(user_ptr<const char> user_filter)
{
	struct sock_fprog fprog;

	if (in_compat_syscall()) {
		struct compat_sock_fprog fprog32;
		if (copy_from_user(&fprog32, user_filter, sizeof(fprog32)))
			return ERR_PTR<struct seccomp_filter>(-EFAULT);
		fprog.len = fprog32.len;
		fprog.filter = user_ptr<struct sock_filter>((unsigned long)fprog32.filter);
	} else {
		if (copy_from_user(&fprog, user_filter, sizeof(fprog)))
			return ERR_PTR<struct seccomp_filter>(-EFAULT);
	}
	return seccomp_prepare_filter(&fprog);
}

static void seccomp_filter_free(struct seccomp_filter *filter)
{
	if (filter) {
		bpf_prog_destroy(filter->prog);
		kfree(filter);
	}
}

void __put_seccomp_filter(struct seccomp_filter *orig)
{
	/* Clean up single-reference branches iteratively. */
	while (orig && refcount_dec_and_test(&orig->usage)) {
		struct seccomp_filter *freeme = orig;
		orig = orig->prev;
		seccomp_filter_free(freeme);
	}
}

void get_seccomp_filter(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	if (orig)
		refcount_inc(&orig->usage);
}

void put_seccomp_filter(struct task_struct *tsk)
{
	__put_seccomp_filter(tsk->seccomp.filter);
}

/* Caller holds the parent's siglock; the child is not running yet. */
void copy_seccomp(struct task_struct *p)
{
	get_seccomp_filter(current);
	p->seccomp = current->seccomp;
	if (test_bit(PFA_NO_NEW_PRIVS, &current->atomic_flags))
		set_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags);
	if (p->seccomp.mode != SECCOMP_MODE_DISABLED)
		set_tsk_thread_flag(p, TIF_SECCOMP);
}

/* ---- Running filters ---- */

u32 seccomp_run_filters_chain(struct seccomp_filter *f, const struct seccomp_data *sd,
			      struct seccomp_filter **match)
{
	u32 ret = SECCOMP_RET_ALLOW;

	*match = nullptr;
	/* No filter on a filtered task is a broken state: fail closed. */
	if (WARN_ON(f == nullptr))
		return SECCOMP_RET_KILL_PROCESS;
	for (; f; f = f->prev) {
		u32 cur_ret = bpf_prog_run(f->prog, sd);
		/* The lowest action, compared signed, wins; ties keep the newer filter. */
		if ((s32)(cur_ret & SECCOMP_RET_ACTION_FULL) < (s32)(ret & SECCOMP_RET_ACTION_FULL)) {
			ret = cur_ret;
			*match = f;
		}
	}
	return ret;
}

static u32 seccomp_run_filters(const struct seccomp_data *sd, struct seccomp_filter **match)
{
	struct seccomp_filter *f = READ_ONCE(current->seccomp.filter);
	return seccomp_run_filters_chain(f, sd, match);
}

static void populate_seccomp_data(struct seccomp_data *sd)
{
	struct pt_regs *regs = task_pt_regs(current);
	bool compat = in_ia32_syscall();

	sd->nr = (int)regs->orig_ax;
	sd->arch = compat ? AUDIT_ARCH_I386 : AUDIT_ARCH_X86_64;
	sd->instruction_pointer = regs->ip;
	if (compat) {
		sd->args[0] = (u32)regs->bx;
		sd->args[1] = (u32)regs->cx;
		sd->args[2] = (u32)regs->dx;
		sd->args[3] = (u32)regs->si;
		sd->args[4] = (u32)regs->di;
		sd->args[5] = (u32)regs->bp;
	} else {
		sd->args[0] = regs->di;
		sd->args[1] = regs->si;
		sd->args[2] = regs->dx;
		sd->args[3] = regs->r10;
		sd->args[4] = regs->r8;
		sd->args[5] = regs->r9;
	}
}

static void syscall_set_result(long value)
{
	task_pt_regs(current)->ax = (unsigned long)value;
}

static void syscall_rollback_nr(void)
{
	struct pt_regs *regs = task_pt_regs(current);
	regs->ax = regs->orig_ax;
}

static int __seccomp_filter(int this_syscall, const struct seccomp_data *sd, bool recheck_after_trace)
{
	struct seccomp_filter *match = nullptr;
	struct seccomp_data sd_local;
	u32 filter_ret, action;
	int data;

	/* See a mode and filter installed by another thread (TSYNC). */
	smp_rmb();
	if (!sd) {
		populate_seccomp_data(&sd_local);
		sd = &sd_local;
	}

	filter_ret = seccomp_run_filters(sd, &match);
	data = filter_ret & SECCOMP_RET_DATA;
	action = filter_ret & SECCOMP_RET_ACTION_FULL;

	switch (action) {
	case SECCOMP_RET_ERRNO:
		if (data > MAX_ERRNO)
			data = MAX_ERRNO;
		syscall_set_result(-data);
		goto skip;

	case SECCOMP_RET_TRAP:
		/* A handler sees the registers as they were at entry. */
		syscall_rollback_nr();
		seccomp_send_sigsys(this_syscall, data);
		goto skip;

	case SECCOMP_RET_TRACE:
		if (recheck_after_trace)
			return 0;
		if (!seccomp_ptrace_event((unsigned long)data)) {
			syscall_set_result(-ENOSYS);
			goto skip;
		}
		if (seccomp_fatal_signal_pending())
			goto skip;
		/* The tracer may have changed the call; a negative number cancels it. */
		this_syscall = (int)task_pt_regs(current)->orig_ax;
		if (this_syscall < 0)
			goto skip;
		if (__seccomp_filter(this_syscall, nullptr, true))
			return -1;
		return 0;

	case SECCOMP_RET_USER_NOTIF: {
		bool cont = false;
		long ret = seccomp_do_user_notification(this_syscall, match, sd, &cont);
		if (cont)
			return 0;
		syscall_set_result(ret);
		goto skip;
	}

	case SECCOMP_RET_LOG:
		seccomp_log(this_syscall, 0, action, true);
		return 0;

	case SECCOMP_RET_ALLOW:
		return 0;

	case SECCOMP_RET_KILL_THREAD:
	case SECCOMP_RET_KILL_PROCESS:
	default:
		seccomp_log(this_syscall, SIGSYS, action, true);
		if (action != SECCOMP_RET_KILL_THREAD || nr_threads_of(current) == 1)
			syscall_rollback_nr();
		if (action == SECCOMP_RET_KILL_THREAD)
			do_exit(SIGSYS);
		else
			do_group_exit(SIGSYS);
	}

skip:
	seccomp_log(this_syscall, 0, action, match ? match->log : false);
	return -1;
}

/* The calls strict mode allows: read, write, exit and sigreturn, per entry kind. */
static const int mode1_syscalls[] = { 0, 1, 60, 15, -1 };
static const int mode1_syscalls_32[] = { 3, 4, 1, 119, -1 };

static void __secure_computing_strict(int this_syscall)
{
	const int *allowed = in_compat_syscall() ? mode1_syscalls_32 : mode1_syscalls;

	do {
		if (*allowed == this_syscall)
			return;
	} while (*++allowed != -1);
	seccomp_log(this_syscall, SIGKILL, SECCOMP_RET_KILL_THREAD, true);
	do_exit(SIGKILL);
}

int __secure_computing(const struct seccomp_data *sd)
{
	int mode = current->seccomp.mode;

	/* A tracer may suspend the filters of its tracee. */
	if (current->ptrace & PT_SUSPEND_SECCOMP)
		return 0;

	int this_syscall = sd ? sd->nr : (int)task_pt_regs(current)->orig_ax;
	switch (mode) {
	case SECCOMP_MODE_STRICT:
		__secure_computing_strict(this_syscall);
		return 0;
	case SECCOMP_MODE_FILTER:
		return __seccomp_filter(this_syscall, sd, false);
	default:
		BUG();
	}
}

/* ---- Attaching ---- */

static bool seccomp_may_assign_mode(unsigned long seccomp_mode)
{
	return current->seccomp.mode == 0 || current->seccomp.mode == (int)seccomp_mode;
}

/* Caller holds the task's siglock. */
static void seccomp_assign_mode(struct task_struct *task, unsigned long seccomp_mode,
				unsigned long flags)
{
	task->seccomp.mode = (int)seccomp_mode;
	/* The mode (and filter) must be seen before TIF_SECCOMP. */
	smp_mb();
	/* Filtered tasks get the speculation mitigations the policy gives them, unless allowed out. */
	if (!(flags & SECCOMP_FILTER_FLAG_SPEC_ALLOW))
		arch_seccomp_spec_mitigate(task);
	set_tsk_thread_flag(task, TIF_SECCOMP);
}

/* Whether the filter is an ancestor of (or equal to) child. */
static bool is_ancestor(struct seccomp_filter *parent, struct seccomp_filter *child)
{
	if (parent == nullptr)
		return true;
	for (; child; child = child->prev)
		if (child == parent)
			return true;
	return false;
}

/* The next thread of a thread group (the group's list holds every thread but is headless). */
static struct task_struct *next_thread_of(struct task_struct *t)
{
	return list_entry(t->thread_group.next, struct task_struct, thread_group);
}

/* 0, or the ID of the first other thread whose filters are not on the caller's chain. */
static pid_t seccomp_can_sync_threads(void)
{
	struct task_struct *caller = current;

	for (struct task_struct *thread = next_thread_of(caller); thread != caller;
	     thread = next_thread_of(thread)) {
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED ||
		    (thread->seccomp.mode == SECCOMP_MODE_FILTER &&
		     is_ancestor(thread->seccomp.filter, caller->seccomp.filter)))
			continue;
		pid_t failed = task_pid_vnr(thread);
		if (WARN_ON(failed == 0))
			failed = -ESRCH;
		return failed;
	}
	return 0;
}

static void seccomp_sync_threads(unsigned long flags)
{
	struct task_struct *caller = current;

	for (struct task_struct *thread = next_thread_of(caller); thread != caller;
	     thread = next_thread_of(thread)) {
		/* Take a reference for the thread, drop its reference on its old chain. */
		get_seccomp_filter(caller);
		put_seccomp_filter(thread);
		smp_store_release(&thread->seccomp.filter, caller->seccomp.filter);
		/* No thread may stay able to gain privilege past the filter. */
		if (test_bit(PFA_NO_NEW_PRIVS, &caller->atomic_flags))
			set_bit(PFA_NO_NEW_PRIVS, &thread->atomic_flags);
		if (thread->seccomp.mode == SECCOMP_MODE_DISABLED)
			seccomp_assign_mode(thread, SECCOMP_MODE_FILTER, flags);
	}
}

/* Caller holds the siglock. Returns 0, a negative error, or (TSYNC) a thread's ID. */
static long seccomp_attach_filter(unsigned int flags, struct seccomp_filter *filter)
{
	unsigned long total_insns = filter->prog->len;

	for (struct seccomp_filter *walker = current->seccomp.filter; walker; walker = walker->prev)
		total_insns += walker->prog->len + 4; /* 4 instructions of penalty per filter */
	if (total_insns > BPF_MAXINSNS_PER_PATH)
		return -ENOMEM;

	if (flags & SECCOMP_FILTER_FLAG_TSYNC) {
		pid_t ret = seccomp_can_sync_threads();
		if (ret)
			return ret;
	}
	if (flags & SECCOMP_FILTER_FLAG_LOG)
		filter->log = true;

	filter->prev = current->seccomp.filter;
	current->seccomp.filter = filter;

	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_sync_threads(flags);
	return 0;
}

static bool has_duplicate_listener(struct seccomp_filter *new_child)
{
	if (!seccomp_has_listener(new_child))
		return false;
	for (struct seccomp_filter *cur = current->seccomp.filter; cur; cur = cur->prev)
		if (seccomp_has_listener(cur))
			return true;
	return false;
}

static long seccomp_set_mode_strict(void)
{
	const unsigned long seccomp_mode = SECCOMP_MODE_STRICT;
	long ret = -EINVAL;
	unsigned long irqflags;

	spin_lock_irqsave(seccomp_lock(current), irqflags);
	if (seccomp_may_assign_mode(seccomp_mode)) {
		/* The time-stamp counter is forbidden by the CPU-bug code when it exists. */
		seccomp_assign_mode(current, seccomp_mode, 0);
		ret = 0;
	}
	spin_unlock_irqrestore(seccomp_lock(current), irqflags);
	return ret;
}

static long seccomp_set_mode_filter(unsigned int flags, user_ptr<const char> filter)
{
	const unsigned long seccomp_mode = SECCOMP_MODE_FILTER;
	struct seccomp_filter *prepared;
	struct file *listener_f = nullptr;
	int listener = -1;
	long ret = -EINVAL;
	unsigned long irqflags;

	if (flags & ~SECCOMP_FILTER_FLAG_MASK)
		return -EINVAL;
	/* A thread ID and a descriptor cannot share the result. */
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER))
		return -EINVAL;

	prepared = seccomp_prepare_user_filter(filter);
	if (IS_ERR(prepared))
		return PTR_ERR(prepared);

	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		listener = get_unused_fd_flags(O_CLOEXEC);
		if (listener < 0) {
			ret = listener;
			goto out_free;
		}
		ret = seccomp_new_listener(prepared, &listener_f);
		if (ret < 0) {
			put_unused_fd(listener);
			goto out_free;
		}
	}

	/* TSYNC keeps every thread out of exec while the filters are synchronised. */
	if ((flags & SECCOMP_FILTER_FLAG_TSYNC) && seccomp_exec_lock())
		goto out_put_fd;
	spin_lock_irqsave(seccomp_lock(current), irqflags);
	if (!seccomp_may_assign_mode(seccomp_mode)) {
		ret = -EINVAL;
		goto out;
	}
	if (has_duplicate_listener(prepared)) {
		ret = -EBUSY;
		goto out;
	}
	ret = seccomp_attach_filter(flags, prepared);
	if (ret)
		goto out;
	/* The task now owns the filter. */
	prepared = nullptr;
	seccomp_assign_mode(current, seccomp_mode, flags);
out:
	spin_unlock_irqrestore(seccomp_lock(current), irqflags);
	if (flags & SECCOMP_FILTER_FLAG_TSYNC)
		seccomp_exec_unlock();
out_put_fd:
	if (flags & SECCOMP_FILTER_FLAG_NEW_LISTENER) {
		if (ret) {
			listener_f->private_data = nullptr;
			fput(listener_f);
			put_unused_fd(listener);
			seccomp_notify_detach(prepared);
		} else {
			fd_install(listener, listener_f);
			ret = listener;
		}
	}
out_free:
	__put_seccomp_filter(prepared);
	return ret;
}

static const char *const seccomp_action_names[] = {
	"kill_process", "kill_thread", "trap", "errno", "user_notif", "trace", "log", "allow",
};
static const u32 seccomp_action_values[] = {
	SECCOMP_RET_KILL_PROCESS, SECCOMP_RET_KILL_THREAD, SECCOMP_RET_TRAP, SECCOMP_RET_ERRNO,
	SECCOMP_RET_USER_NOTIF, SECCOMP_RET_TRACE, SECCOMP_RET_LOG, SECCOMP_RET_ALLOW,
};
static const u32 seccomp_action_bits[] = {
	SECCOMP_LOG_KILL_PROCESS, SECCOMP_LOG_KILL_THREAD, SECCOMP_LOG_TRAP, SECCOMP_LOG_ERRNO,
	SECCOMP_LOG_USER_NOTIF, SECCOMP_LOG_TRACE, SECCOMP_LOG_LOG, SECCOMP_LOG_ALLOW,
};

static long seccomp_get_action_avail(user_ptr<const char> uaction)
{
	u32 action;

	if (copy_from_user(&action, uaction, sizeof(action)))
		return -EFAULT;
	for (u32 v : seccomp_action_values)
		if (v == action)
			return 0;
	return -EOPNOTSUPP;
}

static long seccomp_get_notif_sizes(user_ptr<char> usizes)
{
	struct seccomp_notif_sizes sizes = {
		.seccomp_notif = sizeof(struct seccomp_notif),
		.seccomp_notif_resp = sizeof(struct seccomp_notif_resp),
		.seccomp_data = sizeof(struct seccomp_data),
	};
	if (copy_to_user(usizes, &sizes, sizeof(sizes)))
		return -EFAULT;
	return 0;
}

static long do_seccomp(unsigned int op, unsigned int flags, user_ptr<char> uargs)
{
	switch (op) {
	case SECCOMP_SET_MODE_STRICT:
		if (flags != 0 || uargs)
			return -EINVAL;
		return seccomp_set_mode_strict();
	case SECCOMP_SET_MODE_FILTER:
		return seccomp_set_mode_filter(flags, uargs);
	case SECCOMP_GET_ACTION_AVAIL:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_action_avail(uargs);
	case SECCOMP_GET_NOTIF_SIZES:
		if (flags != 0)
			return -EINVAL;
		return seccomp_get_notif_sizes(uargs);
	default:
		return -EINVAL;
	}
}

SYSCALL_ENTRY64(__x64_sys_seccomp, do_seccomp)
SYSCALL_ENTRY32(__ia32_sys_seccomp, do_seccomp)

long prctl_set_seccomp(unsigned long seccomp_mode, user_ptr<char> filter)
{
	switch (seccomp_mode) {
	case SECCOMP_MODE_STRICT:
		/* The filter argument is ignored in strict mode. */
		return do_seccomp(SECCOMP_SET_MODE_STRICT, 0, nullptr);
	case SECCOMP_MODE_FILTER:
		return do_seccomp(SECCOMP_SET_MODE_FILTER, 0, filter);
	default:
		return -EINVAL;
	}
}

int prctl_get_seccomp(void)
{
	return current->seccomp.mode;
}

/* ---- Tracer read-out ---- */

static struct seccomp_filter *get_nth_filter(struct task_struct *task, unsigned long filter_off)
{
	struct seccomp_filter *orig, *filter;
	unsigned long count = 0;
	unsigned long irqflags;

	spin_lock_irqsave(seccomp_lock(task), irqflags);
	if (task->seccomp.mode != SECCOMP_MODE_FILTER) {
		spin_unlock_irqrestore(seccomp_lock(task), irqflags);
		return ERR_PTR<struct seccomp_filter>(-EINVAL);
	}
	orig = task->seccomp.filter;
	refcount_inc(&orig->usage);
	spin_unlock_irqrestore(seccomp_lock(task), irqflags);

	for (filter = orig; filter; filter = filter->prev)
		count++;
	if (filter_off >= count) {
		filter = ERR_PTR<struct seccomp_filter>(-ENOENT);
		goto out;
	}
	count -= filter_off;
	for (filter = orig; filter && count > 1; filter = filter->prev)
		count--;
	if (WARN_ON(count != 1 || !filter)) {
		filter = ERR_PTR<struct seccomp_filter>(-ENOENT);
		goto out;
	}
	refcount_inc(&filter->usage);
out:
	__put_seccomp_filter(orig);
	return filter;
}

static bool seccomp_readout_allowed(void)
{
	return capable(CAP_SYS_ADMIN) && current->seccomp.mode == SECCOMP_MODE_DISABLED;
}

long seccomp_get_filter(struct task_struct *task, unsigned long filter_off, user_ptr<void> data)
{
	if (!seccomp_readout_allowed())
		return -EACCES;
	struct seccomp_filter *filter = get_nth_filter(task, filter_off);
	if (IS_ERR(filter))
		return PTR_ERR(filter);

	long ret;
	struct sock_fprog_kern *fprog = filter->prog->orig_prog;
	if (!fprog) {
		/* Kept only for filters submitted as classic programs. */
		ret = -EMEDIUMTYPE;
		goto out;
	}
	ret = fprog->len;
	if (data && copy_to_user(data, fprog->filter, fprog->len * sizeof(struct sock_filter)))
		ret = -EFAULT;
out:
	__put_seccomp_filter(filter);
	return ret;
}

long seccomp_get_metadata(struct task_struct *task, unsigned long size, user_ptr<void> data)
{
	struct seccomp_metadata kmd = {};

	if (!seccomp_readout_allowed())
		return -EACCES;
	size = size < sizeof(kmd) ? size : sizeof(kmd);
	if (size < sizeof(kmd.filter_off))
		return -EINVAL;
	if (copy_from_user(&kmd.filter_off, data, sizeof(kmd.filter_off)))
		return -EFAULT;

	struct seccomp_filter *filter = get_nth_filter(task, kmd.filter_off);
	if (IS_ERR(filter))
		return PTR_ERR(filter);
	if (filter->log)
		kmd.flags |= SECCOMP_FILTER_FLAG_LOG;
	long ret = (long)size;
	if (copy_to_user(data, &kmd, size))
		ret = -EFAULT;
	__put_seccomp_filter(filter);
	return ret;
}

/* ---- The actions_logged setting ---- */

/* Names of the set bits in table order, space-separated; -EINVAL when they do not fit. */
int seccomp_names_from_actions_logged(char *names, size_t size, u32 actions_logged, const char *sep)
{
	bool append_sep = false;
	size_t used = 0;

	if (size)
		names[0] = '\0';
	for (size_t i = 0; i < ARRAY_SIZE(seccomp_action_names); i++) {
		if (!(actions_logged & seccomp_action_bits[i]))
			continue;
		size_t need = (append_sep ? strlen(sep) : 0) + strlen(seccomp_action_names[i]);
		if (used + need + 1 > size)
			return -EINVAL;
		if (append_sep) {
			strcpy(names + used, sep);
			used += strlen(sep);
		}
		strcpy(names + used, seccomp_action_names[i]);
		used += strlen(seccomp_action_names[i]);
		append_sep = true;
	}
	return 0;
}

/* Parses names separated by single spaces; stops at the first empty token; "allow" is refused. */
int seccomp_actions_logged_from_names(u32 *actions_logged, char *names)
{
	char *name;

	*actions_logged = 0;
	while ((name = strsep(&names, " ")) && *name) {
		bool found = false;
		for (size_t i = 0; i < ARRAY_SIZE(seccomp_action_names); i++) {
			if (!strcmp(seccomp_action_names[i], name)) {
				*actions_logged |= seccomp_action_bits[i];
				found = true;
				break;
			}
		}
		if (!found)
			return -EINVAL;
	}
	if (*actions_logged & SECCOMP_LOG_ALLOW)
		return -EINVAL;
	return 0;
}

/* A write of kernel.seccomp.actions_logged (at most 63 bytes). */
int seccomp_actions_logged_write(const char *text)
{
	char names[64];
	u32 actions_logged;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	size_t len = strnlen(text, sizeof(names));
	if (len >= sizeof(names))
		return -EINVAL;
	memcpy(names, text, len + 1);
	int ret = seccomp_actions_logged_from_names(&actions_logged, names);
	if (ret)
		return ret;
	seccomp_actions_logged = actions_logged;
	return 0;
}

u32 seccomp_actions_logged_value(void)
{
	return seccomp_actions_logged;
}
