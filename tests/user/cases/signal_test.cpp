/*
 * Signals as a process sees them: handlers with siginfo, restarting interrupted calls, masks and
 * sigsuspend, the alternate stack, the fault signals, SIGCHLD, default actions and the wait
 * status, process groups, real-time order, a forged sigreturn frame, job control and
 * orphaned process groups.
 */
#include "../rt/rt.h"
#include <quarn/signal.h>
#include <quarn/wait.h>
#include <quarn/prctl.h>

/* The restorer every 64-bit handler returns through. */
extern "C" void sig_restorer(void);
asm(".text\n"
    ".globl sig_restorer\n"
    "sig_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

static long sig_action(int sig, unsigned long handler, unsigned long flags, unsigned long mask = 0)
{
	struct sigaction sa;

	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = handler;
	sa.sa_flags = flags | SA_RESTORER;
	sa.sa_restorer = (unsigned long)sig_restorer;
	sa.sa_mask.sig[0] = mask;
	return rt_syscall(__NR_rt_sigaction, sig, (long)&sa, 0, sizeof(sigset_t));
}

static long sig_procmask(int how, unsigned long set, unsigned long *old)
{
	sigset_t s = { { set } };
	return rt_syscall(__NR_rt_sigprocmask, how, (long)&s, (long)old, sizeof(sigset_t));
}

static unsigned long bit(int sig) { return 1ul << (sig - 1); }

/* Runs fn in a child and returns its wait status. */
static int in_child(void (*fn)())
{
	long pid = rt_fork();
	if (pid == 0) {
		fn();
		rt_exit(0);
	}
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

static volatile int got_sig;
static volatile int got_code;
static volatile long got_pid;
static volatile unsigned long got_addr;
static volatile int got_uc;

static void info_handler(int sig, siginfo_t *info, void *uc)
{
	got_sig = sig;
	got_code = info->si_code;
	got_pid = info->si_pid;
	got_uc = uc != nullptr;
}

UCASE(signal, siginfo_handler)
{
	UCHECK_EQ(sig_action(SIGUSR1, (unsigned long)info_handler, SA_SIGINFO), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR1), 0);
	UCHECK_EQ(got_sig, SIGUSR1);
	UCHECK_EQ(got_code, SI_USER);
	UCHECK_EQ(got_pid, rt_getpid());
	UCHECK(got_uc);
	/* A handler without a restorer can never run: the process gets SIGSEGV instead. */
	int status = in_child([] {
		struct sigaction sa;
		memset(&sa, 0, sizeof(sa));
		sa.sa_handler = (unsigned long)info_handler;
		rt_syscall(__NR_rt_sigaction, SIGUSR2, (long)&sa, 0, sizeof(sigset_t));
		rt_kill(rt_getpid(), SIGUSR2);
		rt_exit(1);
	});
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
}

static int restart_pipe[2];
static void alarm_handler(int) { got_sig = SIGALRM; }

/* read() on an empty pipe, interrupted by SIGALRM, with or without SA_RESTART. */
static long interrupted_read(unsigned long flags)
{
	char c;
	got_sig = 0;
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)restart_pipe, 0), 0);
	UCHECK_EQ(sig_action(SIGALRM, (unsigned long)alarm_handler, flags), 0);
	long pid = rt_fork();
	if (pid == 0) {
		/* The writer: one byte after the alarm has surely fired. */
		rt_alarm(2);
		rt_syscall(__NR_pause);
		rt_write(restart_pipe[1], "x", 1);
		rt_exit(0);
	}
	rt_alarm(1);
	long r = rt_syscall(__NR_read, restart_pipe[0], (long)&c, 1);
	UCHECK_EQ(got_sig, SIGALRM);
	int status;
	rt_wait4(pid, &status, 0, nullptr);
	return r;
}

UCASE_T(signal, sa_restart_of_blocked_read, 20)
{
	UCHECK_EQ(interrupted_read(SA_RESTART), 1);
	UCHECK_EQ(interrupted_read(0), -EINTR);
}

static void usr1_handler(int) { got_sig = got_sig + 1; }

