/*
 * 32-bit programs: /bin/ia32 (tests/user32, a freestanding -m32 program) started from here
 * with execve. Each check runs inside the 32-bit program and reports through its exit status;
 * the start-up, the output and the 64-bit tracer's view are checked from this side.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/ptrace.h>
#include <quarn/elf.h>
#include <quarn/stat.h>

static const char *const ia32_env[] = { "PATH=/bin", nullptr };

/* Runs "/bin/ia32 what" in a child; its wait status. Output goes to `out_fd` when given. */
static int run_ia32(const char *what, int out_fd = -1)
{
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		if (out_fd >= 0)
			rt_syscall(__NR_dup2, out_fd, 1);
		const char *argv[] = { "ia32", what, nullptr };
		rt_execve("/bin/ia32", argv, ia32_env);
		rt_exit(126);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	return status;
}

UCASE(ia32, hello_and_exit_status)
{
	int p[2];
	UCHECK_EQ(rt_syscall(__NR_pipe2, (long)p, 0), 0);
	int status = run_ia32("hello", p[1]);
	rt_close(p[1]);
	char buf[64] = {};
	long n = rt_read(p[0], buf, sizeof(buf) - 1);
	rt_close(p[0]);
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 42);
	UCHECK_EQ(n, 16);
	UCHECK(!strcmp(buf, "hello from ia32\n"));
}

/* Every check of the 32-bit program, each ending with status 0 when it holds. */
UCASE(ia32, checks_in_the_32bit_program)
{
	static const char *const checks[] = { "auxv", "fork", "signal", "altstack", "altstack_overflow", "badframe", "memory", "records", "robust", "ptrace", "aio", "uring" };
	for (const char *c : checks) {
		int status = run_ia32(c);
		if (status != 0)
			rt_printf("  ia32 %s: status %#x\n", c, status);
		UCHECK_EQ(status, 0);
	}
}

/* abi/vsyscall32 = 0: 32-bit programs started afterwards have no vDSO (and no AT_SYSINFO). */
UCASE(ia32, vdso_switch)
{
	char old[4] = {};
	UCHECK_EQ(procfs_mount(), 0);
	long fd = rt_open("/proc/sys/abi/vsyscall32", O_RDWR);
	UCHECK(fd >= 0);
	UCHECK(rt_read((int)fd, old, sizeof(old) - 1) > 0);
	UCHECK_EQ(old[0], '1');
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"0\n", 2, 0), 2);
	int status = run_ia32("novdso");
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"1\n", 2, 0), 2);
	UCHECK_EQ(rt_syscall(__NR_pwrite64, fd, (long)"2\n", 2, 0), -EINVAL);
	rt_close(fd);
	UCHECK_EQ(status, 0);
}

/* 64-bit (this program) to 32-bit, 32-bit to 64-bit (busybox) and back to 32-bit. */
UCASE(ia32, exec_between_widths)
{
	int status = run_ia32("exec64");
	UCHECK(rt_wifexited(status));
	UCHECK_EQ(rt_wexitstatus(status), 33);
}

/* A 64-bit tracer sees a 32-bit tracee in the 64-bit image, with its 32-bit calls. */
UCASE(ia32, traced_by_64bit_tracer)
{
	long pid = rt_fork();
	UCHECK(pid >= 0);
	if (pid == 0) {
		rt_syscall(__NR_ptrace, PTRACE_TRACEME, 0, 0, 0);
		const char *argv[] = { "ia32", "traced", nullptr };
		rt_execve("/bin/ia32", argv, ia32_env);
		rt_exit(126);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, (5 << 8) | 0x7f); /* the exec's SIGTRAP */

	struct user_regs_struct regs;
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_GETREGS, pid, 0, (long)&regs), 0);
	UCHECK_EQ(regs.cs, 0x23);
	UCHECK_EQ(regs.ss, 0x2b);
	UCHECK(regs.ip < 0xFFFFE000UL && regs.sp < 0xFFFFE000UL);
	UCHECK_EQ(regs.orig_ax, 11); /* the 32-bit execve number */

	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD), 0);
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_SYSCALL, pid, 0, 0), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, ((5 | 0x80) << 8) | 0x7f);
	struct ptrace_syscall_info info = {};
	UCHECK(rt_syscall(__NR_ptrace, PTRACE_GET_SYSCALL_INFO, pid, sizeof(info), (long)&info) > 0);
	UCHECK_EQ(info.op, PTRACE_SYSCALL_INFO_ENTRY);
	UCHECK_EQ(info.arch, 0x40000003u); /* i386 */
	UCHECK_EQ(info.entry.nr, __NR_ia32_getpid);
	unsigned long word = 0;
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_PEEKUSR, pid, offsetof(struct user_regs_struct, orig_ax),
			     (long)&word), 0);
	UCHECK_EQ(word, __NR_ia32_getpid);
	UCHECK_EQ(rt_syscall(__NR_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	UCHECK_EQ(status, 0);
}

/* Malformed 32-bit files are refused before the point of no return. */
UCASE(ia32, malformed_32bit_files)
{
	struct {
		const char *what;
		uint16_t machine, phentsize, phnum;
		uint8_t cls;
		long expect;
	} cases[] = {
		{ "wrong machine", 40, 32, 1, ELFCLASS32, -ENOEXEC },
		{ "64-bit entry size", EM_386, 56, 1, ELFCLASS32, -ENOEXEC },
		{ "no program headers", EM_386, 32, 0, ELFCLASS32, -ENOEXEC },
		{ "too many program headers", EM_386, 32, 129, ELFCLASS32, -ENOEXEC },
		{ "unknown class", EM_386, 32, 1, 3, -ENOEXEC },
	};
	for (const auto &c : cases) {
		static uint8_t file[52 + 32 * 130];
		memset(file, 0, sizeof(file));
		Elf32_Ehdr *eh = (Elf32_Ehdr *)file;
		memcpy(eh->e_ident, ELFMAG, SELFMAG);
		eh->e_ident[EI_CLASS] = c.cls;
		eh->e_ident[EI_DATA] = ELFDATA2LSB;
		eh->e_ident[EI_VERSION] = 1;
		eh->e_type = ET_EXEC;
		eh->e_machine = c.machine;
		eh->e_version = 1;
		eh->e_entry = 0x08048000;
		eh->e_phoff = 52;
		eh->e_ehsize = 52;
		eh->e_phentsize = c.phentsize;
		eh->e_phnum = c.phnum;
		Elf32_Phdr *ph = (Elf32_Phdr *)(file + 52);
		ph->p_type = PT_LOAD;
		ph->p_vaddr = 0x08048000;
		ph->p_filesz = ph->p_memsz = sizeof(file);
		ph->p_flags = PF_R | PF_X;
		UCHECK_EQ(rt_write_file("/tmp/bad32", file, sizeof(file), 0755), 0);
		const char *argv[] = { "bad32", nullptr };
		long ret = rt_execve("/tmp/bad32", argv, ia32_env);
		if (ret != c.expect)
			rt_printf("  %s\n", c.what);
		UCHECK_EQ(ret, c.expect);
	}
	rt_unlink("/tmp/bad32");
}
