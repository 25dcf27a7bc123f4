/*
 * Signal state and sending: the order signals are taken in, records that queue and records
 * that do not, the per-user limit, masks, actions that discard pending signals, the stop and
 * continue side effects, forced signals, the default-action classes and the parent's SIGCHLD.
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include "signal_test_util.h"
#include <quarn/pid.h>

/* Real-time signals queue every record, in order; standard signals keep their first record. */
static void queue_order_and_legacy_rule(struct ktest *t)
{
	signal_fixture fx;
	kernel_siginfo_t info;
	sigset_t all;

	/* Blocked: a fatal default action would otherwise turn the first send into a group kill. */
	sigfillset(&all);
	set_current_blocked(&all);

	for (int v = 1; v <= 3; v++) {
		info = ktest_queue_info(SIGRTMIN + 2, SI_QUEUE, v);
		KEXPECT_EQ(t, ktest_send(SIGRTMIN + 2, &info), 0);
	}
	info = ktest_queue_info(SIGUSR1, SI_QUEUE, 10);
	KEXPECT_EQ(t, ktest_send(SIGUSR1, &info), 0);
	info = ktest_queue_info(SIGUSR1, SI_QUEUE, 11);
	KEXPECT_EQ(t, ktest_send(SIGUSR1, &info), 0); /* dropped: the first record wins */
	info = ktest_queue_info(SIGRTMIN, SI_QUEUE, 20);
	KEXPECT_EQ(t, ktest_send(SIGRTMIN, &info), 0);

	/* Lowest number first; each real-time record in arrival order. */
	static const struct {
		int sig, value;
	} want[] = { { SIGUSR1, 10 }, { SIGRTMIN, 20 }, { SIGRTMIN + 2, 1 }, { SIGRTMIN + 2, 2 },
		     { SIGRTMIN + 2, 3 } };
	for (auto &w : want) {
		KEXPECT_EQ(t, ktest_dequeue(0, &info), w.sig);
		KEXPECT_EQ(t, info.si_signo, w.sig);
		KEXPECT_EQ(t, info.si_int, w.value);
		KEXPECT_EQ(t, info.si_pid, 4242);
	}
	KEXPECT_EQ(t, ktest_dequeue(0, &info), 0);
}

/* A fault queued after an earlier signal is taken first; the group queue comes after the thread's. */
static void synchronous_signals_first(struct ktest *t)
{
	signal_fixture fx;
	kernel_siginfo_t info;
	sigset_t all;

	sigfillset(&all);
	set_current_blocked(&all);

	KEXPECT_EQ(t, ktest_send(SIGUSR1, SEND_SIG_PRIV), 0);
	KEXPECT_EQ(t, ktest_send(SIGHUP, SEND_SIG_PRIV, PIDTYPE_TGID), 0);
	clear_siginfo(&info);
	info.si_signo = SIGSEGV;
	info.si_code = SEGV_MAPERR;
	info.si_addr = 0x1234;
	KEXPECT_EQ(t, ktest_send(SIGSEGV, &info), 0);

	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
	KEXPECT_EQ(t, info.si_code, SEGV_MAPERR);
	KEXPECT_EQ(t, info.si_addr, 0x1234ul);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGUSR1);
	KEXPECT_EQ(t, info.si_code, SI_KERNEL);
	/* SIGHUP is lower, but the thread's own queue is emptied first. */
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGHUP);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), 0);
}

/*
 * At the user's limit a real-time signal with a user record is refused and leaves nothing
 * pending; sent by kill() it is delivered without its record; a standard signal always goes.
 */