UCASE(signal, sigprocmask_and_sigsuspend)
{
	unsigned long old = 0, pending = 0;

	got_sig = 0;
	UCHECK_EQ(sig_action(SIGUSR1, (unsigned long)usr1_handler, 0), 0);
	UCHECK_EQ(sig_procmask(SIG_BLOCK, bit(SIGUSR1) | bit(SIGKILL), &old), 0);
	UCHECK_EQ(sig_procmask(SIG_BLOCK, 0, &old), 0);
	UCHECK_EQ(old, bit(SIGUSR1)); /* SIGKILL cannot be blocked */
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR1), 0);
	UCHECK_EQ(got_sig, 0);
	UCHECK_EQ(rt_syscall(__NR_rt_sigpending, (long)&pending, sizeof(pending)), 0);
	UCHECK_EQ(pending, bit(SIGUSR1));
	UCHECK_EQ(rt_syscall(__NR_rt_sigprocmask, 7, (long)&pending, 0, 8), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_rt_sigprocmask, SIG_BLOCK, 0, 0, 4), -EINVAL);

	sigset_t none = { { 0 } };
	UCHECK_EQ(rt_syscall(__NR_rt_sigsuspend, (long)&none, sizeof(none)), -EINTR);
	UCHECK_EQ(got_sig, 1);
	/* The mask from before sigsuspend is back. */
	UCHECK_EQ(sig_procmask(SIG_BLOCK, 0, &old), 0);
	UCHECK_EQ(old, bit(SIGUSR1));

	/* rt_sigtimedwait: a zero timeout returns at once; a bad one is refused. */
	struct { long sec, nsec; } ts = { 0, 0 };
	sigset_t want = { { bit(SIGUSR2) } };
	UCHECK_EQ(rt_syscall(__NR_rt_sigtimedwait, (long)&want, 0, (long)&ts, 8), -EAGAIN);
	ts.nsec = 1000000000;
	UCHECK_EQ(rt_syscall(__NR_rt_sigtimedwait, (long)&want, 0, (long)&ts, 8), -EINVAL);
	siginfo_t si;
	ts.nsec = 0;
	UCHECK_EQ(sig_procmask(SIG_BLOCK, bit(SIGUSR2), nullptr), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR2), 0);
	UCHECK_EQ(rt_syscall(__NR_rt_sigtimedwait, (long)&want, (long)&si, (long)&ts, 8), SIGUSR2);
	UCHECK_EQ(si.si_code, SI_USER);
}

static char altstack[16384];
static volatile unsigned long handler_sp;
static void onstack_handler(int)
{
	int local;
	handler_sp = (unsigned long)&local;
	stack_t now;
	rt_syscall(__NR_sigaltstack, 0, (long)&now);
	got_sig = now.ss_flags;
	/* Inside the handler running on it, the stack cannot be changed. */
	stack_t ss = { (unsigned long)altstack, 0, 0, sizeof(altstack) };
	got_code = (int)rt_syscall(__NR_sigaltstack, (long)&ss, 0);
}

UCASE(signal, sigaltstack)
{
	stack_t ss = { (unsigned long)altstack, 0, 0, 2047 }, old;
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, (long)&ss, 0), -ENOMEM);
	ss.ss_flags = 5;
	ss.ss_size = sizeof(altstack);
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, (long)&ss, 0), -EINVAL);
	ss.ss_flags = 0;
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, (long)&ss, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, 0, (long)&old), 0);
	UCHECK_EQ(old.ss_sp, (unsigned long)altstack);
	UCHECK_EQ(old.ss_size, sizeof(altstack));
	UCHECK_EQ(old.ss_flags, 0);

	UCHECK_EQ(sig_action(SIGUSR2, (unsigned long)onstack_handler, SA_ONSTACK), 0);
	UCHECK_EQ(rt_kill(rt_getpid(), SIGUSR2), 0);
	UCHECK(handler_sp > (unsigned long)altstack && handler_sp < (unsigned long)altstack + sizeof(altstack));
	UCHECK_EQ(got_code, -EPERM);
	UCHECK_EQ(got_sig, SS_ONSTACK);

	ss.ss_flags = SS_DISABLE;
	ss.ss_size = 1;
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, (long)&ss, 0), 0);
	UCHECK_EQ(rt_syscall(__NR_sigaltstack, 0, (long)&old), 0);
	UCHECK_EQ(old.ss_flags, SS_DISABLE);
}

static void exit_from_handler(int sig, siginfo_t *info, void *)
{
	rt_exit(100 + sig + (info->si_code > 0 ? 0 : 50));
}

