/*
 * Processes from user space: fork, vfork and clone semantics, clone3's argument checks, thread
 * exit with CLONE_CHILD_CLEARTID, exit_group, wait4/waitid flags, orphans and subreapers,
 * credentials with their EPERM cases, limits, prctl, sessions and groups, affinity, uname and
 * the FS base.
 */
#include "../rt/rt.h"
#include <quarn/sched.h>
#include <quarn/wait.h>
#include <quarn/resource.h>
#include <quarn/prctl.h>
#include <quarn/futex.h>
#include <quarn/utsname.h>

static long sys(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
	return rt_syscall(nr, a, b, c, d, e);
}

/* Forks a child that runs fn and exits with its result; returns the child's pid. */
template <typename F> static long spawn(F fn)
{
	long pid = rt_fork();
	if (pid == 0)
		rt_syscall(__NR_exit, fn());
	return pid;
}

static int wait_exit_code(long pid)
{
	int status = -1;
	long r = rt_wait4(pid, &status, 0, nullptr);
	if (r != pid || !rt_wifexited(status))
		return -1000;
	return rt_wexitstatus(status);
}

/* clone with a stack of its own: the child runs fn(arg) and exits with its result. */
static long clone_on_stack(unsigned long flags, void *stack_top, int *ptid, int *ctid, int (*fn)(void *), void *arg)
{
	register long r10 asm("r10") = (long)ctid;
	register long r8 asm("r8") = 0;
	register long r9 asm("r9") = (long)fn;
	register long r12 asm("r12") = (long)arg;
	long ret;
	asm volatile("syscall\n\t"
		     "testq %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "xorl %%ebp, %%ebp\n\t"
		     "movq %%r12, %%rdi\n\t"
		     "callq *%%r9\n\t"
		     "movl %%eax, %%edi\n\t"
		     "movl $60, %%eax\n\t"
		     "syscall\n\t"
		     "ud2\n"
		     "1:"
		     : "=a"(ret)
		     : "a"((long)__NR_clone), "D"(flags), "S"(stack_top), "d"(ptid), "r"(r10), "r"(r8), "r"(r9),
		       "r"(r12)
		     : "rcx", "r11", "memory");
	return ret;
}

UCASE(proc, fork_exit_status_and_echild)
{
	long pid = spawn([] { return 7; });
	UCHECK(pid > 0);
	UCHECK_EQ(wait_exit_code(pid), 7);
	/* Reaped: nothing is left to wait for. */
	UCHECK_EQ(rt_wait4(-1, nullptr, 0, nullptr), -ECHILD);
	UCHECK_EQ(rt_wait4(pid, nullptr, 0, nullptr), -ECHILD);
}

UCASE(proc, vfork_parent_waits_for_child)
{
	static volatile int shared;
	shared = 0;
	long pid = sys(__NR_vfork);
	if (pid == 0) {
		/* The parent's memory and stack: the parent sleeps until this exits. */
		shared = 42;
		rt_syscall(__NR_exit, 3);
	}
	UCHECK(pid > 0);
	UCHECK_EQ(shared, 42);
	UCHECK_EQ(wait_exit_code(pid), 3);
}

UCASE(proc, clone_flag_conflicts)
{
	static const struct {
		unsigned long flags;
		long want;
	} rows[] = {
		{ CLONE_THREAD, -EINVAL },                         /* a thread needs the handlers shared */
		{ CLONE_SIGHAND, -EINVAL },                        /* shared handlers need shared memory */
		{ CLONE_NEWNS | CLONE_FS, -EINVAL },
		{ CLONE_NEWUSER | CLONE_FS, -EINVAL },
		{ CLONE_PIDFD | CLONE_PARENT_SETTID, -EINVAL },    /* one pointer for both in the old call */
	};
	for (auto &r : rows) {
		int ptid = 0;
		long ret = sys(__NR_clone, (long)(r.flags | 17), 0, (long)&ptid, 0, 0);
		if (ret == 0)
			rt_syscall(__NR_exit, 0);
		if (ret > 0)
			wait_exit_code(ret);
		if (ret != r.want)
			rt_printf("  clone flags %lx: %ld, want %ld\n", r.flags, ret, r.want);
		UCHECK_EQ(ret, r.want);
	}
}