static void pending_limit(struct ktest *t)
{
	signal_fixture fx;
	kernel_siginfo_t info;
	sigset_t all;

	sigfillset(&all);
	set_current_blocked(&all);

	/* No room for a single record. */
	current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0;
	info = ktest_queue_info(SIGRTMIN + 1, SI_QUEUE, 7);
	KEXPECT_EQ(t, ktest_send(SIGRTMIN + 1, &info), -EAGAIN);
	KEXPECT_FALSE(t, sigismember(&current->pending.signal, SIGRTMIN + 1));

	KEXPECT_EQ(t, ktest_send(SIGRTMIN + 1, SEND_SIG_NOINFO), 0);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGRTMIN + 1);
	KEXPECT_EQ(t, info.si_code, SI_USER); /* rebuilt at dequeue */
	KEXPECT_EQ(t, info.si_pid, 0);

	info = ktest_queue_info(SIGUSR2, SI_USER, 0);
	KEXPECT_EQ(t, ktest_send(SIGUSR2, &info), 0); /* code >= 0: the limit is overridden */
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGUSR2);
	KEXPECT_EQ(t, info.si_pid, 4242);
}

/* Blocked signals stay pending; SIGKILL and SIGSTOP cannot be blocked; how is checked. */
static void masks_and_pending_set(struct ktest *t)
{
	signal_fixture fx;
	kernel_siginfo_t info;
	sigset_t set, old;

	siginitset(&set, sigmask(SIGUSR1) | sigmask(SIGKILL) | sigmask(SIGSTOP));
	set_current_blocked(&set);
	KEXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR1));

	KEXPECT_EQ(t, ktest_send(SIGUSR1, SEND_SIG_PRIV), 0);
	KEXPECT_FALSE(t, signal_pending(current));
	KEXPECT_EQ(t, ktest_dequeue(current->blocked.sig[0], &info), 0);
	do_sigpending(&set);
	KEXPECT_EQ(t, set.sig[0], sigmask(SIGUSR1));

	/* An unknown how fails but still reports the old mask. */
	sigemptyset(&set);
	sigemptyset(&old);
	KEXPECT_EQ(t, sigprocmask(7, &set, &old), -EINVAL);
	KEXPECT_EQ(t, old.sig[0], sigmask(SIGUSR1));

	/* Unblocking makes it deliverable. */
	siginitset(&set, sigmask(SIGUSR1));
	KEXPECT_EQ(t, sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
	KEXPECT_TRUE(t, signal_pending(current));
	do_sigpending(&set);
	KEXPECT_EQ(t, set.sig[0], 0ul); /* only blocked pending signals are reported */
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGUSR1);
}

/* Installing an action that ignores a signal discards it, blocked or not; ABI bits never show. */
static void sigaction_rules(struct ktest *t)
{
	signal_fixture fx;
	struct k_sigaction act, oact;
	kernel_siginfo_t info;
	sigset_t set;

	siginitset(&set, sigmask(SIGUSR1) | sigmask(SIGCHLD));
	set_current_blocked(&set);
	KEXPECT_EQ(t, ktest_send(SIGUSR1, SEND_SIG_PRIV), 0);
	KEXPECT_EQ(t, ktest_send(SIGCHLD, SEND_SIG_PRIV), 0);

	memset(&act, 0, sizeof(act));
	act.sa.sa_handler = SIG_IGN;
	KEXPECT_EQ(t, do_sigaction(SIGUSR1, &act, nullptr), 0);
	act.sa.sa_handler = SIG_DFL;
	KEXPECT_EQ(t, do_sigaction(SIGCHLD, &act, nullptr), 0);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), 0);

	/* SIGKILL's action can be read, not changed; numbers outside 1..64 are refused. */
	KEXPECT_EQ(t, do_sigaction(SIGKILL, nullptr, &oact), 0);
	KEXPECT_EQ(t, do_sigaction(SIGKILL, &act, nullptr), -EINVAL);
	KEXPECT_EQ(t, do_sigaction(SIGSTOP, &act, nullptr), -EINVAL);
	KEXPECT_EQ(t, do_sigaction(0, nullptr, &oact), -EINVAL);
	KEXPECT_EQ(t, do_sigaction(65, nullptr, &oact), -EINVAL);

	/* The kernel's ABI bits and bits above 31 are neither kept nor reported. */
	act.sa.sa_handler = 0x401000;
	act.sa.sa_flags = SA_RESTART | SA_IA32_ABI | SA_X32_ABI | (1ul << 40);
	siginitset(&act.sa.sa_mask, sigmask(SIGKILL) | sigmask(SIGTERM));
	KEXPECT_EQ(t, do_sigaction(SIGTERM, &act, nullptr), 0);
	KEXPECT_EQ(t, current->sighand->action[SIGTERM - 1].sa.sa_flags, (unsigned long)SA_RESTART);
	KEXPECT_EQ(t, current->sighand->action[SIGTERM - 1].sa.sa_mask.sig[0], sigmask(SIGTERM));
	current->sighand->action[SIGTERM - 1].sa.sa_flags |= SA_IA32_ABI;
	KEXPECT_EQ(t, do_sigaction(SIGTERM, nullptr, &oact), 0);
	KEXPECT_EQ(t, oact.sa.sa_flags, (unsigned long)SA_RESTART);
}