/* Faults: the default action kills with the signal; a handler sees a kernel code. */
UCASE(signal, fault_signals)
{
	static void (*const faults[])() = {
		[] {
			volatile int *p = nullptr;
			asm volatile("" : "+r"(p)); /* an address the compiler cannot see through */
			*p = 1;
		},
		[] { volatile int z = 0; rt_exit(10 / z); },
		[] { asm volatile("ud2"); },
	};
	static const int sigs[] = { SIGSEGV, SIGFPE, SIGILL };
	for (unsigned int i = 0; i < 3; i++) {
		int status = in_child(faults[i]);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), sigs[i]);
	}
	static int which;
	for (which = 0; which < 3; which++) {
		int status = in_child([] {
			sig_action(sigs[which], (unsigned long)exit_from_handler, SA_SIGINFO);
			faults[which]();
		});
		UCHECK(rt_wifexited(status));
		UCHECK_EQ(rt_wexitstatus(status), 100 + sigs[which]);
	}
}

static void chld_handler(int sig, siginfo_t *info, void *)
{
	got_sig = sig;
	got_code = info->si_code;
	got_pid = info->si_pid;
	got_addr = (unsigned long)info->si_status;
}

UCASE(signal, sigchld_to_parent)
{
	got_sig = 0;
	UCHECK_EQ(sig_procmask(SIG_BLOCK, bit(SIGCHLD), nullptr), 0);
	UCHECK_EQ(sig_action(SIGCHLD, (unsigned long)chld_handler, SA_SIGINFO), 0);
	long pid = rt_fork();
	if (pid == 0)
		rt_exit(3);
	sigset_t none = { { 0 } };
	UCHECK_EQ(rt_syscall(__NR_rt_sigsuspend, (long)&none, sizeof(none)), -EINTR);
	UCHECK_EQ(got_sig, SIGCHLD);
	UCHECK_EQ(got_code, CLD_EXITED);
	UCHECK_EQ(got_pid, pid);
	UCHECK_EQ(got_addr, 3);
	int status;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);

	/* A parent ignoring SIGCHLD has its children reaped: wait finds none. */
	UCHECK_EQ(sig_action(SIGCHLD, SIG_IGN, 0), 0);
	pid = rt_fork();
	if (pid == 0)
		rt_exit(0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), -ECHILD);
}

UCASE(signal, default_actions_and_status)
{
	static const struct {
		int sig;
		bool dies;
	} cases[] = { { SIGTERM, true }, { SIGUSR1, true }, { SIGRTMIN + 4, true },
		      { SIGCHLD, false }, { SIGURG, false }, { SIGWINCH, false } };
	static int cur;
	for (cur = 0; cur < 6; cur++) {
		int status = in_child([] {
			rt_kill(rt_getpid(), cases[cur].sig);
			rt_exit(7);
		});
		if (cases[cur].dies) {
			UCHECK(rt_wifsignaled(status));
			UCHECK_EQ(rt_wtermsig(status), cases[cur].sig);
			UCHECK_EQ(status & 0x80, 0); /* no core for these */
		} else {
			UCHECK(rt_wifexited(status));
			UCHECK_EQ(rt_wexitstatus(status), 7);
		}
	}
	/* An ignored fatal signal does nothing; a blocked one waits. */
	int status = in_child([] {
		sig_action(SIGTERM, SIG_IGN, 0);
		rt_kill(rt_getpid(), SIGTERM);
		rt_exit(8);
	});
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 8);
}

UCASE(signal, kill_process_group)
{
	long pids[2];
	for (long &p : pids) {
		p = rt_fork();
		if (p == 0) {
			for (;;)
				rt_syscall(__NR_pause);
		}
	}
	/* Both children in a group led by the first. */
	UCHECK_EQ(rt_setpgid(pids[0], pids[0]), 0);
	UCHECK_EQ(rt_setpgid(pids[1], pids[0]), 0);
	UCHECK_EQ(rt_kill(-pids[0], SIGTERM), 0);
	for (long p : pids) {
		int status;
		UCHECK_EQ(rt_wait4(p, &status, 0, nullptr), p);
		UCHECK(rt_wifsignaled(status));
		UCHECK_EQ(rt_wtermsig(status), SIGTERM);
	}
	UCHECK_EQ(rt_kill(-pids[0], SIGTERM), -ESRCH);
	UCHECK_EQ(rt_kill(rt_getpid(), 65), -EINVAL);
	UCHECK_EQ(rt_syscall(__NR_tkill, 0, SIGTERM), -EINVAL);
}

