/*
 * Process tracing from a tracer's seat: TRACEME and the first stop, reading and writing the
 * tracee's memory and registers, syscall stops (changing a result, skipping a call), attach,
 * seize and interrupt, the fork/exec/exit event stops, single stepping, register sets, and a
 * table of requests that must fail.
 */
#include "../rt/rt.h"
#include <quarn/signal.h>
#include <quarn/wait.h>
#include <quarn/ptrace.h>

namespace {

long pt(long req, long pid, unsigned long addr = 0, unsigned long data = 0)
{
	return rt_syscall(__NR_ptrace, req, pid, (long)addr, (long)data);
}

bool stopped(int status) { return (status & 0xff) == 0x7f; }
int stopsig(int status) { return (status >> 8) & 0xff; }
int stop_event(int status) { return status >> 16; }

/* Waits for pid (any kind of child) and returns the status. */
int wait_for(long pid)
{
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, __WALL, nullptr), pid);
	return status;
}

volatile unsigned long shared_word = 0x1234;

/* A child that asks to be traced and stops itself; fn runs after the tracer resumes it. */
long traced_child(int (*fn)())
{
	long pid = rt_fork();
	if (pid == 0) {
		if (pt(PTRACE_TRACEME, 0) != 0)
			rt_exit(100);
		rt_kill(rt_getpid(), SIGSTOP);
		rt_exit(fn());
	}
	UCHECK(pid > 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSTOP);
	return pid;
}

int check_poked() { return shared_word == 0x5678 ? 42 : 1; }

/* Spins until killed. */
[[noreturn]] void spin()
{
	for (;;)
		asm volatile("pause");
}

} // namespace

UCASE(ptrace_core, traceme_peek_poke_regs)
{
	shared_word = 0x1234;
	long pid = traced_child(check_poked);

	unsigned long word = 0;
	UCHECK_EQ(pt(PTRACE_PEEKDATA, pid, (unsigned long)&shared_word, (unsigned long)&word), 0);
	UCHECK_EQ(word, 0x1234ul);
	UCHECK_EQ(pt(PTRACE_POKEDATA, pid, (unsigned long)&shared_word, 0x5678), 0);
	/* Our own copy is untouched: the write went to the tracee's pages. */
	UCHECK_EQ(shared_word, 0x1234ul);

	struct user_regs_struct regs;
	UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
	UCHECK_EQ(regs.cs, 0x33ul);
	UCHECK_EQ(regs.ss, 0x2bul);
	UCHECK_EQ(regs.orig_ax, (unsigned long)__NR_kill);
	unsigned long v = 0;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, offsetof(struct user_regs_struct, ip), (unsigned long)&v), 0);
	UCHECK_EQ(v, regs.ip);
	/* Writing the same image back is accepted. */
	UCHECK_EQ(pt(PTRACE_SETREGS, pid, 0, (unsigned long)&regs), 0);

	siginfo_t si;
	UCHECK_EQ(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	UCHECK_EQ(si.si_signo, SIGSTOP);
	UCHECK_EQ(si.si_code, SI_USER);

	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 42);
}

namespace {
int syscall_body()
{
	long a = rt_syscall(__NR_getppid);
	long b = rt_syscall(__NR_getuid);
	return (a == 777 && b == -ENOSYS) ? 0 : 1;
}
} // namespace

