/*
 * Core files of 32-bit programs (read back here with 32-bit ELF records), uselib, UNAME26, and
 * the TLS register set of 32-bit tracers. The 32-bit sides are checks of /bin/ia32.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include "../../user32/ia32c_checks.h"
#include <quarn/elf.h>
#include <quarn/auxvec.h>
#include <quarn/resource.h>
#include <quarn/personality.h>
#include <quarn/utsname.h>
#include <quarn/sched.h>

namespace {

const char *const ia32_env[] = { "PATH=/bin", nullptr };

/* "/bin/ia32 what" in a child started in `dir` (when given) with RLIMIT_CORE unlimited. */
long start_ia32(const char *what, const char *dir)
{
	long pid = rt_fork();
	if (pid == 0) {
		if (dir && (rt_syscall(__NR_mkdir, (long)dir, 0755) < 0 || rt_syscall(__NR_chdir, (long)dir)))
			rt_exit(120);
		struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
		if (rt_syscall(__NR_setrlimit, RLIMIT_CORE, (long)&rl))
			rt_exit(121);
		const char *argv[] = { "ia32", what, nullptr };
		rt_execve("/bin/ia32", argv, ia32_env);
		rt_exit(126);
	}
	return pid;
}

int run_ia32(const char *what)
{
	long pid = start_ia32(what, nullptr);
	int status = -1;
	if (pid < 0 || rt_wait4(pid, &status, 0, nullptr) != pid)
		return -1;
	return status;
}

char core_buf[64 << 10];

struct note {
	unsigned int type;
	const char *name;
	const unsigned char *desc;
	unsigned int size;
};

template <typename T>
T at(const unsigned char *p, unsigned int off)
{
	T v;
	memcpy(&v, p + off, sizeof(v));
	return v;
}

/* The notes of a PT_NOTE segment; their number, or -1 when a record runs past the end. */
int read_notes(const char *buf, unsigned long off, unsigned long end, note *out, int max)
{
	int n = 0;
	while (off < end && n < max) {
		if (off + sizeof(Elf32_Nhdr) > end)
			return -1;
		const auto *nh = (const Elf32_Nhdr *)(buf + off);
		unsigned long name = off + sizeof(*nh);
		unsigned long desc = name + ((nh->n_namesz + 3) & ~3u);
		if (desc + nh->n_descsz > end)
			return -1;
		out[n++] = { nh->n_type, buf + name, (const unsigned char *)buf + desc, nh->n_descsz };
		off = desc + ((nh->n_descsz + 3) & ~3u);
	}
	return n;
}

} // namespace

/*
 * A two-thread 32-bit program dies of SIGSEGV: the core is an ELFCLASS32 file for the i386
 * machine whose notes give each thread its status (i386 registers), FP, FXSAVE (and XSAVE when
 * the processor has it) and TLS sets, and the process its information, signal, auxiliary
 * vector and mapped files, in that order.
 */