UCASE(proc, clone3_argument_checks)
{
	struct {
		struct clone_args a;
		unsigned char tail[16];
	} blk;
	struct row {
		const char *what;
		size_t size;
		unsigned long long flags, exit_signal, stack, stack_size;
		unsigned char tail_byte;
		long want;
	};
	static char stack_area[4096];
	const row rows[] = {
		{ "size 63", 63, 0, 17, 0, 0, 0, -EINVAL },
		{ "size 4097", 4097, 0, 17, 0, 0, 0, -E2BIG },
		{ "non-zero tail", 72, 0, 17, 0, 0, 1, -E2BIG },
		{ "signal 65", 64, 0, 65, 0, 0, 0, -EINVAL },
		{ "thread with signal", 64, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM, 17, 0, 0, 0, -EINVAL },
		{ "stack without size", 64, 0, 17, (unsigned long long)stack_area, 0, 0, -EINVAL },
		{ "size without stack", 64, 0, 17, 0, 4096, 0, -EINVAL },
		{ "low byte flags", 64, 17, 17, 0, 0, 0, -EINVAL },
		{ "detached", 64, CLONE_DETACHED, 17, 0, 0, 0, -EINVAL },
		{ "zero tail accepted", 72, 0, 17, 0, 0, 0, 1 },
	};
	for (auto &r : rows) {
		memset(&blk, 0, sizeof(blk));
		blk.a.flags = r.flags;
		blk.a.exit_signal = r.exit_signal;
		blk.a.stack = r.stack;
		blk.a.stack_size = r.stack_size;
		blk.tail[7] = r.tail_byte;
		/* A size beyond the block reads past it: only the checks before any copy are reached. */
		long ret = sys(__NR_clone3, (long)&blk, (long)r.size);
		if (ret == 0)
			rt_syscall(__NR_exit, 0);
		if (ret > 0) {
			UCHECK_EQ(wait_exit_code(ret), 0);
			ret = 1;
		}
		if (ret != r.want)
			rt_printf("  clone3 %s: %ld, want %ld\n", r.what, ret, r.want);
		UCHECK_EQ(ret, r.want);
	}
}

static int thread_fn(void *arg)
{
	*(volatile int *)arg = 1;
	return 0;
}

/* A thread's exit clears its tid word and wakes the futex on it; its group is the caller's. */
UCASE(proc, clone_thread_child_cleartid)
{
	static char stack[16384] __attribute__((aligned(16)));
	static volatile int ran;
	static int ctid, ptid;
	ran = 0;
	unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			      CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
	ctid = -1;
	long tid = clone_on_stack(flags, stack + sizeof(stack), &ptid, &ctid, thread_fn, (void *)&ran);
	UCHECK(tid > 0);
	UCHECK_EQ(ptid, tid);
	for (;;) {
		int v = __atomic_load_n(&ctid, __ATOMIC_ACQUIRE);
		if (v == 0)
			break;
		long r = sys(__NR_futex, (long)&ctid, FUTEX_WAIT, v, 0, 0);
		UCHECK(r == 0 || r == -EAGAIN || r == -EINTR);
	}
	UCHECK_EQ(ran, 1);
	/* A thread is not a child: nothing to wait for. */
	UCHECK_EQ(rt_wait4(-1, nullptr, WNOHANG, nullptr), -ECHILD);
}

static int sleeper_fn(void *)
{
	static int never;
	for (;;)
		rt_syscall(__NR_futex, (long)&never, FUTEX_WAIT, 0, 0, 0);
}