UCASE(ptrace_core, syscall_stops)
{
	long pid = traced_child(syscall_body);
	UCHECK_EQ(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);

	/* getppid: entry, then exit with the result replaced. */
	UCHECK_EQ(pt(PTRACE_SYSCALL, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP | 0x80);
	struct ptrace_syscall_info info;
	UCHECK_EQ(pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info), 80);
	UCHECK_EQ(info.op, PTRACE_SYSCALL_INFO_ENTRY);
	UCHECK_EQ(info.entry.nr, (unsigned long)__NR_getppid);
	/* A zero-sized buffer copies nothing and tells the full size. */
	UCHECK_EQ(pt(PTRACE_GET_SYSCALL_INFO, pid, 0, 0), 80);

	UCHECK_EQ(pt(PTRACE_SYSCALL, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK_EQ(stopsig(status), SIGTRAP | 0x80);
	UCHECK_EQ(pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info), 33);
	UCHECK_EQ(info.op, PTRACE_SYSCALL_INFO_EXIT);
	UCHECK_EQ(info.exit.rval, rt_getpid());
	UCHECK_EQ(info.exit.is_error, 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, ax), 777), 0);

	/* getuid: skipped at entry by a call number no table has. */
	UCHECK_EQ(pt(PTRACE_SYSCALL, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK_EQ(stopsig(status), SIGTRAP | 0x80);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, orig_ax), (unsigned long)-1), 0);
	UCHECK_EQ(pt(PTRACE_SYSCALL, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK_EQ(stopsig(status), SIGTRAP | 0x80);
	UCHECK_EQ(pt(PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (unsigned long)&info), 33);
	UCHECK_EQ(info.exit.rval, -ENOSYS);
	UCHECK_EQ(info.exit.is_error, 1);

	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(ptrace_core, attach_detach)
{
	long pid = rt_fork();
	if (pid == 0)
		spin();
	UCHECK(pid > 0);
	UCHECK_EQ(pt(PTRACE_ATTACH, pid), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSTOP);
	/* Already traced: a second attach fails. */
	UCHECK_EQ(pt(PTRACE_ATTACH, pid), -EPERM);
	/* An invalid signal on detach leaves the tracee traced. */
	UCHECK_EQ(pt(PTRACE_DETACH, pid, 0, 65), -EIO);
	unsigned long v;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, 0, (unsigned long)&v), 0);
	UCHECK_EQ(pt(PTRACE_DETACH, pid, 0, 0), 0);
	/* No longer ours to trace. */
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, 0, (unsigned long)&v), -ESRCH);
	UCHECK_EQ(rt_kill(pid, RT_SIGKILL), 0);
	status = wait_for(pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}

UCASE(ptrace_core, seize_interrupt)
{
	long pid = rt_fork();
	if (pid == 0)
		spin();
	UCHECK(pid > 0);
	UCHECK_EQ(pt(PTRACE_SEIZE, pid, 1, 0), -EIO);
	UCHECK_EQ(pt(PTRACE_SEIZE, pid, 0, 0x400000), -EIO);
	UCHECK_EQ(pt(PTRACE_SEIZE, pid, 0, PTRACE_O_EXITKILL), 0);
	/* A seized tracee is not stopped: requests other than interrupt fail. */
	unsigned long v;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, 0, (unsigned long)&v), -ESRCH);
	UCHECK_EQ(pt(PTRACE_INTERRUPT, pid), 0);
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(stop_event(status), PTRACE_EVENT_STOP);
	siginfo_t si;
	UCHECK_EQ(pt(PTRACE_GETSIGINFO, pid, 0, (unsigned long)&si), 0);
	UCHECK_EQ(si.si_code, SIGTRAP | (PTRACE_EVENT_STOP << 8));
	/* Resuming from an event stop ignores the signal argument: kill it for real. */
	UCHECK_EQ(rt_kill(pid, RT_SIGKILL), 0);
	status = wait_for(pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}

namespace {
int fork_and_exit()
{
	long c = rt_fork();
	if (c == 0)
		rt_exit(7);
	int status = 0;
	if (rt_wait4(c, &status, 0, nullptr) != c)
		return 2;
	return rt_wifexited(status) && rt_wexitstatus(status) == 7 ? 9 : 3;
}
} // namespace