UCASE(ia32_core, two_threads_in_a_32bit_core)
{
	UCHECK(procfs_mount() == 0);
	UCHECK(procfs_write("/proc/sys/kernel/core_pattern", "/tmp/ia32core/%e.%p") > 0);
	long pid = start_ia32("core", "/tmp/ia32core");
	UCHECK(pid > 0);
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	procfs_write("/proc/sys/kernel/core_pattern", "core");
	UCHECK(rt_wifsignaled(status));
	UCHECK_EQ(rt_wtermsig(status), 11);
	UCHECK(status & 0x80);

	char path[64];
	rt_snprintf(path, sizeof(path), "/tmp/ia32core/ia32.%ld", pid);
	long fd = rt_open(path, O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, core_buf, sizeof(core_buf));
	rt_close((int)fd);
	UCHECK(n > (long)sizeof(Elf32_Ehdr));

	const auto *eh = (const Elf32_Ehdr *)core_buf;
	UCHECK(!memcmp(eh->e_ident, ELFMAG, SELFMAG));
	UCHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS32);
	UCHECK_EQ(eh->e_type, ET_CORE);
	UCHECK_EQ(eh->e_machine, EM_386);
	UCHECK_EQ(eh->e_phoff, 52);
	UCHECK_EQ(eh->e_ehsize, 52);
	UCHECK_EQ(eh->e_phentsize, 32);
	UCHECK(eh->e_phnum >= 2);
	const auto *ph = (const Elf32_Phdr *)(core_buf + eh->e_phoff);
	UCHECK_EQ(ph[0].p_type, PT_NOTE);
	for (int i = 1; i < eh->e_phnum; i++) {
		UCHECK_EQ(ph[i].p_type, PT_LOAD);
		UCHECK(ph[i].p_vaddr < 0xFFFFE000u);
	}
	UCHECK(ph[0].p_offset + ph[0].p_filesz <= (unsigned long)n);

	note notes[32];
	int nn = read_notes(core_buf, ph[0].p_offset, ph[0].p_offset + ph[0].p_filesz, notes, 32);
	UCHECK(nn > 0);

	/* The process-wide notes follow the dumping thread's status. */
	static const unsigned int head[] = { NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE };
	UCHECK(nn > 5);
	for (int i = 0; i < 5; i++) {
		UCHECK_EQ(notes[i].type, head[i]);
		UCHECK(!strcmp(notes[i].name, "CORE"));
	}
	/* Then each thread's register sets; the second thread starts at its own status. */
	bool xstate = false;
	int i = 5;
	int threads = 1;
	unsigned int tls_base[2] = {}, fpvalid[2] = {};
	const unsigned char *prstatus[2] = { notes[0].desc, nullptr };
	for (; i < nn; i++) {
		const note &nt = notes[i];
		int t = threads - 1;
		if (nt.type == NT_PRSTATUS) {
			UCHECK(threads < 2);
			prstatus[threads++] = nt.desc;
			UCHECK_EQ(nt.size, 144);
			continue;
		}
		switch (nt.type) {
		case NT_PRFPREG:
			UCHECK(!strcmp(nt.name, "CORE"));
			UCHECK_EQ(nt.size, 108);
			fpvalid[t] = 1;
			break;
		case NT_PRXFPREG:
			UCHECK(!strcmp(nt.name, "QUARN"));
			UCHECK_EQ(nt.size, 512);
			/* xmm1 of the dying thread: 160 + 16. */
			if (t == 0)
				UCHECK_EQ(at<unsigned int>(nt.desc, 176), IA32C_XMM1_MARKER);
			break;
		case NT_X86_XSTATE:
			UCHECK(!strcmp(nt.name, "QUARN"));
			UCHECK(nt.size >= 576);
			if (t == 0) {
				xstate = true;
				UCHECK_EQ(at<unsigned int>(nt.desc, 176), IA32C_XMM1_MARKER);
			} else {
				UCHECK(xstate);
			}
			break;
		case NT_386_TLS:
			UCHECK(!strcmp(nt.name, "QUARN"));
			UCHECK_EQ(nt.size, 48);
			UCHECK_EQ(at<unsigned int>(nt.desc, 0), IA32C_TLS_ENTRY);
			tls_base[t] = at<unsigned int>(nt.desc, 4);
			break;
		default:
			rt_printf("  unexpected note %#x of thread %d\n", nt.type, t);
			UCHECK(false);
		}
	}
	UCHECK_EQ(threads, 2);
	UCHECK_EQ(tls_base[0], IA32C_MAIN_TLS_BASE);
	UCHECK_EQ(tls_base[1], IA32C_THREAD_TLS_BASE);
	UCHECK(fpvalid[0] && fpvalid[1]);

	/* Status: signal, ids, the i386 registers at 72 and pr_fpvalid right after them. */
	for (int t = 0; t < 2; t++) {
		const unsigned char *prs = prstatus[t];
		UCHECK_EQ(at<unsigned int>(prs, 0), 11);
		UCHECK_EQ(at<short>(prs, 12), 11);
		UCHECK_EQ(at<unsigned int>(prs, 72 + 52), 0x23); /* cs */
		UCHECK_EQ(at<unsigned int>(prs, 72 + 64), 0x2b); /* ss */
		UCHECK_EQ(at<unsigned int>(prs, 140), 1);
		UCHECK_EQ(at<int>(prs, 32), rt_syscall(__NR_getpgid, 0));	/* the case's group */
	}
	UCHECK_EQ(at<int>(prstatus[0], 24), pid);
	int tid = at<int>(prstatus[1], 24);
	UCHECK(tid > 0 && tid != pid);
	UCHECK_EQ(at<unsigned int>(prstatus[1], 72 + 0), IA32C_THREAD_EBX);
	UCHECK_EQ(at<unsigned int>(prstatus[1], 72 + 12), IA32C_THREAD_ESI);

	/* Process information: 124 bytes, the leader running, its name and arguments. */
	const note &ps = notes[1];
	UCHECK_EQ(ps.size, 124);
	UCHECK_EQ(ps.desc[0], 0);
	UCHECK_EQ(ps.desc[1], 'R');
	UCHECK_EQ(at<unsigned short>(ps.desc, 8), 0);	/* uid */
	UCHECK_EQ(at<int>(ps.desc, 12), pid);
	UCHECK_EQ(at<int>(ps.desc, 16), rt_getpid());
	UCHECK(!strcmp((const char *)ps.desc + 28, "ia32"));
	/* The argument area, its zero bytes (the last one too) shown as spaces. */
	UCHECK(!strcmp((const char *)ps.desc + 44, "ia32 core "));

	/* The 32-bit signal record: SIGSEGV, SEGV_MAPERR, address 0. */
	const note &si = notes[2];
	UCHECK_EQ(si.size, 128);
	UCHECK_EQ(at<int>(si.desc, 0), 11);
	UCHECK_EQ(at<int>(si.desc, 8), 1);
	UCHECK_EQ(at<unsigned int>(si.desc, 12), 0);

	/* The auxiliary vector in 4-byte words, ending with its null pair. */
	const note &av = notes[3];
	UCHECK(av.size >= 16 && av.size % 8 == 0);
	bool pagesz = false, sysinfo = false;
	for (unsigned int k = 0; k < av.size / 4; k += 2) {
		unsigned int key = at<unsigned int>(av.desc, 4 * k), val = at<unsigned int>(av.desc, 4 * k + 4);
		pagesz |= key == AT_PAGESZ && val == 4096;
		sysinfo |= key == AT_SYSINFO && val != 0;
	}
	UCHECK(pagesz && sysinfo);
	UCHECK_EQ(at<unsigned int>(av.desc, av.size - 8), AT_NULL);

	/* Mapped files in 4-byte words: count, page size, triples, then the names. */
	const note &fl = notes[4];
	unsigned int count = at<unsigned int>(fl.desc, 0);
	UCHECK(count >= 1);
	UCHECK_EQ(at<unsigned int>(fl.desc, 4), 4096);
	UCHECK(fl.size > 8 + 12 * count);
	const char *names = (const char *)fl.desc + 8 + 12 * count;
	bool self = false;
	for (unsigned int k = 0; k < count; k++) {
		UCHECK(at<unsigned int>(fl.desc, 8 + 12 * k) < at<unsigned int>(fl.desc, 12 + 12 * k));
		self |= !strcmp(names, "/bin/ia32");
		names += strlen(names) + 1;
	}
	UCHECK(self);
	UCHECK_EQ(names, (const char *)fl.desc + fl.size);
}