/* exit_group ends every thread of the process: the parent sees the group's status. */
UCASE(proc, exit_group_kills_threads)
{
	long pid = spawn([] {
		static char stack[16384] __attribute__((aligned(16)));
		unsigned long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;
		if (clone_on_stack(flags, stack + sizeof(stack), nullptr, nullptr, sleeper_fn, nullptr) <= 0)
			return 99;
		rt_syscall(__NR_exit_group, 5);
		return 98;
	});
	UCHECK(pid > 0);
	UCHECK_EQ(wait_exit_code(pid), 5);
}

UCASE(proc, wait_flags)
{
	int pipe_fds[2];
	UCHECK_EQ(sys(__NR_pipe, (long)pipe_fds), 0);
	long pid = rt_fork();
	if (pid == 0) {
		char c;
		rt_syscall(__NR_read, pipe_fds[0], (long)&c, 1);
		rt_syscall(__NR_exit, 4);
	}
	UCHECK(pid > 0);
	/* Still running: WNOHANG reports nothing. */
	UCHECK_EQ(rt_wait4(pid, nullptr, WNOHANG, nullptr), 0);
	UCHECK_EQ(sys(__NR_waitid, P_PID, pid, 0, WEXITED | WNOHANG, 0), 0);
	/* Options outside the set and waitid without an event are refused. */
	UCHECK_EQ(rt_wait4(pid, nullptr, 0x10000, nullptr), -EINVAL);
	UCHECK_EQ(sys(__NR_waitid, P_PID, pid, 0, WNOHANG, 0), -EINVAL);
	rt_write(pipe_fds[1], "x", 1);
	/* WNOWAIT reports the zombie and leaves it. */
	int info[32];
	memset(info, 0, sizeof(info));
	UCHECK_EQ(sys(__NR_waitid, P_PID, pid, (long)info, WEXITED | WNOWAIT, 0), 0);
	UCHECK_EQ(info[0], 17); /* SIGCHLD */
	UCHECK_EQ(info[2], 1);  /* CLD_EXITED */
	UCHECK_EQ(info[4], pid);
	UCHECK_EQ(info[6], 4);
	struct rusage ru;
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, &ru), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 4);
	UCHECK(ru.ru_utime.tv_usec >= 0 && ru.ru_utime.tv_usec < 1000000);
	UCHECK(ru.ru_stime.tv_usec >= 0 && ru.ru_stime.tv_usec < 1000000);
}

/* An orphan goes to the nearest subreaper, which can reap it. */
UCASE(proc, orphan_goes_to_subreaper)
{
	UCHECK_EQ(sys(__NR_prctl, PR_SET_CHILD_SUBREAPER, 1), 0);
	int is = 0;
	UCHECK_EQ(sys(__NR_prctl, PR_GET_CHILD_SUBREAPER, (long)&is), 0);
	UCHECK_EQ(is, 1);
	long me = rt_getpid();
	static int gc_pipe[2];
	UCHECK_EQ(sys(__NR_pipe, (long)gc_pipe), 0);
	long child = rt_fork();
	if (child == 0) {
		long gc = rt_fork();
		if (gc == 0) {
			/* Wait until the middle process has gone and we belong to the subreaper. */
			while (rt_syscall(__NR_getppid) != me)
				rt_syscall(__NR_sched_yield);
			rt_syscall(__NR_exit, 9);
		}
		rt_write(gc_pipe[1], &gc, sizeof(gc));
		rt_syscall(__NR_exit, 0);
	}
	long gc = 0;
	UCHECK_EQ(rt_syscall(__NR_read, gc_pipe[0], (long)&gc, sizeof(gc)), (long)sizeof(gc));
	UCHECK_EQ(wait_exit_code(child), 0);
	UCHECK_EQ(wait_exit_code(gc), 9);
}