UCASE(ptrace_events, fork_and_exit_events)
{
	long pid = traced_child(fork_and_exit);
	UCHECK_EQ(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEFORK | PTRACE_O_TRACEEXIT), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);

	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_FORK << 8));
	unsigned long grandchild = 0;
	UCHECK_EQ(pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&grandchild), 0);
	UCHECK(grandchild > 0);

	/* The new child starts traced by us and stopped. */
	status = wait_for((long)grandchild);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSTOP);
	UCHECK_EQ(pt(PTRACE_CONT, (long)grandchild, 0, 0), 0);
	status = wait_for((long)grandchild);
	/* Its exit event, then its exit, which its real parent (the tracee) still reaps. */
	UCHECK_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXIT << 8));
	unsigned long msg = 0;
	UCHECK_EQ(pt(PTRACE_GETEVENTMSG, (long)grandchild, 0, (unsigned long)&msg), 0);
	UCHECK_EQ(msg, 7ul << 8);
	UCHECK_EQ(pt(PTRACE_CONT, (long)grandchild, 0, 0), 0);
	status = wait_for((long)grandchild);
	UCHECK(rt_wifexited(status));

	/* The tracee's SIGCHLD is reported to us first; pass it on. */
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	while (stopped(status) && stopsig(status) == SIGCHLD) {
		UCHECK_EQ(pt(PTRACE_CONT, pid, 0, SIGCHLD), 0);
		status = wait_for(pid);
	}
	UCHECK_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXIT << 8));
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 9);
}

namespace {
int exec_probe()
{
	const char *argv[] = { "/init", nullptr };
	const char *envp[] = { "utest_probe=exit0", nullptr };
	rt_execve("/init", argv, envp);
	return 99;
}
} // namespace

UCASE(ptrace_events, exec_event_and_legacy_sigtrap)
{
	/* With the option: an event stop whose message is the pid before exec. */
	long pid = traced_child(exec_probe);
	UCHECK_EQ(pt(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACEEXEC), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK_EQ(status >> 8, SIGTRAP | (PTRACE_EVENT_EXEC << 8));
	unsigned long msg = 0;
	UCHECK_EQ(pt(PTRACE_GETEVENTMSG, pid, 0, (unsigned long)&msg), 0);
	UCHECK_EQ((long)msg, pid);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* Without it: a plain SIGTRAP after the exec, which the tracer may cancel. */
	pid = traced_child(exec_probe);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGTRAP);
	UCHECK_EQ(stop_event(status), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(ptrace_core, signal_injection_and_masks)
{
	long pid = rt_fork();
	if (pid == 0)
		spin();
	UCHECK(pid > 0);
	UCHECK_EQ(pt(PTRACE_ATTACH, pid), 0);
	int status = wait_for(pid);
	UCHECK_EQ(stopsig(status), SIGSTOP);

	/* A signal sent while stopped is reported to the tracer first; cancelling drops it. */
	UCHECK_EQ(rt_kill(pid, SIGUSR1), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	status = wait_for(pid);
	UCHECK_EQ(stopsig(status), SIGUSR1);

	unsigned long mask = ~0ul;
	UCHECK_EQ(pt(PTRACE_SETSIGMASK, pid, 4, (unsigned long)&mask), -EINVAL);
	UCHECK_EQ(pt(PTRACE_SETSIGMASK, pid, 8, (unsigned long)&mask), 0);
	unsigned long got = 0;
	UCHECK_EQ(pt(PTRACE_GETSIGMASK, pid, 8, (unsigned long)&got), 0);
	/* SIGKILL and SIGSTOP cannot be blocked. */
	UCHECK_EQ(got, ~0ul & ~((1ul << (RT_SIGKILL - 1)) | (1ul << (SIGSTOP - 1))));
	mask = 0;
	UCHECK_EQ(pt(PTRACE_SETSIGMASK, pid, 8, (unsigned long)&mask), 0);

	struct ptrace_peeksiginfo_args args = { 0, 0, 0 };
	siginfo_t recs[2];
	UCHECK_EQ(pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)recs), 0);
	args.nr = 2;
	args.off = 100;
	UCHECK_EQ(pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)recs), 0);
	args.flags = 2;
	UCHECK_EQ(pt(PTRACE_PEEKSIGINFO, pid, (unsigned long)&args, (unsigned long)recs), -EINVAL);

	/* Replacing the signal on resume: SIGUSR1's default action ends the tracee. */
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, SIGUSR1), 0);
	status = wait_for(pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGUSR1);
}

namespace {
int step_body()
{
	volatile int x = 0;
	for (int i = 0; i < 5; i++)
		x = x + i;
	return x == 10 ? 0 : 1;
}
} // namespace

