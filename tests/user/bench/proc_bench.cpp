/*
 * What every program pays: the null system call, process creation and ending, running a
 * program, signal delivery, and reading the clock through the vDSO.
 */
#include "ubench.h"
#include "../rt/vdso.h"
#include <quarn/auxvec.h>
#include <quarn/signal.h>

namespace {

extern "C" void ubench_sig_restorer(void);
asm(".text\n"
    ".globl ubench_sig_restorer\n"
    "ubench_sig_restorer:\n"
    "\tmovl $15, %eax\n" /* rt_sigreturn */
    "\tsyscall\n"
    "\thlt\n");

volatile long signals_seen;
void on_usr1(int) { signals_seen = signals_seen + 1; }

/* Forks, runs fn in the child (which then exits 0) and waits: false when anything failed. */
bool fork_wait_each(ubench *b, void (*child)())
{
	bool ok = true;
	ubench_start(b);
	UBENCH_LOOP(b)
	{
		long pid = rt_fork();
		if (pid == 0) {
			if (child)
				child();
			rt_exit(0);
		}
		int status = -1;
		if (pid < 0 || rt_wait4(pid, &status, 0, nullptr) != pid || status != 0)
			ok = false;
	}
	ubench_stop(b);
	return ok;
}

void exec_tiny()
{
	static const char *const argv[] = { "/bin/ubench-tiny", nullptr };
	static const char *const envp[] = { nullptr };
	rt_execve(argv[0], argv, envp);
	rt_exit(127);
}

/* A real program: busybox's shell running "true", as `sh -c true` does. */
void exec_sh_true()
{
	static const char *const argv[] = { "sh", "-c", "true", nullptr };
	static const char *const envp[] = { "PATH=/bin", nullptr };
	rt_execve("/bin/busybox", argv, envp);
	rt_exit(127);
}

struct ts64 {
	long sec, nsec;
};

} // namespace

UBENCH(syscall, null, 1000)
{
	ubench_start(b);
	UBENCH_LOOP(b)
		rt_syscall0(__NR_getppid);
	ubench_stop(b);
}

UBENCH(proc, fork_exit_wait, 20)
{
	if (!fork_wait_each(b, nullptr))
		ubench_fail(b, "fork, exit or wait failed");
}

UBENCH(proc, fork_exec_exit_wait, 10)
{
	if (!fork_wait_each(b, exec_tiny))
		ubench_fail(b, "the small program did not run");
}

UBENCH(proc, sh_c_true, 5)
{
	if (!fork_wait_each(b, exec_sh_true))
		ubench_fail(b, "busybox sh -c true failed");
}

UBENCH(signal, kill_deliver_return, 500)
{
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_handler = (unsigned long)on_usr1;
	sa.sa_flags = SA_RESTORER;
	sa.sa_restorer = (unsigned long)ubench_sig_restorer;
	if (rt_syscall(__NR_rt_sigaction, SIGUSR1, (long)&sa, 0, sizeof(sigset_t)))
		return ubench_fail(b, "sigaction");
	long pid = rt_getpid();
	signals_seen = 0;
	ubench_start(b);
	UBENCH_LOOP(b)
		rt_kill(pid, SIGUSR1);
	ubench_stop(b);
	if (signals_seen != b->n)
		ubench_fail(b, "a signal was not delivered");
}

UBENCH(vdso, clock_gettime, 1000)
{
	rt_vdso v = {};
	if (!rt_vdso_parse(rt_getauxval(AT_SYSINFO_EHDR), &v))
		return ubench_fail(b, "no vDSO");
	auto gettime = (int (*)(int, ts64 *))rt_vdso_sym(&v, "__vdso_clock_gettime");
	if (!gettime)
		return ubench_fail(b, "no __vdso_clock_gettime");
	ts64 t;
	ubench_start(b);
	UBENCH_LOOP(b)
		gettime(1 /* monotonic */, &t);
	ubench_stop(b);
}
