/*
 * Exec by a process that shares its signal-handler table with its parent (clone with
 * CLONE_SIGHAND, without CLONE_THREAD): the exec succeeds with a private table, the new
 * program starts with default actions, and the parent's handlers are left as they were.
 */
#include "../rt/rt.h"
#include <quarn/sched.h>
#include <quarn/signal.h>

namespace {

struct ksigaction {
	unsigned long handler, flags, restorer, mask;
};

void usr1_handler(int) {}

unsigned long usr1_action()
{
	ksigaction old = {};
	rt_syscall(__NR_rt_sigaction, SIGUSR1, 0, (long)&old, 8);
	return old.handler;
}

} // namespace

UPROBE(usr1_default)
{
	return usr1_action() == 0 /* SIG_DFL */ ? 0 : 1;
}

UCASE(exec_sighand, shared_table_unshared_at_exec)
{
	ksigaction act = { (unsigned long)usr1_handler, 0, 0, 0 };
	UCHECK_EQ(rt_syscall(__NR_rt_sigaction, SIGUSR1, (long)&act, 0, 8), 0);

	/* vfork-like: the child runs on our stack until it execs, sharing our handlers. */
	long pid = rt_syscall(__NR_clone, CLONE_VM | CLONE_VFORK | CLONE_SIGHAND | SIGCHLD, 0, 0, 0, 0);
	if (pid == 0) {
		static const char *const argv[] = { "/init", nullptr };
		static const char *const envp[] = { "utest_probe=usr1_default", nullptr };
		rt_execve("/init", argv, envp);
		rt_syscall(__NR_exit, 99);
	}
	UCHECK(pid > 0);
	int status = -1;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 0);
	UCHECK_EQ(usr1_action(), (unsigned long)usr1_handler);
}