UCASE(ptrace_core, single_step)
{
	long pid = traced_child(step_body);
	unsigned long prev_ip = 0;
	for (int i = 0; i < 20; i++) {
		UCHECK_EQ(pt(PTRACE_SINGLESTEP, pid, 0, 0), 0);
		int status = wait_for(pid);
		UCHECK(stopped(status));
		UCHECK_EQ(stopsig(status), SIGTRAP);
		struct user_regs_struct regs;
		UCHECK_EQ(pt(PTRACE_GETREGS, pid, 0, (unsigned long)&regs), 0);
		UCHECK(regs.ip != prev_ip);
		/* The trap flag the kernel set is hidden from the tracer. */
		UCHECK_EQ(regs.flags & 0x100, 0ul);
		prev_ip = regs.ip;
	}
	/* Continuing ends the stepping: the tracee runs to its exit. */
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

namespace {
int zero() { return 0; }
} // namespace

UCASE(ptrace_regs, user_area_and_regsets)
{
	long pid = traced_child(zero);
	unsigned long v = 1;
	struct {
		unsigned long off;
		long peek;  /* expected PEEKUSR result */
		unsigned long poke;
		long pokeres; /* expected POKEUSR result */
	} rows[] = {
		{ 216, 0, 0, -EIO },        /* inside the area, outside registers */
		{ 3, -EIO, 0, -EIO },       /* misaligned */
		{ 928, -EIO, 0, -EIO },     /* past the end */
		{ offsetof(struct user_regs_struct, cs), 0, 0, -EIO }, /* null code selector */
		{ offsetof(struct user_regs_struct, ss), 0, 0, -EIO },
		{ offsetof(struct user_regs_struct, cs), 0, 0x30, -EIO }, /* kernel privilege */
		{ offsetof(struct user_regs_struct, fs), 0, 0, 0 },   /* null fs is fine */
		{ offsetof(struct user_regs_struct, fs_base), 0, 0x800000000000ul, -EIO },
		{ PTRACE_USER_DEBUGREG + 4 * 8, 0, 1, -EIO },          /* DR4 */
	};
	for (auto &r : rows) {
		UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, r.off, (unsigned long)&v), r.peek);
		UCHECK_EQ(pt(PTRACE_POKEUSR, pid, r.off, r.poke), r.pokeres);
	}
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, 216, (unsigned long)&v), 0);
	UCHECK_EQ(v, 0ul);

	/* Flags: IF and IOPL stay as they were whatever the tracer writes. */
	unsigned long flags;
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, offsetof(struct user_regs_struct, flags), (unsigned long)&flags), 0);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, flags), 0x3000), 0);
	UCHECK_EQ(pt(PTRACE_PEEKUSR, pid, offsetof(struct user_regs_struct, flags), (unsigned long)&v), 0);
	UCHECK_EQ(v & 0x3200, flags & 0x3200);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, flags), flags), 0);

	/* Register sets: the length is clipped to the set and must be a multiple of 8. */
	unsigned char buf[1024];
	struct {
		void *base;
		unsigned long len;
	} iov = { buf, sizeof(buf) };
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov), 0);
	UCHECK_EQ(iov.len, 216ul);
	iov.len = 7;
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov), -EINVAL);
	iov.len = 216;
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, 0x12345, (unsigned long)&iov), -EINVAL);
	iov.len = sizeof(buf);
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_PRFPREG, (unsigned long)&iov), 0);
	UCHECK_EQ(iov.len, 512ul);
	unsigned int mxcsr;
	memcpy(&mxcsr, buf + 24, 4);
	UCHECK_EQ(mxcsr, 0x1f80u);
	UCHECK_EQ(pt(PTRACE_GETFPREGS, pid, 0, (unsigned long)buf), 0);
	UCHECK_EQ(pt(PTRACE_SETFPREGS, pid, 0, (unsigned long)buf), 0);
	iov.base = (void *)0x10;
	iov.len = 216;
	UCHECK_EQ(pt(PTRACE_GETREGSET, pid, NT_PRSTATUS, (unsigned long)&iov), -EFAULT);

	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(rt_wifexited(status));
}