/* uselib maps one-segment 32-bit libraries only; the 64-bit table has no such call. */
UCASE(uselib, library_mapping_and_refusals)
{
	UCHECK_EQ(run_ia32("uselib"), 0);
	UCHECK_EQ(rt_syscall(134 /* the 64-bit table's uselib slot */, (long)"/tmp/uselib_ok"), -ENOSYS);
}

/* personality(UNAME26) turns the release into 2.6.(60 + minor), in every uname layout. */
UCASE(uname26, release_of_the_26_series)
{
	struct new_utsname real, u;
	UCHECK_EQ(rt_syscall(__NR_uname, (long)&real), 0);
	long old = rt_syscall(__NR_personality, 0xffffffff);
	UCHECK_EQ(rt_syscall(__NR_personality, UNAME26), old);
	UCHECK_EQ(rt_syscall(__NR_uname, (long)&u), 0);
	rt_syscall(__NR_personality, old);
	UCHECK(!strncmp(u.release, "2.6.6", 5));
	UCHECK(!strcmp(u.machine, real.machine));
	UCHECK_EQ(run_ia32("uname26"), 0);
}

/* A 32-bit tracer reads and replaces the TLS slots of its tracee through the TLS set. */
UCASE(ia32_core, tls_register_set)
{
	UCHECK_EQ(run_ia32("tlsregset"), 0);
}

namespace {

volatile int marker_thread_ready;
char marker_stack[16384] __attribute__((aligned(16)));

/* A thread that loads rbx and r12 with markers, says so and pauses for ever. */
long spawn_marker_thread64(int *ptid)
{
	const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
			   CLONE_SYSVSEM | CLONE_PARENT_SETTID;
	register long r10 asm("r10") = 0;
	register long r8 asm("r8") = 0;
	long ret;
	asm volatile("syscall\n\t"
		     "testq %%rax, %%rax\n\t"
		     "jnz 1f\n\t"
		     "movabsq $0x1122334455667788, %%rbx\n\t"
		     "movabsq $0x0a0b0c0d0e0f0102, %%r12\n\t"
		     "movl $1, %[ready]\n\t"
		     "2: movl %[pause], %%eax\n\t"
		     "syscall\n\t"
		     "jmp 2b\n\t"
		     "1:"
		     : "=a"(ret), [ready] "=m"(marker_thread_ready)
		     : "a"(__NR_clone), "D"(flags), "S"(marker_stack + sizeof(marker_stack)), "d"(ptid),
		       "r"(r10), "r"(r8), [pause] "i"(__NR_pause)
		     : "rcx", "r11", "memory");
	return ret;
}

} // namespace