/* A stop signal removes a pending SIGCONT and SIGCONT removes pending stop signals. */
static void stop_and_continue_flush(struct ktest *t)
{
	signal_fixture fx;
	kernel_siginfo_t info;
	sigset_t all;

	sigfillset(&all);
	set_current_blocked(&all); /* blocked signals are queued whatever their action */
	KEXPECT_EQ(t, ktest_send(SIGCONT, SEND_SIG_PRIV), 0);
	KEXPECT_EQ(t, ktest_send(SIGTSTP, SEND_SIG_PRIV, PIDTYPE_TGID), 0);
	KEXPECT_FALSE(t, sigismember(&current->pending.signal, SIGCONT));
	KEXPECT_TRUE(t, sigismember(&current->signal->shared_pending.signal, SIGTSTP));

	KEXPECT_EQ(t, ktest_send(SIGTTIN, SEND_SIG_PRIV), 0);
	KEXPECT_EQ(t, ktest_send(SIGCONT, SEND_SIG_PRIV), 0);
	KEXPECT_FALSE(t, sigismember(&current->pending.signal, SIGTTIN));
	KEXPECT_FALSE(t, sigismember(&current->signal->shared_pending.signal, SIGTSTP));
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGCONT);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), 0);

	/* SIGCONT to a stopped group marks it continued for the parent's notification. */
	current->signal->flags = SIGNAL_STOP_STOPPED;
	KEXPECT_EQ(t, ktest_send(SIGCONT, SEND_SIG_PRIV), 0);
	KEXPECT_EQ(t, current->signal->flags, (unsigned int)(SIGNAL_STOP_CONTINUED | SIGNAL_CLD_CONTINUED));
}

/* A forced fault unblocks and resets its signal, and kills even a namespace init. */
static void forced_fault_resets_action(struct ktest *t)
{
	signal_fixture fx;
	struct k_sigaction act;
	kernel_siginfo_t info;
	sigset_t set;

	memset(&act, 0, sizeof(act));
	act.sa.sa_handler = SIG_IGN;
	KEXPECT_EQ(t, do_sigaction(SIGSEGV, &act, nullptr), 0);
	siginitset(&set, sigmask(SIGSEGV));
	set_current_blocked(&set);
	current->signal->flags |= SIGNAL_UNKILLABLE;

	KEXPECT_EQ(t, force_sig_fault(SIGSEGV, SEGV_ACCERR, (void *)0xdead000), 0);
	KEXPECT_EQ(t, current->sighand->action[SIGSEGV - 1].sa.sa_handler, SIG_DFL);
	KEXPECT_FALSE(t, sigismember(&current->blocked, SIGSEGV));
	KEXPECT_FALSE(t, current->signal->flags & SIGNAL_UNKILLABLE);
	KEXPECT_TRUE(t, signal_pending(current));
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
	KEXPECT_EQ(t, info.si_code, SEGV_ACCERR);
	KEXPECT_EQ(t, info.si_addr, 0xdead000ul);

	/* force_sigsegv while handling SIGSEGV resets its handler first. */
	act.sa.sa_handler = 0x401000;
	KEXPECT_EQ(t, do_sigaction(SIGSEGV, &act, nullptr), 0);
	force_sigsegv(SIGSEGV);
	KEXPECT_EQ(t, current->sighand->action[SIGSEGV - 1].sa.sa_handler, SIG_DFL);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
	KEXPECT_EQ(t, info.si_code, SI_KERNEL);
}