UCASE(ptrace_regs, noncanonical_ip_is_sigsegv)
{
	long pid = traced_child(zero);
	UCHECK_EQ(pt(PTRACE_POKEUSR, pid, offsetof(struct user_regs_struct, ip), 0x8000000000000000ul), 0);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	/* The fault on the way back is reported to the tracer as SIGSEGV, then kills. */
	int status = wait_for(pid);
	UCHECK(stopped(status));
	UCHECK_EQ(stopsig(status), SIGSEGV);
	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, SIGSEGV), 0);
	status = wait_for(pid);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
}

UCASE(ptrace_bad, hostile_requests)
{
	/* Not a tracee, no such pid, ourselves, a kernel thread. */
	long other = rt_fork();
	if (other == 0)
		spin();
	UCHECK(other > 0);
	unsigned long v;
	UCHECK_EQ(pt(PTRACE_PEEKDATA, other, 0, (unsigned long)&v), -ESRCH);
	UCHECK_EQ(pt(PTRACE_CONT, other, 0, 0), -ESRCH);
	UCHECK_EQ(pt(PTRACE_PEEKDATA, 0x3fffffff, 0, (unsigned long)&v), -ESRCH);
	UCHECK_EQ(pt(PTRACE_ATTACH, rt_getpid()), -EPERM);
	UCHECK_EQ(pt(PTRACE_ATTACH, 2), -EPERM);
	rt_kill(other, RT_SIGKILL);
	wait_for(other);

	long pid = traced_child(zero);
	struct {
		long req;
		unsigned long addr, data;
		long want;
	} rows[] = {
		{ 0x7777, 0, 0, -EIO },                                   /* unknown request */
		{ PTRACE_PEEKDATA, 0, (unsigned long)&v, -EIO },          /* unmapped in the tracee */
		{ PTRACE_PEEKDATA, 0xffff800000000000ul, (unsigned long)&v, -EIO }, /* kernel address */
		{ PTRACE_PEEKDATA, (unsigned long)&shared_word, 0, -EFAULT }, /* bad result pointer */
		{ PTRACE_POKEDATA, 0x1000, 0, -EIO },
		{ PTRACE_SETOPTIONS, 0, 0x400000, -EINVAL },
		{ PTRACE_GETREGS, 0, 0, -EFAULT },
		{ PTRACE_SETREGS, 0, 0xffff800000000000ul, -EFAULT },
		{ PTRACE_GETSIGINFO, 0, 0, -EFAULT },
		{ PTRACE_GETEVENTMSG, 0, 8, -EFAULT },
		{ PTRACE_CONT, 0, 65, -EIO },                            /* not a signal */
		{ PTRACE_GETFPXREGS, 0, (unsigned long)&v, -EIO },       /* 32-bit tracers only */
		{ PTRACE_LISTEN, 0, 0, -EIO },                           /* not seized */
		{ PTRACE_INTERRUPT, 0, 0, -EIO },
	};
	for (auto &r : rows)
		UCHECK_EQ(pt(r.req, pid, r.addr, r.data), r.want);

	UCHECK_EQ(pt(PTRACE_CONT, pid, 0, 0), 0);
	int status = wait_for(pid);
	UCHECK(rt_wifexited(status));

	/* A second TRACEME in a traced process fails. */
	long c = rt_fork();
	if (c == 0) {
		long a = pt(PTRACE_TRACEME, 0);
		long b = pt(PTRACE_TRACEME, 0);
		rt_exit(a == 0 && b == -EPERM ? 0 : 1);
	}
	status = wait_for(c);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}

