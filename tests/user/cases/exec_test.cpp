/*
 * Program execution: the start-up state a new program finds (argv, envp, auxiliary vector,
 * stack alignment), scripts, the argument-size limits under several stack limits,
 * close-on-exec, and malformed ELF files built here byte by byte.
 */
#include "../rt/rt.h"
#include "../rt/procfs.h"
#include <quarn/elf.h>
#include <quarn/auxvec.h>
#include <quarn/resource.h>

namespace {

const char *const probe_env_exit0[] = { "utest_probe=exit0", nullptr };

/* Forks a child that execs path with argv/envp; the wait status, or -(errno) + 0x10000 when
 * the exec itself failed (the child reports the error as its exit code). */
struct exec_req {
	const char *path;
	const char *const *argv;
	const char *const *envp;
};

int exec_child(void *arg)
{
	auto *r = (exec_req *)arg;
	long ret = rt_execve(r->path, r->argv, r->envp);
	/* Only a failed exec gets here: exit codes 200+ carry the error number. */
	return 200 + (int)-ret;
}

/* The error the exec returned (negative), 0 for a program that exited 0, or a marker. */
enum : long { EXITED_OTHER = 1000, SIGNALED = 2000 };
long run_exec(const char *path, const char *const *argv, const char *const *envp)
{
	exec_req r = { path, argv, envp };
	int status = rt_run_child(exec_child, &r);
	if (status < 0)
		return -99999;
	if (rt_wifsignaled(status))
		return SIGNALED + rt_wtermsig(status);
	int code = rt_wexitstatus(status);
	if (code >= 200)
		return -(code - 200);
	return code ? EXITED_OTHER + code : 0;
}

} // namespace

UPROBE(exit0)
{
	return 0;
}