/*
 * A signal fatal by default, sent to the group, kills every thread at once with SIGKILL; a
 * core-dump signal does not take the shortcut (its dump must be written first).
 */
static void fatal_signal_kills_group(struct ktest *t)
{
	{
		signal_fixture fx;

		KEXPECT_EQ(t, ktest_send(SIGTERM, SEND_SIG_PRIV, PIDTYPE_TGID), 0);
		KEXPECT_TRUE(t, current->signal->flags & SIGNAL_GROUP_EXIT);
		KEXPECT_EQ(t, current->signal->group_exit_code, SIGTERM);
		KEXPECT_TRUE(t, fatal_signal_pending(current));
	}
	{
		signal_fixture fx;

		KEXPECT_EQ(t, ktest_send(SIGQUIT, SEND_SIG_PRIV, PIDTYPE_TGID), 0);
		KEXPECT_FALSE(t, current->signal->flags & SIGNAL_GROUP_EXIT);
		KEXPECT_FALSE(t, fatal_signal_pending(current));
		KEXPECT_TRUE(t, signal_pending(current));
	}
	{
		/* A namespace init is not killed by a signal it does not handle. */
		signal_fixture fx;

		current->signal->flags |= SIGNAL_UNKILLABLE;
		KEXPECT_EQ(t, ktest_send(SIGTERM, SEND_SIG_NOINFO, PIDTYPE_TGID), 0);
		KEXPECT_FALSE(t, signal_pending(current));
	}
}

/* The default action of every standard signal, as the classes encode it. */
static void default_action_table(struct ktest *t)
{
	enum act { TERM, CORE, STOP, IGN };
	static const enum act table[SIGRTMIN] = {
		[0] = TERM,
		[SIGHUP] = TERM,    [SIGINT] = TERM,    [SIGQUIT] = CORE,   [SIGILL] = CORE,
		[SIGTRAP] = CORE,   [SIGABRT] = CORE,   [SIGBUS] = CORE,    [SIGFPE] = CORE,
		[SIGKILL] = TERM,   [SIGUSR1] = TERM,   [SIGSEGV] = CORE,   [SIGUSR2] = TERM,
		[SIGPIPE] = TERM,   [SIGALRM] = TERM,   [SIGTERM] = TERM,   [SIGSTKFLT] = TERM,
		[SIGCHLD] = IGN,    [SIGCONT] = IGN,    [SIGSTOP] = STOP,   [SIGTSTP] = STOP,
		[SIGTTIN] = STOP,   [SIGTTOU] = STOP,   [SIGURG] = IGN,     [SIGXCPU] = CORE,
		[SIGXFSZ] = CORE,   [SIGVTALRM] = TERM, [SIGPROF] = TERM,   [SIGWINCH] = IGN,
		[SIGIO] = TERM,     [SIGPWR] = TERM,    [SIGSYS] = CORE,
	};
	for (int sig = 1; sig <= _NSIG; sig++) {
		enum act want = sig < SIGRTMIN ? table[sig] : TERM;
		enum act got = sig_kernel_stop(sig) ? STOP : sig_kernel_ignore(sig) ? IGN
			     : sig_kernel_coredump(sig) ? CORE : TERM;
		if (got != want)
			ktest_fail(t, __FILE__, __LINE__, "signal %d: action %d, want %d", sig, got, want);
		bool only = sig == SIGKILL || sig == SIGSTOP;
		if (sig_kernel_only(sig) != only)
			ktest_fail(t, __FILE__, __LINE__, "signal %d: kernel-only %d", sig, !only);
		bool sync = sig == SIGILL || sig == SIGTRAP || sig == SIGBUS || sig == SIGFPE ||
			    sig == SIGSEGV || sig == SIGSYS;
		if (((sig < SIGRTMIN) && (sigmask(sig) & SYNCHRONOUS_MASK)) != sync)
			ktest_fail(t, __FILE__, __LINE__, "signal %d: synchronous %d", sig, !sync);
	}
}