UCASE(ptrace_core, exitkill_on_tracer_exit)
{
	/* A middle process seizes a spinner with EXITKILL and exits: the spinner dies with it. */
	long spinner = rt_fork();
	if (spinner == 0)
		spin();
	UCHECK(spinner > 0);
	long mid = rt_fork();
	if (mid == 0)
		rt_exit(pt(PTRACE_SEIZE, spinner, 0, PTRACE_O_EXITKILL) == 0 ? 0 : 1);
	int status = wait_for(mid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	status = wait_for(spinner);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}

UCASE(ptrace_core, zombie_tracee_handed_back)
{
	/* A sibling traces our child; the child dies; the tracer sees the exit first, then we do. */
	long child = rt_fork();
	if (child == 0)
		spin();
	UCHECK(child > 0);
	long tracer = rt_fork();
	if (tracer == 0) {
		if (pt(PTRACE_ATTACH, child) != 0)
			rt_exit(1);
		int st = 0;
		if (rt_wait4(child, &st, __WALL, nullptr) != child || !stopped(st))
			rt_exit(2);
		if (pt(PTRACE_CONT, child, 0, 0) != 0)
			rt_exit(3);
		rt_kill(child, RT_SIGKILL);
		/* Once it is a zombie, PTRACE_KILL is a no-op that succeeds. */
		siginfo_t si;
		if (rt_syscall(__NR_waitid, P_PID, child, (long)&si, WEXITED | WNOWAIT | __WALL) != 0)
			rt_exit(4);
		if (pt(PTRACE_KILL, child) != 0)
			rt_exit(5);
		if (rt_wait4(child, &st, __WALL, nullptr) != child || !rt_wifsignaled(st))
			rt_exit(6);
		rt_exit(0);
	}
	UCHECK(tracer > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(tracer, &status, 0, nullptr), tracer);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	/* The real parent still gets its child's exit. */
	UCHECK_EQ(rt_wait4(child, &status, 0, nullptr), child);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), RT_SIGKILL);
}

namespace {
int in_port_0x80()
{
	unsigned char v;
	asm volatile("inb $0x80, %0" : "=a"(v));
	return 0;
}
int iopl_then_in(void *arg)
{
	long level = (long)arg;
	if (rt_syscall(__NR_iopl, level) != 0)
		return 1;
	return in_port_0x80();
}
int iopl_unprivileged(void *)
{
	/* Drop to an ordinary user: raising needs the raw-I/O capability, lowering does not. */
	if (rt_syscall(__NR_setresuid, 65534, 65534, 65534) != 0)
		return 1;
	if (rt_syscall(__NR_iopl, 3) != -EPERM)
		return 2;
	if (rt_syscall(__NR_iopl, 0) != 0)
		return 3;
	return 0;
}
} // namespace

UCASE(ptrace_bad, iopl_and_personality)
{
	/* Level 3 lets user mode use the I/O instructions; level 0 makes them fault. */
	int status = rt_run_child(iopl_then_in, (void *)3);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	status = rt_run_child(iopl_then_in, (void *)0);
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), SIGSEGV);
	UCHECK_EQ(rt_syscall(__NR_iopl, 4), -EINVAL);
	status = rt_run_child(iopl_unprivileged, nullptr);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);

	/* personality: all ones only reads; anything else replaces the word. */
	long old = rt_syscall(__NR_personality, 0xffffffff);
	UCHECK(old >= 0);
	UCHECK_EQ(rt_syscall(__NR_personality, 0x0040000), old);
	UCHECK_EQ(rt_syscall(__NR_personality, 0xffffffff), 0x0040000);
	UCHECK_EQ(rt_syscall(__NR_personality, old), 0x0040000);
	UCHECK_EQ(rt_syscall(__NR_personality, 0xffffffff), old);
}

namespace {
long victim_pid;
int unprivileged_attach(void *)
{
	if (rt_syscall(__NR_setresuid, 65534, 65534, 65534) != 0)
		return 1;
	/* Another user's process: the credential check (and Yama's scope) refuse. */
	if (pt(PTRACE_ATTACH, victim_pid) != -EPERM)
		return 2;
	if (pt(PTRACE_SEIZE, victim_pid, 0, 0) != -EPERM)
		return 3;
	/* Not a tracee of ours either. */
	unsigned long v;
	if (pt(PTRACE_PEEKDATA, victim_pid, 0, (unsigned long)&v) != -ESRCH)
		return 4;
	return 0;
}
} // namespace

UCASE(ptrace_bad, unprivileged_attach_refused)
{
	victim_pid = rt_fork();
	if (victim_pid == 0)
		spin();
	UCHECK(victim_pid > 0);
	int status = rt_run_child(unprivileged_attach, nullptr);
	rt_kill(victim_pid, RT_SIGKILL);
	wait_for(victim_pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
}