/* What /init sees when run as "/init a bb ''" with two environment strings. */
UPROBE(vectors)
{
	int bad = 0;
#define PROBE_CHECK(c)                                                        \
	do {                                                                  \
		if (!(c)) {                                                   \
			rt_printf("  probe check failed: %s\n", #c);         \
			bad = 1;                                              \
		}                                                             \
	} while (0)
	PROBE_CHECK(((unsigned long)rt_start_sp & 15) == 0);
	PROBE_CHECK(rt_start_sp[0] == argc);
	PROBE_CHECK(argc == 4);
	if (argc == 4) {
		PROBE_CHECK(!strcmp(argv[0], "/init"));
		PROBE_CHECK(!strcmp(argv[1], "a"));
		PROBE_CHECK(!strcmp(argv[2], "bb"));
		PROBE_CHECK(!strcmp(argv[3], ""));
		PROBE_CHECK(argv[4] == nullptr);
		/* The strings lie in order, argv[0] lowest, each right after the previous one. */
		PROBE_CHECK(argv[1] == argv[0] + 6 && argv[2] == argv[1] + 2 && argv[3] == argv[2] + 3);
		PROBE_CHECK(envp[0] == argv[3] + 1);
	}
	PROBE_CHECK(envp[0] && !strcmp(envp[0], "utest_probe=vectors"));
	PROBE_CHECK(envp[1] && !strcmp(envp[1], "SECOND=two"));
	PROBE_CHECK(envp[2] == nullptr);
	PROBE_CHECK((unsigned long *)&envp[3] == rt_auxv);

	PROBE_CHECK(rt_getauxval(AT_PAGESZ) == 4096);
	PROBE_CHECK(rt_getauxval(AT_CLKTCK) == 100);
	PROBE_CHECK(rt_getauxval(AT_PHENT) == sizeof(Elf64_Phdr));
	PROBE_CHECK(rt_getauxval(AT_BASE) == 0); /* static: no interpreter */
	PROBE_CHECK(rt_getauxval(AT_FLAGS) == 0);
	PROBE_CHECK(rt_getauxval(AT_SECURE) == 0);
	PROBE_CHECK(rt_getauxval(AT_UID) == (unsigned long)rt_syscall(__NR_getuid));
	PROBE_CHECK(rt_getauxval(AT_EUID) == (unsigned long)rt_syscall(__NR_geteuid));
	PROBE_CHECK(rt_getauxval(AT_GID) == (unsigned long)rt_syscall(__NR_getgid));
	PROBE_CHECK(rt_getauxval(AT_EGID) == (unsigned long)rt_syscall(__NR_getegid));

	/* The program headers the vector points at are this program's own. */
	const auto *phdr = (const Elf64_Phdr *)rt_getauxval(AT_PHDR);
	unsigned long phnum = rt_getauxval(AT_PHNUM);
	PROBE_CHECK(phdr && phnum > 0);
	bool text_found = false;
	unsigned long entry = rt_getauxval(AT_ENTRY);
	for (unsigned long i = 0; phdr && i < phnum; i++)
		if (phdr[i].p_type == PT_LOAD && (phdr[i].p_flags & PF_X) && entry >= phdr[i].p_vaddr &&
		    entry < phdr[i].p_vaddr + phdr[i].p_memsz)
			text_found = true;
	PROBE_CHECK(text_found);
	extern char _start[];
	PROBE_CHECK(entry == (unsigned long)_start);

	const char *execfn = (const char *)rt_getauxval(AT_EXECFN);
	const char *platform = (const char *)rt_getauxval(AT_PLATFORM);
	const unsigned char *random = (const unsigned char *)rt_getauxval(AT_RANDOM);
	PROBE_CHECK(execfn && !strcmp(execfn, "/init"));
	PROBE_CHECK(platform && !strcmp(platform, "x86_64"));
	/* The random bytes sit right below the platform string, and are not all zero. */
	PROBE_CHECK(random && random + 16 == (const unsigned char *)platform);
	if (random) {
		int nonzero = 0;
		for (int i = 0; i < 16; i++)
			nonzero |= random[i];
		PROBE_CHECK(nonzero);
	}
	/* Everything lies above the vectors, on the stack. */
	PROBE_CHECK((unsigned long)execfn > (unsigned long)rt_auxv);
	PROBE_CHECK((unsigned long)execfn > (unsigned long)envp[1]);
#undef PROBE_CHECK
	return bad;
}

UCASE(exec, start_state_of_static_program)
{
	const char *argv[] = { "/init", "a", "bb", "", nullptr };
	const char *envp[] = { "utest_probe=vectors", "SECOND=two", nullptr };
	UCHECK_EQ(run_exec("/init", argv, envp), 0);
}

UPROBE(argc0)
{
	/* argc 0: two NULL words in a row, then the vector. */
	return (argc == 0 && rt_start_sp[1] == 0 && (char **)&rt_start_sp[2] == envp) ? 0 : 1;
}

UCASE(exec, null_argv_gives_argc_zero)
{
	const char *envp[] = { "utest_probe=argc0", nullptr };
	UCHECK_EQ(run_exec("/init", nullptr, envp), 0);
}

/* --- scripts --------------------------------------------------------------------------- */

UPROBE(script)
{
	const char *want[] = { "/init", "one arg", "/tmp/exec_script", "x", "y" };
	if (argc != 5) {
		rt_printf("  script probe: argc %d\n", argc);
		return 1;
	}
	for (int i = 0; i < 5; i++)
		if (strcmp(argv[i], want[i])) {
			rt_printf("  script probe: argv[%d] \"%s\", want \"%s\"\n", i, argv[i], want[i]);
			return 1;
		}
	return 0;
}

UCASE(exec, script_interpreter_line)
{
	/* Two words after the name stay one argument; trailing blanks go; argv[0] is replaced. */
	static const char script[] = "#! /init one arg \t \nignored\n";
	UCHECK_EQ(rt_write_file("/tmp/exec_script", script, sizeof(script) - 1, 0755), 0);
	const char *argv[] = { "whatever", "x", "y", nullptr };
	const char *envp[] = { "utest_probe=script", nullptr };
	UCHECK_EQ(run_exec("/tmp/exec_script", argv, envp), 0);
}

UCASE(exec, script_and_file_errors)
{
	static const struct {
		const char *what;
		const char *text;
		int mode;
		long want;
	} rows[] = {
		{ "line of blanks only", "#!  \t\n", 0755, -ENOEXEC },
		{ "missing interpreter", "#!/nonexistent/sh\n", 0755, -ENOENT },
		{ "plain text", "echo hello\n", 0755, -ENOEXEC },
		{ "not executable", "#!/init\n", 0644, -EACCES },
		{ "empty file", "", 0755, -ENOEXEC },
	};
	int n = 0;
	for (auto &r : rows) {
		/* A file of its own per row: its mode is the one it was created with. */
		char path[32];
		rt_snprintf(path, sizeof(path), "/tmp/exec_bad%d", n++);
		UCHECK_EQ(rt_write_file(path, r.text, strlen(r.text), r.mode), 0);
		const char *argv[] = { path, nullptr };
		long got = run_exec(path, argv, probe_env_exit0);
		if (got != r.want) {
			rt_printf("  %s: %ld, want %ld\n", r.what, got, r.want);
			UCHECK(!"script row");
		}
	}
	const char *argv[] = { "/tmp", nullptr };
	UCHECK_EQ(run_exec("/tmp", argv, probe_env_exit0), -EACCES);
	UCHECK_EQ(run_exec("/no/such/file", argv, probe_env_exit0), -ENOENT);
}

/* --- argument limits ------------------------------------------------------------------- */

namespace {

/* Room for the strings of the argument tests: up to 6 MiB plus slack. */
char arg_space[(6 << 20) + 8192];
const char *arg_vec[64];

/*
 * Builds argv = { "/init", fill strings... } and envp = { "utest_probe=exit0" } whose strings,
 * with the file name's copy and 8 bytes per pointer, total exactly `total` bytes.
 */
const char *const *args_totalling(unsigned long total)
{
	const unsigned long fixed = sizeof("/init") /* the file name's copy */ +
				    sizeof("/init") + sizeof("utest_probe=exit0");
	int n = 1;
	arg_vec[0] = "/init";
	unsigned long used = fixed + 8 * 2; /* argv[0] and envp[0] */
	char *p = arg_space;
	while (used < total) {
		unsigned long room = total - used - 8; /* this string's pointer */
		unsigned long len = room < 131072 ? room : 131072; /* with its NUL */
		if (room - len > 0 && room - len < 9)
			len -= 16; /* leave the next string room for its pointer and a byte */
		memset(p, 'a' + n % 26, len - 1);
		p[len - 1] = '\0';
		arg_vec[n++] = p;
		p += len;
		used += len + 8;
	}
	arg_vec[n] = nullptr;
	return arg_vec;
}

struct limit_row {
	const char *what;
	unsigned long stack;	/* RLIMIT_STACK soft and hard; 0 = leave the default */
	unsigned long total;
	long want;
};

int limit_child(void *arg)
{
	auto *r = (const limit_row *)arg;
	if (r->stack) {
		struct rlimit rl = { r->stack, r->stack };
		long err = rt_syscall(__NR_setrlimit, RLIMIT_STACK, (long)&rl);
		if (err)
			return 150;
	}
	return (int)(run_exec("/init", args_totalling(r->total), probe_env_exit0) == r->want ? 0 : 1);
}

} // namespace

UCASE_T(exec, argument_size_limits, 60)
{
	static const limit_row rows[] = {
		{ "default stack, exactly 2 MiB", 0, 2UL << 20, 0 },
		{ "default stack, one byte over", 0, (2UL << 20) + 1, -E2BIG },
		{ "unlimited stack, exactly 6 MiB", RLIM_INFINITY, 6UL << 20, 0 },
		{ "unlimited stack, one byte over", RLIM_INFINITY, (6UL << 20) + 1, -E2BIG },
		{ "256 KiB stack keeps 128 KiB", 256UL << 10, 128UL << 10, 0 },
		{ "256 KiB stack, one byte over", 256UL << 10, (128UL << 10) + 1, -E2BIG },
	};
	for (auto &r : rows) {
		int status = rt_run_child(limit_child, (void *)&r);
		if (!rt_wifexited(status) || rt_wexitstatus(status)) {
			rt_printf("  %s: status %x\n", r.what, status);
			UCHECK(!"limit row");
		}
	}
}

UCASE(exec, single_string_limit)
{
	static char big[131073 + 1];
	const char *argv[] = { "/init", big, nullptr };
	memset(big, 's', sizeof(big) - 1);
	big[131071] = '\0'; /* 131072 bytes with the NUL: accepted */
	UCHECK_EQ(run_exec("/init", argv, probe_env_exit0), 0);
	big[131071] = 's';
	big[131072] = '\0'; /* one more: refused */
	UCHECK_EQ(run_exec("/init", argv, probe_env_exit0), -E2BIG);
	/* In the environment the same. */
	const char *envp[] = { "utest_probe=exit0", big, nullptr };
	const char *argv0[] = { "/init", nullptr };
	UCHECK_EQ(run_exec("/init", argv0, envp), -E2BIG);
}

UCASE(exec, bad_vector_pointers)
{
	const char *argv[] = { "/init", (const char *)8, nullptr };
	UCHECK_EQ(run_exec("/init", argv, probe_env_exit0), -EFAULT);
	UCHECK_EQ(run_exec("/init", (const char *const *)16, probe_env_exit0), -EFAULT);
	UCHECK_EQ(run_exec((const char *)24, argv, probe_env_exit0), -EFAULT);
}

/* --- descriptors across exec ------------------------------------------------------------ */

UPROBE(fds)
{
	/* argv[1] and argv[2]: the close-on-exec descriptor and the kept one. */
	if (argc != 3)
		return 1;
	int closed = argv[1][0] - '0', kept = argv[2][0] - '0';
	long a = rt_fcntl(closed, F_GETFD), b = rt_fcntl(kept, F_GETFD);
	if (a != -EBADF || b != 0) {
		rt_printf("  fds probe: %ld %ld\n", a, b);
		return 1;
	}
	return 0;
}

UCASE(exec, close_on_exec)
{
	long closed = rt_open("/init", O_RDONLY | O_CLOEXEC);
	long kept = rt_open("/init", O_RDONLY);
	UCHECK(closed >= 0 && closed < 10 && kept >= 0 && kept < 10);
	char c1[2] = { (char)('0' + closed), 0 }, c2[2] = { (char)('0' + kept), 0 };
	const char *argv[] = { "/init", c1, c2, nullptr };
	const char *envp[] = { "utest_probe=fds", nullptr };
	UCHECK_EQ(run_exec("/init", argv, envp), 0);
}

namespace {

struct execat_req {
	int fd;
	const char *path;
	int flags;
};

int execat_child(void *arg)
{
	auto *r = (execat_req *)arg;
	const char *argv[] = { "prog", nullptr };
	return 200 + (int)-rt_execveat(r->fd, r->path, argv, probe_env_exit0, r->flags);
}

/* As run_exec, for execveat. */
long run_execat(int fd, const char *path, int flags)
{
	execat_req r = { fd, path, flags };
	int status = rt_run_child(execat_child, &r);
	if (!rt_wifexited(status))
		return SIGNALED + rt_wtermsig(status);
	int code = rt_wexitstatus(status);
	return code >= 200 ? -(code - 200) : code;
}

} // namespace

UCASE(exec, execveat_descriptor_forms)
{
	long fd = rt_open("/init", O_RDONLY);
	long dir = rt_open("/", O_RDONLY);
	UCHECK(fd >= 0 && dir >= 0);
	UCHECK_EQ(run_execat((int)fd, "", AT_EMPTY_PATH), 0);
	UCHECK_EQ(run_execat((int)dir, "init", 0), 0);		/* relative to a directory */
	UCHECK_EQ(run_execat(AT_FDCWD, "/init", 0), 0);
	UCHECK_EQ(run_execat((int)fd, "", 0), -ENOENT);		/* empty name without the flag */
	UCHECK_EQ(run_execat(AT_FDCWD, "/init", 0x4000), -EINVAL);	/* an unknown flag */
	UCHECK_EQ(run_execat((int)dir, "init", AT_SYMLINK_NOFOLLOW), 0);
}

UCASE(exec, script_through_cloexec_descriptor)
{
	static const char script[] = "#!/init\n";
	UCHECK_EQ(rt_write_file("/tmp/exec_fdscript", script, sizeof(script) - 1, 0755), 0);
	long fd = rt_open("/tmp/exec_fdscript", O_RDONLY | O_CLOEXEC);
	UCHECK(fd >= 0);
	const char *argv[] = { "s", nullptr };
	/* The interpreter could never open /dev/fd/N once N is closed by the exec. */
	UCHECK_EQ(rt_execveat((int)fd, "", argv, probe_env_exit0, AT_EMPTY_PATH), -ENOENT);
}

UCASE(exec, busy_text_file)
{
	static const char script[] = "#!/init\n";
	UCHECK_EQ(rt_write_file("/tmp/exec_busy", script, sizeof(script) - 1, 0755), 0);
	long wfd = rt_open("/tmp/exec_busy", O_WRONLY);
	UCHECK(wfd >= 0);
	const char *argv[] = { "/tmp/exec_busy", nullptr };
	UCHECK_EQ(run_exec("/tmp/exec_busy", argv, probe_env_exit0), -ETXTBSY);
	rt_close((int)wfd);
	UCHECK_EQ(run_exec("/tmp/exec_busy", argv, probe_env_exit0), 0);
}

/* --- malformed ELF files ---------------------------------------------------------------- */

namespace {

/*
 * A minimal static program, 0x300 bytes: text at 0x400000 (the whole file, read+execute),
 * data at 0x600200 with 8 file bytes and bss to 0x603000. It exits 42 when the rest of the
 * data page after the file bytes (junk 0xaa in the file) and the first bss page read as zero,
 * else 1.
 */
struct tiny_elf {
	unsigned char bytes[0x300];
	size_t len;
	Elf64_Ehdr *eh() { return (Elf64_Ehdr *)bytes; }
	Elf64_Phdr *ph(int i) { return (Elf64_Phdr *)(bytes + 64) + i; }
};

void build_tiny(tiny_elf *e)
{
	memset(e->bytes, 0, sizeof(e->bytes));
	e->len = sizeof(e->bytes);
	Elf64_Ehdr *h = e->eh();
	memcpy(h->e_ident, ELFMAG, SELFMAG);
	h->e_ident[EI_CLASS] = ELFCLASS64;
	h->e_ident[EI_DATA] = ELFDATA2LSB;
	h->e_ident[EI_VERSION] = EV_CURRENT;
	h->e_type = ET_EXEC;
	h->e_machine = EM_X86_64;
	h->e_version = EV_CURRENT;
	h->e_entry = 0x400100;
	h->e_phoff = 64;
	h->e_ehsize = 64;
	h->e_phentsize = sizeof(Elf64_Phdr);
	h->e_phnum = 3;

	Elf64_Phdr *text = e->ph(0);
	text->p_type = PT_LOAD;
	text->p_flags = PF_R | PF_X;
	text->p_offset = 0;
	text->p_vaddr = text->p_paddr = 0x400000;
	text->p_filesz = text->p_memsz = 0x300;
	text->p_align = 0x1000;

	Elf64_Phdr *data = e->ph(1);
	data->p_type = PT_LOAD;
	data->p_flags = PF_R | PF_W;
	data->p_offset = 0x200;
	data->p_vaddr = data->p_paddr = 0x600200;
	data->p_filesz = 8;
	data->p_memsz = 0x603000 - 0x600200;
	data->p_align = 0x1000;

	Elf64_Phdr *stack = e->ph(2);
	stack->p_type = PT_GNU_STACK;
	stack->p_flags = PF_R | PF_W;

	static const unsigned char code[] = {
		0x48, 0x8b, 0x04, 0x25, 0x08, 0x02, 0x60, 0x00, /* mov 0x600208, %rax */
		0x48, 0x0b, 0x04, 0x25, 0x00, 0x20, 0x60, 0x00, /* or 0x602000, %rax */
		0x48, 0x85, 0xc0,                               /* test %rax, %rax */
		0x75, 0x0c,                                     /* jnz fail */
		0xb8, 0x3c, 0x00, 0x00, 0x00,                   /* mov $60, %eax (exit) */
		0xbf, 0x2a, 0x00, 0x00, 0x00,                   /* mov $42, %edi */
		0x0f, 0x05,                                     /* syscall */
		0xb8, 0x3c, 0x00, 0x00, 0x00,                   /* fail: mov $60, %eax */
		0xbf, 0x01, 0x00, 0x00, 0x00,                   /* mov $1, %edi */
		0x0f, 0x05,                                     /* syscall */
	};
	memcpy(e->bytes + 0x100, code, sizeof(code));
	memset(e->bytes + 0x200, 0x11, 8);       /* the data segment's file bytes */
	memset(e->bytes + 0x208, 0xaa, 0x300 - 0x208); /* junk that must not show in bss */
}

/* Points program header 2 (the stack note) at an interpreter path of `len` bytes. */
void set_interp(tiny_elf *e, const char *path, size_t len)
{
	Elf64_Phdr *p = e->ph(2);
	p->p_type = PT_INTERP;
	p->p_offset = 0x280;
	p->p_filesz = len;
	memset(e->bytes + 0x280, 0, 0x80);
	memcpy(e->bytes + 0x280, path, len < 0x80 ? len : 0x80);
}

} // namespace

UCASE(exec, malformed_elf_table)
{
	static const struct {
		const char *what;
		void (*spoil)(tiny_elf *);
		long want; /* exec error, 42 + EXITED_OTHER for a clean run, or SIGNALED + signal */
	} rows[] = {
		{ "the fixture itself runs, bss clean", [](tiny_elf *) {}, EXITED_OTHER + 42 },
		{ "truncated header", [](tiny_elf *e) { e->len = 40; }, -ENOEXEC },
		{ "bad magic", [](tiny_elf *e) { e->bytes[3] = 'f'; }, -ENOEXEC },
		{ "32-bit class", [](tiny_elf *e) { e->bytes[EI_CLASS] = ELFCLASS32; }, -ENOEXEC },
		{ "i386 machine", [](tiny_elf *e) { e->eh()->e_machine = EM_386; }, -ENOEXEC },
		{ "relocatable type", [](tiny_elf *e) { e->eh()->e_type = ET_REL; }, -ENOEXEC },
		{ "program-header size 32", [](tiny_elf *e) { e->eh()->e_phentsize = 32; }, -ENOEXEC },
		{ "no program headers", [](tiny_elf *e) { e->eh()->e_phnum = 0; }, -ENOEXEC },
		{ "program headers past the file", [](tiny_elf *e) { e->eh()->e_phoff = 0x1000; }, -ENOEXEC },
		{ "interpreter path of 1 byte", [](tiny_elf *e) { set_interp(e, "", 1); }, -ENOEXEC },
		{ "interpreter path without NUL", [](tiny_elf *e) { set_interp(e, "/init", 5); }, -ENOEXEC },
		{ "huge interpreter path", [](tiny_elf *e) { set_interp(e, "/init", 4097); }, -ENOEXEC },
		{ "missing interpreter", [](tiny_elf *e) { set_interp(e, "/nonexistent", 13); }, -ENOENT },
		{ "interpreter path past the file",
		  [](tiny_elf *e) { set_interp(e, "/init", 6); e->ph(2)->p_offset = 0x2fe; }, -EIO },
		/* After the point of no return the task dies instead. */
		{ "file size above memory size",
		  [](tiny_elf *e) { e->ph(1)->p_filesz = e->ph(1)->p_memsz + 1; }, SIGNALED + 11 },
		{ "segment in the kernel range",
		  [](tiny_elf *e) { e->ph(1)->p_vaddr = 0xffff800000000200UL; }, SIGNALED + 11 },
		{ "entry in the kernel range",
		  [](tiny_elf *e) { e->eh()->e_entry = 0xffffffff81000000UL; }, SIGNALED + 11 },
	};
	for (auto &r : rows) {
		static tiny_elf e;
		build_tiny(&e);
		r.spoil(&e);
		UCHECK_EQ(rt_write_file("/tmp/exec_elf", e.bytes, e.len, 0755), 0);
		const char *argv[] = { "/tmp/exec_elf", nullptr };
		long got = run_exec("/tmp/exec_elf", argv, nullptr);
		if (got != r.want) {
			rt_printf("  %s: %ld, want %ld\n", r.what, got, r.want);
			UCHECK(!"malformed ELF row");
		}
	}
}

/* A short-lived program that, like busybox at start-up, looks itself up through /proc. */
UPROBE(self_exe)
{
	char path[64];
	return rt_syscall(__NR_readlink, (long)"/proc/self/exe", (long)path, sizeof(path)) > 0 ? 0 : 1;
}

namespace {

/* The slab total of /proc/meminfo in KiB, once the objects freed after a grace period are gone. */
long slab_kib()
{
	static char text[4096];
	/* The global barrier command: returns after a grace period; three cover the chained frees
	 * (task, then its credentials and timer record). */
	for (int i = 0; i < 3; i++)
		(void)rt_syscall(__NR_membarrier, 1, 0);
	if (procfs_read("/proc/meminfo", text, sizeof(text)) <= 0)
		return -1;
	const char *f = procfs_field(text, "Slab:");
	return f ? procfs_num(f) : -1;
}

} // namespace

/*
 * Every fork, exec, exit and wait gives back the kernel objects it used: the task, its
 * credentials, signal and timer records, its pid, and the /proc entries a program looked up
 * about itself. A leak of a few hundred bytes per cycle shows as tens of KiB over the run;
 * the old per-exec leak was several KiB per cycle.
 */
UCASE_SOLO(exec_leak, fork_exec_wait_gives_back_slab, 600)
{
	const char *const argv[] = { "/init", nullptr };
	const char *const envp[] = { "utest_probe=self_exe", nullptr };
	UCHECK_EQ(procfs_mount(), 0);
	/*
	 * Warm-up: per-CPU slabs, the dentries of /init and /proc, lazily made caches. Slabs kept
	 * partly used (freed objects of tasks, credentials and lazily purged stack areas spread
	 * over more pages) grow by a few hundred KiB before they level off, more so when the
	 * machine is busy; a long warm-up and a long run keep that fixed cost below the bound
	 * while a leak of 1 KiB a cycle still exceeds it.
	 */
	for (int i = 0; i < 200; i++)
		UCHECK_EQ(run_exec("/init", argv, envp), 0);
	long before = slab_kib();
	UCHECK(before > 0);
	const int cycles = 800;
	for (int i = 0; i < cycles; i++)
		UCHECK_EQ(run_exec("/init", argv, envp), 0);
	long after = slab_kib();
	rt_printf("  slab %ld KiB -> %ld KiB over %d cycles\n", before, after, cycles);
	/* At most 1 KiB a cycle: lazily purged vmalloc records, slab rounding, late frees. */
	UCHECK(after - before < cycles);
}
