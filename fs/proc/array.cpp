/*
 * The process status files: "status" (human-readable), "stat" (one line of numbers whose
 * field order process-listing programs rely on) and "statm" (memory sizes in pages).
 */
#include <quarn/delayacct.h>
#include <quarn/kernel.h>
#include <quarn/string.h>
#include <quarn/cred.h>
#include <quarn/capability.h>
#include <quarn/mm.h>
#include <quarn/sched/mm.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/cputime.h>
#include <quarn/sched/user.h>
#include <quarn/fs_struct.h>
#include <quarn/fdtable.h>
#include <quarn/jiffies.h>
#include <quarn/cpumask.h>
#include <quarn/binfmts.h>
#include <quarn/pending_vm.h>
#include <quarn/pending_security.h>
#include <uapi/quarn/resource.h>
#include <quarn/hugetlb.h>
#include "internal.h"

static const char *const task_state_array[] = {
	"R (running)",      /* 0x00 */
	"S (sleeping)",     /* 0x01 */
	"D (disk sleep)",   /* 0x02 */
	"T (stopped)",      /* 0x04 */
	"t (tracing stop)", /* 0x08 */
	"X (dead)",         /* 0x10 */
	"Z (zombie)",       /* 0x20 */
	"P (parked)",       /* 0x40 */
	"I (idle)",         /* 0x80 */
};

#define TASK_REPORT_MASK 0x7f
#define TASK_REPORT_IDLE 0x80
#define TASK_IDLE_STATE  (TASK_UNINTERRUPTIBLE | 0x400)

static const char *get_task_state(struct task_struct *tsk)
{
	unsigned int state = ((unsigned int)READ_ONCE(tsk->state) | (unsigned int)tsk->exit_state);
	unsigned int report;
	if ((unsigned int)READ_ONCE(tsk->state) == TASK_IDLE_STATE)
		report = TASK_REPORT_IDLE;
	else
		report = state & TASK_REPORT_MASK;
	unsigned int idx = report ? (unsigned int)fls(report) : 0;
	return task_state_array[idx];
}

/* The command name, with newline and backslash escaped when asked. */
static void proc_task_name(struct seq_file *m, struct task_struct *p, bool escape)
{
	char tcomm[64];
	__get_task_comm(tcomm, TASK_COMM_LEN, p);
	if (!escape) {
		seq_puts(m, tcomm);
		return;
	}
	for (const char *s = tcomm; *s; s++) {
		if (*s == '\n') {
			seq_putc(m, '\\');
			seq_putc(m, 'n');
		} else if (*s == '\\') {
			seq_putc(m, '\\');
			seq_putc(m, '\\');
		} else {
			seq_putc(m, *s);
		}
	}
}

static void render_sigset_t(struct seq_file *m, const char *header, const sigset_t *set)
{
	seq_puts(m, header);
	unsigned long v = set->sig[0];
	for (int i = 15; i >= 0; i--)
		seq_putc(m, "0123456789abcdef"[(v >> (i * 4)) & 0xf]);
	seq_putc(m, '\n');
}

static void collect_sigign_sigcatch(struct task_struct *p, sigset_t *ign, sigset_t *catch_)
{
	struct k_sigaction *k = p->sighand->action;
	for (int i = 1; i <= _NSIG; ++i, ++k) {
		if (k->sa.sa_handler == SIG_IGN)
			sigaddset(ign, i);
		else if (k->sa.sa_handler != SIG_DFL)
			sigaddset(catch_, i);
	}
}

static void render_cap_t(struct seq_file *m, const char *header, const kernel_cap_t *a)
{
	seq_puts(m, header);
	u64 v = 0;
	memcpy(&v, a, min(sizeof(v), sizeof(*a)));
	seq_printf(m, "%08x%08x\n", (unsigned int)(v >> 32), (unsigned int)v);
}

