/*
 * x32 programs: /bin/x32 (tests/userx32, a freestanding -mx32 program) started from here with
 * execve. Each check runs inside the x32 program and reports through its exit status; the
 * start-up, the output and a 64-bit tracer's view are checked from this side.
 */
#include "../rt/rt.h"
#include <quarn/ptrace.h>
#include <quarn/elf.h>

static const char *const x32_env[] = { "PATH=/bin", nullptr };

/* Runs "/bin/x32 what" in a child; its wait status. Output goes to `out_fd` when given. */
static int run_x32(const char *what, int out_fd = -1)
{
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		if (out_fd >= 0)
			rt_syscall(__NR_dup2, out_fd, 1);
		const char *argv[] = { "x32", what, nullptr };
		rt_execve("/bin/x32", argv, x32_env);
		rt_exit(126);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

UCASE(x32, hello_and_exit_status)
{
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	int status = run_x32("hello", p[1]);
	rt_close(p[1]);
	char buf[64] = {};
	long n = rt_read(p[0], buf, sizeof(buf) - 1);
	rt_close(p[0]);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 42);
	UCHECK_EQ(n, 15);
	UCHECK(!strcmp(buf, "hello from x32\n"));
}

/* Every check of the x32 program, each ending with status 0 when it holds. */
UCASE(x32, checks_in_the_x32_program)
{
	static const char *const checks[] = { "auxv", "exec", "vdso", "signal", "badframe", "waitid",
					      "robust", "ptrace", "process_vm" };
	for (const char *c : checks) {
		int status = run_x32(c);
		if (status != 0)
			rt_printf("  x32 %s: status %x\n", c, status);
		UCHECK_EQ(status, 0);
	}
}

/* A 64-bit tracer sees an x32 tracee in the 64-bit image, its calls with the x32 marker. */
UCASE(x32, traced_by_64bit_tracer)
{
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		rt_syscall(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
		const char *argv[] = { "x32", "traced", nullptr };
		rt_execve("/bin/x32", argv, x32_env);
		rt_exit(126);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, (5 << 8) | 0x7f); /* the exec's SIGTRAP */

	struct user_regs_struct regs;
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_GETREGS, pid, 0, (long)&regs), 0);
	UCHECK_EQ(regs.cs, 0x33);
	UCHECK_EQ(regs.ss, 0x2b);
	UCHECK(regs.ip < 0xFFFFE000UL && regs.sp < 0xFFFFE000UL);
	UCHECK_EQ(regs.orig_ax, 0x40000000UL | __NR_x32_execve);

	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_SYSCALL, pid, 0, 0), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, ((5 | 0x80) << 8) | 0x7f);
	struct ptrace_syscall_info info = {};
	UCHECK(rt_syscall(__NR_ptrace, PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (long)&info) > 0);
	UCHECK_EQ(info.op, PTRACE_SYSCALL_INFO_ENTRY);
	UCHECK_EQ(info.arch, 0xc000003eu); /* x86-64, x32 calls included */
	UCHECK_EQ(info.entry.nr, 0x40000000UL | __NR_getpid);
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}