UCASE(proc, credentials_and_eperm)
{
	long pid = spawn([] {
		if (rt_syscall(__NR_getuid) != 0)
			return 1;
		if (rt_syscall(__NR_setgroups, 0, 0) != 0)
			return 2;
		if (rt_syscall(__NR_setresgid, 100, 100, 100) != 0)
			return 3;
		if (rt_syscall(__NR_setresuid, 1000, 1000, 2000) != 0)
			return 4;
		unsigned int r = 0, e = 0, s = 0;
		rt_syscall(__NR_getresuid, (long)&r, (long)&e, (long)&s);
		if (r != 1000 || e != 1000 || s != 2000)
			return 5;
		/* Only the three IDs the process has are allowed now. */
		if (rt_syscall(__NR_setuid, 0) != -EPERM)
			return 6;
		if (rt_syscall(__NR_setresuid, -1, 2000, -1) != 0)
			return 7;
		if (rt_syscall(__NR_geteuid) != 2000)
			return 8;
		if (rt_syscall(__NR_setgroups, 0, 0) != -EPERM)
			return 9;
		if (rt_syscall(__NR_setgid, 0) != -EPERM)
			return 10;
		/* setfsuid reports the old ID even when it refuses the change. */
		if (rt_syscall(__NR_setfsuid, 0) != 2000)
			return 11;
		if (rt_syscall(__NR_setfsuid, -1) != 2000)
			return 12;
		return 0;
	});
	UCHECK_EQ(wait_exit_code(pid), 0);
}

UCASE(proc, prlimit_rules)
{
	struct rlimit64 old, n;
	UCHECK_EQ(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, 0, (long)&old), 0);
	UCHECK(old.rlim_cur <= old.rlim_max);
	n.rlim_cur = 10;
	n.rlim_max = 5;
	UCHECK_EQ(sys(__NR_prlimit64, 0, RLIMIT_NOFILE, (long)&n, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_prlimit64, 0, 99, 0, (long)&old), -EINVAL);
	UCHECK_EQ(sys(__NR_prlimit64, 0x7fffff00, RLIMIT_NOFILE, 0, (long)&old), -ESRCH);
	long pid = spawn([] {
		struct rlimit64 l = { 16, 32 };
		if (rt_syscall(__NR_prlimit64, 0, RLIMIT_NOFILE, (long)&l, 0) != 0)
			return 1;
		struct rlimit g;
		if (rt_syscall(__NR_getrlimit, RLIMIT_NOFILE, (long)&g) != 0 || g.rlim_cur != 16 || g.rlim_max != 32)
			return 2;
		if (rt_syscall(__NR_setresuid, 1000, 1000, 1000) != 0)
			return 3;
		/* Without CAP_SYS_RESOURCE the hard limit only goes down. */
		l = { 16, 64 };
		if (rt_syscall(__NR_prlimit64, 0, RLIMIT_NOFILE, (long)&l, 0) != -EPERM)
			return 4;
		l = { 8, 16 };
		if (rt_syscall(__NR_prlimit64, 0, RLIMIT_NOFILE, (long)&l, 0) != 0)
			return 5;
		return 0;
	});
	UCHECK_EQ(wait_exit_code(pid), 0);
}

UCASE(proc, prctl_name_and_pdeathsig)
{
	char name[32];
	UCHECK_EQ(sys(__NR_prctl, PR_SET_NAME, (long)"abcdefghijklmnopqrst"), 0);
	memset(name, 'x', sizeof(name));
	UCHECK_EQ(sys(__NR_prctl, PR_GET_NAME, (long)name), 0);
	UCHECK(!strcmp(name, "abcdefghijklmno")); /* 15 characters and the terminator */
	UCHECK_EQ(sys(__NR_prctl, PR_SET_PDEATHSIG, 65), -EINVAL);
	UCHECK_EQ(sys(__NR_prctl, PR_SET_PDEATHSIG, 9), 0);
	int sig = 0;
	UCHECK_EQ(sys(__NR_prctl, PR_GET_PDEATHSIG, (long)&sig), 0);
	UCHECK_EQ(sig, 9);
	UCHECK_EQ(sys(__NR_prctl, PR_SET_PDEATHSIG, 0), 0);
	UCHECK_EQ(sys(__NR_prctl, PR_SET_NO_NEW_PRIVS, 2, 0, 0, 0), -EINVAL);
	UCHECK_EQ(sys(__NR_prctl, 0x7fff), -EINVAL);
}