static volatile int rt_order[8];
static volatile int rt_count;
static void rt_handler(int sig, siginfo_t *info, void *)
{
	if (rt_count < 8) {
		rt_order[rt_count] = sig * 100 + info->si_int;
		rt_count = rt_count + 1;
	}
}

UCASE(signal, realtime_signals_in_order)
{
	rt_count = 0;
	/*
	 * Each handler blocks both signals, so one frame is built per return to user mode and
	 * the handlers run in the order the signals are taken (nested frames would run the last
	 * one first).
	 */
	const unsigned long both = bit(SIGRTMIN) | bit(SIGRTMIN + 1);
	UCHECK_EQ(sig_action(SIGRTMIN, (unsigned long)rt_handler, SA_SIGINFO, both), 0);
	UCHECK_EQ(sig_action(SIGRTMIN + 1, (unsigned long)rt_handler, SA_SIGINFO, both), 0);
	UCHECK_EQ(sig_procmask(SIG_BLOCK, bit(SIGRTMIN) | bit(SIGRTMIN + 1), nullptr), 0);
	static const int sends[][2] = { { SIGRTMIN + 1, 1 }, { SIGRTMIN, 2 }, { SIGRTMIN + 1, 3 }, { SIGRTMIN, 4 } };
	for (auto &s : sends) {
		siginfo_t si;
		memset(&si, 0, sizeof(si));
		si.si_code = SI_QUEUE;
		si.si_pid = (int)rt_getpid();
		si.si_int = s[1];
		UCHECK_EQ(rt_syscall(__NR_rt_sigqueueinfo, rt_getpid(), s[0], (long)&si), 0);
	}
	/* Forged kernel codes for another process are refused. */
	siginfo_t forged;
	memset(&forged, 0, sizeof(forged));
	forged.si_code = SI_KERNEL;
	UCHECK_EQ(rt_syscall(__NR_rt_sigqueueinfo, 1, SIGRTMIN, (long)&forged), -EPERM);

	UCHECK_EQ(sig_procmask(SIG_UNBLOCK, bit(SIGRTMIN) | bit(SIGRTMIN + 1), nullptr), 0);
	UCHECK_EQ(rt_count, 4);
	static const int want[] = { SIGRTMIN * 100 + 2, SIGRTMIN * 100 + 4, (SIGRTMIN + 1) * 100 + 1,
				    (SIGRTMIN + 1) * 100 + 3 };
	for (int i = 0; i < 4; i++)
		UCHECK_EQ(rt_order[i], want[i]);
}

/* A sigreturn with no frame behind it (an unmapped stack) ends the process with SIGSEGV. */
UCASE(signal, forged_sigreturn_frame)
{
	int status = in_child([] {
		asm volatile("xorl %%esp, %%esp\n\t"
			     "movl $15, %%eax\n\t"
			     "syscall\n\t"
			     "hlt" ::: "memory");
	});
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
}

/*
 * Job control: SIGSTOP stops the child and its parent learns it (status 0x7f with the signal,
 * and CLD_STOPPED in SIGCHLD); SIGCONT resumes it (WCONTINUED's 0xffff); the stop does not
 * lose the child's pending work.
 */
UCASE_T(signal, stop_and_continue, 20)
{
	got_sig = 0;
	got_code = 0;
	/* Blocked while waiting, so no SIGCHLD interrupts a wait4 with -EINTR. */
	UCHECK_EQ(sig_procmask(SIG_BLOCK, bit(SIGCHLD), nullptr), 0);
	UCHECK_EQ(sig_action(SIGCHLD, (unsigned long)chld_handler, SA_SIGINFO), 0);
	long pid = rt_fork();
	if (pid == 0) {
		for (;;)
			rt_syscall(__NR_pause);
	}
	int status = 0;
	UCHECK_EQ(rt_kill(pid, SIGSTOP), 0);
	UCHECK_EQ(rt_wait4(pid, &status, WUNTRACED, nullptr), pid);
	UCHECK_EQ(status & 0xff, 0x7f);
	UCHECK_EQ((status >> 8) & 0xff, SIGSTOP);
	/*
	 * The stop's SIGCHLD waits, blocked, or is still on its way (wait4 can see the stopped
	 * child before the child has notified its parent): sigsuspend unblocks it atomically and
	 * returns once the handler has run on it.
	 */
	sigset_t none = { { 0 } };
	UCHECK_EQ(rt_syscall(__NR_rt_sigsuspend, (long)&none, sizeof(none)), -EINTR);
	UCHECK_EQ(sig_procmask(SIG_UNBLOCK, bit(SIGCHLD), nullptr), 0);
	UCHECK_EQ(got_sig, SIGCHLD);
	UCHECK_EQ(got_code, CLD_STOPPED);
	UCHECK_EQ(got_addr, SIGSTOP);
	UCHECK_EQ(sig_action(SIGCHLD, SIG_DFL, 0), 0);

	UCHECK_EQ(rt_kill(pid, SIGCONT), 0);
	UCHECK_EQ(rt_wait4(pid, &status, WCONTINUED, nullptr), pid);
	UCHECK_EQ(status, 0xffff);

	UCHECK_EQ(rt_kill(pid, SIGKILL), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGKILL);
}

