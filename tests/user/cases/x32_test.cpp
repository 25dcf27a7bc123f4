/*
 * x32 programs: /bin/x32 (tests/userx32, a freestanding -mx32 program) started from here with
 * execve. Each check runs inside the x32 program and reports through its exit status; the
 * start-up, the output and a 64-bit tracer's view are checked from this side.
 */
#include "../rt/rt.h"
#include <quarn/ptrace.h>
#include <quarn/elf.h>
#include <quarn/signal-defs.h>
#include <quarn/prctl.h>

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
					      "robust", "ptrace", "process_vm", "aio" };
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
	/* A tracer cannot have a vDSO mapped for its tracee (nor into itself). */
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_ARCH_PRCTL, pid, 0x10000000, ARCH_MAP_VDSO_X32), -EINVAL);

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

/* --- the ia32 entries of process_vm_readv/writev (int $0x80 from here) ---------------------------- */

static long int80(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0)
{
	long ret;
	/* The sixth argument goes in ebp: saved around the call, below the red zone. */
	asm volatile("sub $128, %%rsp\n\tpush %%rbp\n\tmov %[f], %%rbp\n\tint $0x80\n\t"
		     "pop %%rbp\n\tadd $128, %%rsp"
		     : "=a"(ret)
		     : "a"(nr), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e), [f] "r"(f)
		     : "memory");
	return (int)ret;
}

/* 32-bit callers pass addresses below 4 GiB: every buffer here is static storage. */
static char pvm_remote[32], pvm_local[32];
static uint32_t pvm_lvec[2], pvm_rvec[2];

UCASE(x32, ia32_process_vm_readv_writev)
{
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		memcpy(pvm_remote, "child's bytes", 14);
		rt_syscall(__NR_kill, rt_getpid(), SIGSTOP);
		rt_exit(strcmp(pvm_remote, "parent's bytes") ? 1 : 0);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 2 /* WUNTRACED */, nullptr), pid);
	UCHECK_EQ(status, (SIGSTOP << 8) | 0x7f);

	pvm_lvec[0] = (uint32_t)(uintptr_t)pvm_local;
	pvm_lvec[1] = 14;
	pvm_rvec[0] = (uint32_t)(uintptr_t)pvm_remote;
	pvm_rvec[1] = 14;
	UCHECK_EQ(int80(__NR_ia32_process_vm_readv, pid, (long)pvm_lvec, 1, (long)pvm_rvec, 1, 0), 14);
	UCHECK(!strcmp(pvm_local, "child's bytes"));
	UCHECK_EQ(int80(__NR_ia32_process_vm_readv, pid, (long)pvm_lvec, 1, (long)pvm_rvec, 1, 4), -EINVAL);
	pvm_rvec[1] = 0x80000000u; /* negative as a 32-bit length */
	UCHECK_EQ(int80(__NR_ia32_process_vm_readv, pid, (long)pvm_lvec, 1, (long)pvm_rvec, 1, 0), -EINVAL);
	UCHECK_EQ(int80(__NR_ia32_process_vm_readv, pid, (long)pvm_lvec, 1, 0xFFFFF000L, 1, 0), -EFAULT);

	memcpy(pvm_local, "parent's bytes", 15);
	pvm_lvec[1] = pvm_rvec[1] = 15;
	UCHECK_EQ(int80(__NR_ia32_process_vm_writev, pid, (long)pvm_lvec, 1, (long)pvm_rvec, 1, 0), 15);
	UCHECK_EQ(rt_syscall(__NR_kill, pid, SIGCONT), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}

/* The vDSO mapping options of arch_prctl: one vDSO per program, whatever the image. */
UCASE(x32, arch_prctl_map_vdso_once)
{
	UCHECK_EQ(rt_syscall(__NR_arch_prctl, ARCH_MAP_VDSO_64, 0x10000000), -EEXIST);
	UCHECK_EQ(rt_syscall(__NR_arch_prctl, ARCH_MAP_VDSO_32, 0x10000000), -EEXIST);
	UCHECK_EQ(rt_syscall(__NR_arch_prctl, ARCH_MAP_VDSO_X32, 0x10000000), -EEXIST);
	UCHECK_EQ(rt_syscall(__NR_arch_prctl, 0x2004, 0x10000000), -EINVAL);
}