UCASE(proc, sessions_and_groups)
{
	long pid = spawn([] {
		long me = rt_syscall(__NR_getpid);
		if (rt_syscall(__NR_setsid) != me)
			return 1;
		if (rt_syscall(__NR_getsid, 0) != me || rt_syscall(__NR_getpgrp) != me)
			return 2;
		/* A session leader cannot start another session or change its group. */
		if (rt_syscall(__NR_setsid) != -EPERM)
			return 3;
		if (rt_syscall(__NR_setpgid, 0, 0) != -EPERM)
			return 4;
		if (rt_syscall(__NR_getpgid, 0x7fffff00) != -ESRCH)
			return 5;
		long c = rt_syscall(__NR_fork);
		if (c == 0) {
			/* A group that does not exist in this session cannot be joined. */
			if (rt_syscall(__NR_setpgid, 0, 0x7fffff00) != -EPERM)
				rt_syscall(__NR_exit, 1);
			if (rt_syscall(__NR_setpgid, 0, 0) != 0 || rt_syscall(__NR_getpgrp) != rt_syscall(__NR_getpid))
				rt_syscall(__NR_exit, 2);
			rt_syscall(__NR_exit, 0);
		}
		int status = 0;
		if (rt_syscall(__NR_wait4, c, (long)&status, 0, 0) != c || status != 0)
			return 6;
		return 0;
	});
	UCHECK_EQ(wait_exit_code(pid), 0);
}

UCASE(proc, affinity_and_uname)
{
	unsigned long mask[16];
	memset(mask, 0, sizeof(mask));
	long n = sys(__NR_sched_getaffinity, 0, sizeof(mask), (long)mask);
	UCHECK(n > 0);
	UCHECK(mask[0] & 1);
	UCHECK_EQ(sys(__NR_sched_getaffinity, 0, 3, (long)mask), -EINVAL);
	unsigned long one = 1;
	UCHECK_EQ(sys(__NR_sched_setaffinity, 0, sizeof(one), (long)&one), 0);
	unsigned int cpu = 99;
	UCHECK_EQ(sys(__NR_getcpu, (long)&cpu, 0, 0), 0);
	UCHECK_EQ(cpu, 0);
	unsigned long none = 0;
	UCHECK_EQ(sys(__NR_sched_setaffinity, 0, sizeof(none), (long)&none), -EINVAL);
	UCHECK_EQ(sys(__NR_sched_yield), 0);

	struct new_utsname u;
	UCHECK_EQ(sys(__NR_uname, (long)&u), 0);
	UCHECK(!strcmp(u.sysname, "Quarn"));
	UCHECK(!strcmp(u.machine, "x86_64"));
}

UCASE(proc, arch_prctl_fs_base)
{
	unsigned long base = 0;
	UCHECK_EQ(sys(__NR_arch_prctl, ARCH_GET_FS, (long)&base), 0);
	/* The highest allowed base, one above it, then the original back. */
	UCHECK_EQ(sys(__NR_arch_prctl, ARCH_SET_FS, 0x7FFFFFFFEFFFL), 0);
	unsigned long got = 0;
	UCHECK_EQ(sys(__NR_arch_prctl, ARCH_GET_FS, (long)&got), 0);
	UCHECK_EQ(sys(__NR_arch_prctl, ARCH_SET_FS, 0x7FFFFFFFF000L), -EPERM);
	UCHECK_EQ(sys(__NR_arch_prctl, ARCH_SET_FS, (long)base), 0);
	UCHECK_EQ(got, 0x7FFFFFFFEFFFL);
	UCHECK_EQ(sys(__NR_arch_prctl, 0x9999, 0), -EINVAL);
}