/* alarm(): SIGALRM ends pause() in a handler with -EINTR, and kills without one. */
UCASE_T(signal, alarm_delivers_sigalrm, 20)
{
	got_sig = 0;
	UCHECK_EQ(sig_action(SIGALRM, (unsigned long)alarm_handler, 0), 0);
	rt_alarm(1);
	UCHECK_EQ(rt_syscall(__NR_pause), -EINTR);
	UCHECK_EQ(got_sig, SIGALRM);
	int status = in_child([] {
		sig_action(SIGALRM, SIG_DFL, 0); /* the handler was inherited */
		rt_alarm(1);
		for (;;)
			rt_syscall(__NR_pause);
	});
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGALRM);
}

/*
 * Orphaned process groups. The case process is a subreaper in another session, so a child
 * whose parent exits comes to it and its group is orphaned. A group orphaned while one of its
 * members is stopped gets SIGHUP then SIGCONT; nothing else does.
 *
 * Layout: M calls setsid. The parent that exits is M itself (a session leader) or P, a child
 * of M in a group of its own. It forks C, puts C in a group (its own, D's, or P's own), waits
 * until C is stopped (or ready) and exits. D, when present, is M's child and keeps C's group
 * linked to the session while M lives. C blocks SIGUSR1, sets up SIGHUP as the case says,
 * stops itself if asked, then waits for SIGUSR1 and exits with 20 + (SIGHUP pending).
 */
enum orphan_hup { HUP_DEFAULT, HUP_IGNORED, HUP_BLOCKED };
enum orphan_expect { DIES_OF_SIGHUP, CONTINUED, UNTOUCHED };
static const struct orphan_case {
	bool leader_exits; /* the exiting parent is the session leader M rather than P */
	bool parents_group; /* C stays in its parent's group instead of one of its own */
	bool linked; /* C joins D's group, whose parent M stays */
	bool stopped;
	orphan_hup hup;
	orphan_expect expect;
} orphan_cases[] = {
	{ true, false, false, true, HUP_DEFAULT, DIES_OF_SIGHUP },
	{ false, false, false, true, HUP_DEFAULT, DIES_OF_SIGHUP },
	{ false, true, false, true, HUP_DEFAULT, DIES_OF_SIGHUP },
	{ true, false, false, true, HUP_IGNORED, CONTINUED },
	{ true, false, false, false, HUP_BLOCKED, UNTOUCHED },
	{ false, false, false, false, HUP_BLOCKED, UNTOUCHED },
	{ false, false, true, true, HUP_BLOCKED, UNTOUCHED },
};
static const struct orphan_case *oc;
static int orphan_pipe[2];
static long orphan_d;

[[noreturn]] static void orphan_c()
{
	if (!oc->parents_group && rt_setpgid(0, oc->linked ? orphan_d : 0) != 0)
		rt_exit(2);
	if (oc->hup == HUP_IGNORED)
		sig_action(SIGHUP, SIG_IGN, 0);
	sig_procmask(SIG_BLOCK, bit(SIGUSR1) | (oc->hup == HUP_BLOCKED ? bit(SIGHUP) : 0), nullptr);
	if (oc->stopped)
		rt_kill(rt_getpid(), SIGSTOP);
	else
		rt_write(orphan_pipe[1], "r", 1);
	sigset_t usr1 = { { bit(SIGUSR1) } };
	while (rt_syscall(__NR_rt_sigtimedwait, (long)&usr1, 0, 0, sizeof(sigset_t)) != SIGUSR1)
		;
	unsigned long pending = 0;
	rt_syscall(__NR_rt_sigpending, (long)&pending, sizeof(pending));
	rt_exit(20 + ((pending & bit(SIGHUP)) ? 1 : 0));
}