static void task_state(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		       struct task_struct *p)
{
	struct user_namespace *user_ns = m->file->f_cred->user_ns;
	int umask = -1;
	unsigned int max_fds = 0;

	rcu_read_lock();
	pid_t ppid = p->thread_pid ? task_tgid_nr_ns(rcu_dereference(p->real_parent), ns) : 0;
	pid_t tpid = 0;
	const struct cred *cred = get_cred(__task_cred(p));
	rcu_read_unlock();

	task_lock(p);
	if (p->fs)
		umask = p->fs->umask;
	if (p->files)
		max_fds = files_fdtable(p->files)->max_fds;
	task_unlock(p);

	if (umask >= 0)
		seq_printf(m, "Umask:\t%#04o\n", umask);
	seq_puts(m, "State:\t");
	seq_puts(m, get_task_state(p));
	seq_put_decimal_ull(m, "\nTgid:\t", (unsigned long long)task_tgid_nr_ns(p, ns));
	seq_put_decimal_ull(m, "\nNgid:\t", 0);
	seq_put_decimal_ull(m, "\nPid:\t", (unsigned long long)pid_nr_ns(pid, ns));
	seq_put_decimal_ull(m, "\nPPid:\t", (unsigned long long)ppid);
	seq_put_decimal_ull(m, "\nTracerPid:\t", (unsigned long long)tpid);
	seq_put_decimal_ull(m, "\nUid:\t", from_kuid_munged(user_ns, cred->uid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->euid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->suid));
	seq_put_decimal_ull(m, "\t", from_kuid_munged(user_ns, cred->fsuid));
	seq_put_decimal_ull(m, "\nGid:\t", from_kgid_munged(user_ns, cred->gid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->egid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->sgid));
	seq_put_decimal_ull(m, "\t", from_kgid_munged(user_ns, cred->fsgid));
	seq_put_decimal_ull(m, "\nFDSize:\t", max_fds);
	seq_puts(m, "\nGroups:\t");
	struct group_info *group_info = cred->group_info;
	if (group_info)
		for (int g = 0; g < group_info->ngroups; g++)
			seq_put_decimal_ull(m, g ? " " : "",
					    from_kgid_munged(user_ns, group_info->gid[g]));
	put_cred(cred);
	seq_putc(m, ' ');

	/* One namespace level here: the mount's level down to the task's own. */
	seq_puts(m, "\nNStgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)task_tgid_nr_ns(p, ns));
	seq_puts(m, "\nNSpid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)task_pid_nr_ns(p, ns));
	seq_puts(m, "\nNSpgid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)task_pgrp_nr_ns(p, ns));
	seq_puts(m, "\nNSsid:");
	seq_put_decimal_ull(m, "\t", (unsigned long long)task_session_nr_ns(p, ns));
	seq_putc(m, '\n');
}

static void task_mem(struct seq_file *m, struct mm_struct *mm)
{
	unsigned long anon = (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
	unsigned long file = (unsigned long)get_mm_counter(mm, MM_FILEPAGES);
	unsigned long shmem = (unsigned long)get_mm_counter(mm, MM_SHMEMPAGES);
	unsigned long total_rss = anon + file + shmem;
	unsigned long hiwater_vm = max(mm->total_vm, mm->hiwater_vm);
	unsigned long hiwater_rss = max(total_rss, mm->hiwater_rss);
	unsigned long text = PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK);
	text = min(text, mm->exec_vm << PAGE_SHIFT);
	unsigned long lib = (mm->exec_vm << PAGE_SHIFT) - text;
	unsigned long swap = (unsigned long)get_mm_counter(mm, MM_SWAPENTS);
	unsigned long pt = (unsigned long)mm_pgtables_bytes(mm);

	seq_put_decimal_ull_width(m, "VmPeak:\t", hiwater_vm << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmSize:\t", mm->total_vm << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmLck:\t", mm->locked_vm << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmPin:\t", (unsigned long long)atomic64_read(&mm->pinned_vm) << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmHWM:\t", hiwater_rss << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmRSS:\t", total_rss << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nRssAnon:\t", anon << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nRssFile:\t", file << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nRssShmem:\t", shmem << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmData:\t", mm->data_vm << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmStk:\t", mm->stack_vm << (PAGE_SHIFT - 10), 8);
	seq_put_decimal_ull_width(m, " kB\nVmExe:\t", text >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmLib:\t", lib >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmPTE:\t", pt >> 10, 8);
	seq_put_decimal_ull_width(m, " kB\nVmSwap:\t", swap << (PAGE_SHIFT - 10), 8);
	seq_puts(m, " kB\n");
	hugetlb_report_usage(m, mm);
}

static void task_sig(struct seq_file *m, struct task_struct *p)
{
	unsigned long flags;
	sigset_t pending, shpending, blocked, ignored, caught;
	int num_threads = 0;
	unsigned int qsize = 0;
	unsigned long qlim = 0;

	sigemptyset(&pending);
	sigemptyset(&shpending);
	sigemptyset(&blocked);
	sigemptyset(&ignored);
	sigemptyset(&caught);

	if (lock_task_sighand(p, &flags)) {
		pending = p->pending.signal;
		shpending = p->signal->shared_pending.signal;
		blocked = p->blocked;
		collect_sigign_sigcatch(p, &ignored, &caught);
		num_threads = p->signal->nr_threads;
		rcu_read_lock();
		qsize = (unsigned int)atomic_read(&__task_cred(p)->user->sigpending);
		rcu_read_unlock();
		qlim = task_rlimit(p, RLIMIT_SIGPENDING);
		unlock_task_sighand(p, &flags);
	}

	seq_put_decimal_ull(m, "Threads:\t", (unsigned long long)num_threads);
	seq_put_decimal_ull(m, "\nSigQ:\t", qsize);
	seq_put_decimal_ull(m, "/", qlim);
	render_sigset_t(m, "\nSigPnd:\t", &pending);
	render_sigset_t(m, "ShdPnd:\t", &shpending);
	render_sigset_t(m, "SigBlk:\t", &blocked);
	render_sigset_t(m, "SigIgn:\t", &ignored);
	render_sigset_t(m, "SigCgt:\t", &caught);
}

static void task_cap(struct seq_file *m, struct task_struct *p)
{
	rcu_read_lock();
	const struct cred *cred = __task_cred(p);
	kernel_cap_t cap_inheritable = cred->cap_inheritable;
	kernel_cap_t cap_permitted = cred->cap_permitted;
	kernel_cap_t cap_effective = cred->cap_effective;
	kernel_cap_t cap_bset = cred->cap_bset;
	kernel_cap_t cap_ambient = cred->cap_ambient;
	rcu_read_unlock();
	render_cap_t(m, "CapInh:\t", &cap_inheritable);
	render_cap_t(m, "CapPrm:\t", &cap_permitted);
	render_cap_t(m, "CapEff:\t", &cap_effective);
	render_cap_t(m, "CapBnd:\t", &cap_bset);
	render_cap_t(m, "CapAmb:\t", &cap_ambient);
}

static void task_seccomp(struct seq_file *m, struct task_struct *p)
{
	seq_put_decimal_ull(m, "NoNewPrivs:\t", test_bit(PFA_NO_NEW_PRIVS, &p->atomic_flags) ? 1 : 0);
	seq_put_decimal_ull(m, "\nSeccomp:\t", (unsigned long long)p->seccomp.mode);
	seq_puts(m, "\nSpeculation_Store_Bypass:\t");
	seq_puts(m, "unknown");
	seq_putc(m, '\n');
}

int proc_pid_status(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		    struct task_struct *task)
{
	seq_puts(m, "Name:\t");
	proc_task_name(m, task, true);
	seq_putc(m, '\n');
	task_state(m, ns, pid, task);

	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		task_mem(m, mm);
		seq_printf(m, "CoreDumping:\t%d\n", 0);
		seq_printf(m, "THP_enabled:\t%d\n", 1);
		mmput(mm);
	}
	task_sig(m, task);
	task_cap(m, task);
	task_seccomp(m, task);
	seq_printf(m, "Cpus_allowed:\t%*pb\n", cpumask_pr_args(task->cpus_ptr));
	seq_printf(m, "Cpus_allowed_list:\t%*pbl\n", cpumask_pr_args(task->cpus_ptr));
	seq_printf(m, "Mems_allowed:\t%s\n", "1");
	seq_printf(m, "Mems_allowed_list:\t%s\n", "0");
	seq_put_decimal_ull(m, "voluntary_ctxt_switches:\t", task->nvcsw);
	seq_put_decimal_ull(m, "\nnonvoluntary_ctxt_switches:\t", task->nivcsw);
	seq_putc(m, '\n');
	return 0;
}

static int do_task_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
			struct task_struct *task, int whole)
{
	unsigned long vsize = 0, rsslim = 0, min_flt = 0, maj_flt = 0;
	unsigned long cmin_flt = 0, cmaj_flt = 0;
	int tty_nr = 0, num_threads = 0, exit_code = task->exit_code;
	pid_t ppid = 0, pgid = -1, sid = -1, tty_pgrp = -1;
	u64 cutime = 0, cstime = 0, utime = 0, stime = 0, cgtime = 0, gtime = 0;
	unsigned long flags;
	sigset_t sigign, sigcatch;
	char state = *get_task_state(task);
	bool permitted = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS |
							 PTRACE_MODE_NOAUDIT);
	struct mm_struct *mm = get_task_mm(task);
	if (mm)
		vsize = mm->total_vm << PAGE_SHIFT;

	sigemptyset(&sigign);
	sigemptyset(&sigcatch);

	if (lock_task_sighand(task, &flags)) {
		struct signal_struct *sig = task->signal;
		num_threads = sig->nr_threads;
		collect_sigign_sigcatch(task, &sigign, &sigcatch);
		cmin_flt = sig->cmin_flt;
		cmaj_flt = sig->cmaj_flt;
		cutime = sig->cutime;
		cstime = sig->cstime;
		cgtime = sig->cgtime;
		rsslim = READ_ONCE(sig->rlim[RLIMIT_RSS].rlim_cur);
		if (whole) {
			struct task_struct *t = task;
			do {
				min_flt += t->min_flt;
				maj_flt += t->maj_flt;
				t = next_thread(t);
			} while (t != task);
			min_flt += sig->min_flt;
			maj_flt += sig->maj_flt;
			gtime += sig->gtime;
			thread_group_cputime_adjusted(task, &utime, &stime);
		}
		sid = task_session_nr_ns(task, ns);
		ppid = task_tgid_nr_ns(task->real_parent, ns);
		pgid = task_pgrp_nr_ns(task, ns);
		unlock_task_sighand(task, &flags);
	}

	if (!whole) {
		min_flt = task->min_flt;
		maj_flt = task->maj_flt;
		task_cputime_adjusted(task, &utime, &stime);
	}

	int priority = task_prio(task);
	int nice = task->static_prio - 120;
	unsigned long long start_time = nsec_to_clock_t(task->real_start_time);

	seq_put_decimal_ull(m, "", (unsigned long long)pid_nr_ns(pid, ns));
	seq_puts(m, " (");
	proc_task_name(m, task, false);
	seq_puts(m, ") ");
	seq_putc(m, state);
	seq_put_decimal_ll(m, " ", ppid);
	seq_put_decimal_ll(m, " ", pgid);
	seq_put_decimal_ll(m, " ", sid);
	seq_put_decimal_ll(m, " ", tty_nr);
	seq_put_decimal_ll(m, " ", tty_pgrp);
	seq_put_decimal_ull(m, " ", task->flags);
	seq_put_decimal_ull(m, " ", min_flt);
	seq_put_decimal_ull(m, " ", cmin_flt);
	seq_put_decimal_ull(m, " ", maj_flt);
	seq_put_decimal_ull(m, " ", cmaj_flt);
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(utime));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(stime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cutime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cstime));
	seq_put_decimal_ll(m, " ", priority);
	seq_put_decimal_ll(m, " ", nice);
	seq_put_decimal_ll(m, " ", num_threads);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", start_time);
	seq_put_decimal_ull(m, " ", vsize);
	seq_put_decimal_ull(m, " ", mm ? get_mm_rss(mm) : 0);
	seq_put_decimal_ull(m, " ", rsslim);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->start_code : 1) : 0);
	seq_put_decimal_ull(m, " ", mm ? (permitted ? mm->end_code : 1) : 0);
	seq_put_decimal_ull(m, " ", (permitted && mm) ? mm->start_stack : 0);
	seq_put_decimal_ull(m, " ", 0); /* stack pointer */
	seq_put_decimal_ull(m, " ", 0); /* instruction pointer */
	seq_put_decimal_ull(m, " ", task->pending.signal.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", task->blocked.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigign.sig[0] & 0x7fffffffUL);
	seq_put_decimal_ull(m, " ", sigcatch.sig[0] & 0x7fffffffUL);
	seq_puts(m, " 0");
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ll(m, " ", task->exit_signal);
	seq_put_decimal_ll(m, " ", task_cpu(task));
	seq_put_decimal_ull(m, " ", task->rt_priority);
	seq_put_decimal_ull(m, " ", task->policy);
	seq_put_decimal_ull(m, " ", delayacct_blkio_ticks(task));
	seq_put_decimal_ull(m, " ", nsec_to_clock_t(gtime));
	seq_put_decimal_ll(m, " ", (long long)nsec_to_clock_t(cgtime));
	if (mm && permitted) {
		seq_put_decimal_ull(m, " ", mm->start_data);
		seq_put_decimal_ull(m, " ", mm->end_data);
		seq_put_decimal_ull(m, " ", mm->start_brk);
		seq_put_decimal_ull(m, " ", mm->arg_start);
		seq_put_decimal_ull(m, " ", mm->arg_end);
		seq_put_decimal_ull(m, " ", mm->env_start);
		seq_put_decimal_ull(m, " ", mm->env_end);
	} else {
		seq_puts(m, " 0 0 0 0 0 0 0");
	}
	if (permitted)
		seq_put_decimal_ll(m, " ", exit_code);
	else
		seq_puts(m, " 0");
	seq_putc(m, '\n');
	if (mm)
		mmput(mm);
	return 0;
}