/*
 * The 64-bit format writes the same per-thread notes: each thread's status with its 216-byte
 * registers and pr_fpvalid, its FP (and XSAVE) sets, the process notes after the first status.
 */
UCASE(ia32_core, two_threads_in_a_64bit_core)
{
	UCHECK(procfs_mount() == 0);
	UCHECK(procfs_write("/proc/sys/kernel/core_pattern", "/tmp/core64/core") > 0);
	long pid = rt_fork();
	if (pid == 0) {
		rt_syscall(__NR_mkdir, (long)"/tmp/core64", 0755);
		struct rlimit rl = { RLIM_INFINITY, RLIM_INFINITY };
		if (rt_syscall(__NR_setrlimit, RLIMIT_CORE, (long)&rl))
			rt_exit(121);
		int ptid = 0;
		if (spawn_marker_thread64(&ptid) <= 0)
			rt_exit(122);
		while (!marker_thread_ready)
			rt_syscall(__NR_sched_yield);
		*(volatile int *)nullptr = 1;
		rt_exit(123);
	}
	int status = 0;
	UCHECK_EQ(rt_wait4(pid, &status, 0, nullptr), pid);
	procfs_write("/proc/sys/kernel/core_pattern", "core");
	UCHECK(rt_wifsignaled(status) && rt_wtermsig(status) == 11 && (status & 0x80));

	long fd = rt_open("/tmp/core64/core", O_RDONLY);
	UCHECK(fd >= 0);
	long n = rt_read((int)fd, core_buf, sizeof(core_buf));
	rt_close((int)fd);
	UCHECK(n > (long)sizeof(Elf64_Ehdr));
	const auto *eh = (const Elf64_Ehdr *)core_buf;
	UCHECK_EQ(eh->e_ident[EI_CLASS], ELFCLASS64);
	UCHECK_EQ(eh->e_machine, EM_X86_64);
	const auto *ph = (const Elf64_Phdr *)(core_buf + eh->e_phoff);
	UCHECK_EQ(ph[0].p_type, PT_NOTE);
	UCHECK(ph[0].p_offset + ph[0].p_filesz <= (unsigned long)n);

	note notes[32];
	int nn = read_notes(core_buf, ph[0].p_offset, ph[0].p_offset + ph[0].p_filesz, notes, 32);
	UCHECK(nn > 6);
	static const unsigned int head[] = { NT_PRSTATUS, NT_PRPSINFO, NT_SIGINFO, NT_AUXV, NT_FILE, NT_PRFPREG };
	for (int i = 0; i < 6; i++)
		UCHECK_EQ(notes[i].type, head[i]);
	const unsigned char *prs[2] = { notes[0].desc, nullptr };
	int threads = 1, fpregs = 1;
	for (int i = 6; i < nn; i++) {
		if (notes[i].type == NT_PRSTATUS) {
			UCHECK(threads < 2);
			prs[threads++] = notes[i].desc;
		} else if (notes[i].type == NT_PRFPREG) {
			UCHECK(!strcmp(notes[i].name, "CORE"));
			UCHECK_EQ(notes[i].size, 512);
			fpregs++;
		} else {
			UCHECK_EQ(notes[i].type, NT_X86_XSTATE);
			UCHECK(!strcmp(notes[i].name, "QUARN"));
		}
	}
	UCHECK_EQ(threads, 2);
	UCHECK_EQ(fpregs, 2);
	UCHECK_EQ(notes[0].size, 336);
	for (int t = 0; t < 2; t++) {
		UCHECK_EQ(at<short>(prs[t], 12), 11);
		UCHECK_EQ(at<int>(prs[t], 328), 1);		/* pr_fpvalid */
		UCHECK_EQ(at<unsigned long>(prs[t], 112 + 136), 0x33);	/* cs */
	}
	UCHECK_EQ(at<int>(prs[0], 32), pid);
	int tid = at<int>(prs[1], 32);
	UCHECK(tid > 0 && tid != pid);
	UCHECK_EQ(at<unsigned long>(prs[1], 112 + 40), 0x1122334455667788UL);	/* rbx */
	UCHECK_EQ(at<unsigned long>(prs[1], 112 + 24), 0x0a0b0c0d0e0f0102UL);	/* r12 */
}