/* Forks C, waits until it is stopped or ready, tells the case process its pid, then exits. */
[[noreturn]] static void orphan_parent()
{
	int ready[2];
	if (rt_syscall(__NR_pipe2, (long)ready, 0) != 0)
		rt_exit(3);
	long c = rt_fork();
	if (c == 0) {
		orphan_pipe[1] = ready[1];
		orphan_c();
	}
	if (!oc->parents_group)
		rt_setpgid(c, oc->linked ? orphan_d : c);
	char byte;
	int status = 0;
	if (oc->stopped ? rt_wait4(c, &status, WUNTRACED, nullptr) != c || (status & 0xff) != 0x7f
			: rt_read(ready[0], &byte, 1) != 1)
		rt_exit(4);
	rt_write(orphan_pipe[1], &c, sizeof(c));
	rt_exit(0);
}

[[noreturn]] static void orphan_m()
{
	if (rt_syscall(__NR_setsid) != rt_getpid())
		rt_exit(5);
	orphan_d = 0;
	if (oc->linked) {
		orphan_d = rt_fork();
		if (orphan_d == 0) {
			rt_setpgid(0, 0);
			for (;;)
				rt_syscall(__NR_pause);
		}
		rt_setpgid(orphan_d, orphan_d);
	}
	if (oc->leader_exits)
		orphan_parent();
	long p = rt_fork();
	if (p == 0) {
		rt_setpgid(0, 0);
		orphan_parent();
	}
	int status = 0;
	rt_wait4(p, &status, 0, nullptr);
	/* P is gone: its children were orphaned or not by now. */
	rt_write(orphan_pipe[1], &orphan_d, sizeof(orphan_d));
	for (;;)
		rt_syscall(__NR_pause);
}

UCASE(signal, orphaned_stopped_group)
{
	UCHECK_EQ(rt_syscall(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1), 0);
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)orphan_pipe, 0), 0);
	for (const struct orphan_case &cur : orphan_cases) {
		oc = &cur;
		long m = rt_fork();
		if (m == 0)
			orphan_m();
		UCHECK(m > 0);
		long c = 0, d = 0;
		int status = 0;
		UCHECK_EQ(rt_read(orphan_pipe[0], &c, sizeof(c)), (long)sizeof(c));
		if (cur.leader_exits) {
			UCHECK_EQ(rt_wait4(m, &status, 0, nullptr), m);
			UCHECK_EQ(status, 0);
		} else {
			UCHECK_EQ(rt_read(orphan_pipe[0], &d, sizeof(d)), (long)sizeof(d));
		}
		/* C is the case process's child now. */
		switch (cur.expect) {
		case DIES_OF_SIGHUP:
			UCHECK_EQ(rt_wait4(c, &status, 0, nullptr), c);
			UCHECK(rt_wifsignaled(status));
			UCHECK_EQ(rt_wtermsig(status), SIGHUP);
			break;
		case CONTINUED:
			UCHECK_EQ(rt_wait4(c, &status, WCONTINUED, nullptr), c);
			UCHECK_EQ(status, 0xffff);
			[[fallthrough]];
		case UNTOUCHED:
			if (cur.expect == UNTOUCHED && cur.stopped)
				UCHECK_EQ(rt_kill(c, SIGCONT), 0);
			UCHECK_EQ(rt_kill(c, SIGUSR1), 0);
			UCHECK_EQ(rt_wait4(c, &status, 0, nullptr), c);
			UCHECK(rt_wifexited(status));
			UCHECK_EQ(rt_wexitstatus(status), 20); /* no SIGHUP came */
			break;
		}
		if (!cur.leader_exits) {
			UCHECK_EQ(rt_kill(m, SIGKILL), 0);
			UCHECK_EQ(rt_wait4(m, &status, 0, nullptr), m);
		}
		if (d) {
			UCHECK_EQ(rt_kill(d, SIGKILL), 0);
			UCHECK_EQ(rt_wait4(d, &status, 0, nullptr), d);
		}
	}
}