int proc_tid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		  struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 0);
}

int proc_tgid_stat(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task)
{
	return do_task_stat(m, ns, pid, task, 1);
}

int proc_pid_statm(struct seq_file *m, struct pid_namespace *ns, struct pid *pid,
		   struct task_struct *task)
{
	unsigned long size = 0, resident = 0, shared = 0, text = 0, data = 0;
	struct mm_struct *mm = get_task_mm(task);
	if (mm) {
		shared = (unsigned long)(get_mm_counter(mm, MM_FILEPAGES) +
					 get_mm_counter(mm, MM_SHMEMPAGES));
		text = (PAGE_ALIGN(mm->end_code) - (mm->start_code & PAGE_MASK)) >> PAGE_SHIFT;
		data = mm->data_vm + mm->stack_vm;
		resident = shared + (unsigned long)get_mm_counter(mm, MM_ANONPAGES);
		size = mm->total_vm;
		mmput(mm);
	}
	seq_put_decimal_ull(m, "", size);
	seq_put_decimal_ull(m, " ", resident);
	seq_put_decimal_ull(m, " ", shared);
	seq_put_decimal_ull(m, " ", text);
	seq_put_decimal_ull(m, " ", 0);
	seq_put_decimal_ull(m, " ", data);
	seq_put_decimal_ull(m, " ", 0);
	seq_putc(m, '\n');
	return 0;
}