/*
 * The parent's SIGCHLD at a child's exit: the record, and the automatic reaping of a parent
 * that ignores SIGCHLD (nothing sent) or asks for SA_NOCLDWAIT (still sent).
 */
static struct task_struct fake_child;

static void notify_parent_at_exit(struct ktest *t)
{
	static const struct {
		unsigned long handler, flags;
		int exit_code;
		bool reap, sent;
		int code, status;
	} cases[] = {
		{ SIG_DFL, 0, 3 << 8, false, true, CLD_EXITED, 3 },
		{ SIG_DFL, 0, SIGTERM, false, true, CLD_KILLED, SIGTERM },
		{ SIG_DFL, 0, SIGSEGV | 0x80, false, true, CLD_DUMPED, SIGSEGV },
		{ SIG_IGN, 0, 0, true, false, 0, 0 },
		{ 0x401000, SA_NOCLDWAIT, 1 << 8, true, true, CLD_EXITED, 1 },
	};
	for (auto &c : cases) {
		signal_fixture fx;
		struct k_sigaction act;
		kernel_siginfo_t info;
		sigset_t set;

		memset(&act, 0, sizeof(act));
		act.sa.sa_handler = c.handler;
		act.sa.sa_flags = c.flags;
		KEXPECT_EQ(t, do_sigaction(SIGCHLD, &act, nullptr), 0);
		siginitset(&set, sigmask(SIGCHLD)); /* keep a SIG_DFL SIGCHLD from being ignored */
		set_current_blocked(&set);

		memset(&fake_child, 0, sizeof(fake_child));
		/* It borrows the test thread's pid: the record names the child by it. */
		fake_child.pid = fake_child.tgid = current->pid;
		fake_child.thread_pid = task_pid(current);
		fake_child.group_leader = &fake_child;
		fake_child.parent = fake_child.real_parent = current;
		fake_child.signal = current->signal;
		fake_child.exit_state = EXIT_ZOMBIE;
		fake_child.exit_code = c.exit_code;

		read_lock(&tasklist_lock);
		bool reap = do_notify_parent(&fake_child, SIGCHLD);
		read_unlock(&tasklist_lock);
		KEXPECT_EQ(t, reap, c.reap);
		int got = ktest_dequeue(0, &info);
		KEXPECT_EQ(t, got, c.sent ? SIGCHLD : 0);
		if (got) {
			KEXPECT_EQ(t, info.si_code, c.code);
			KEXPECT_EQ(t, info.si_status, c.status);
			KEXPECT_EQ(t, info.si_pid, task_pid_vnr(current));
		}
	}
}

KTEST_SUITE(signal_state, KTEST_CASE(queue_order_and_legacy_rule), KTEST_CASE(synchronous_signals_first),
	    KTEST_CASE(pending_limit), KTEST_CASE(masks_and_pending_set), KTEST_CASE(sigaction_rules),
	    KTEST_CASE(stop_and_continue_flush), KTEST_CASE(forced_fault_resets_action), KTEST_CASE(fatal_signal_kills_group),
	    KTEST_CASE(default_action_table), KTEST_CASE(notify_parent_at_exit));
