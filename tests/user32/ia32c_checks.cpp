/*
 * Checks of /bin/ia32 for core files of 32-bit programs, uselib, UNAME26 and the TLS register
 * set of 32-bit tracers. ia32_prog.cpp hands over the names it does not know.
 */
#include "rt32.h"
#include "ia32c_checks.h"
#include <quarn/ldt.h>
#include <quarn/elf.h>
#include <quarn/fcntl.h>
#include <quarn/ptrace.h>
#include <quarn/personality.h>
#include <quarn/sched.h>
#include <quarn/utsname.h>

/* --- a core file with two threads ------------------------------------------------------------ */

/* Set by the second thread once its marker registers are loaded. */
extern "C" volatile int ia32c_thread_ready;
volatile int ia32c_thread_ready;
static uint8_t thread_stack[16384] __attribute__((aligned(16)));

static struct user_desc tls_desc(uint32_t entry, uint32_t base)
{
	struct user_desc d = {};
	d.entry_number = entry;
	d.base_addr = base;
	d.limit = 0xfffff;
	d.seg_32bit = 1;
	d.limit_in_pages = 1;
	d.useable = 1;
	return d;
}

/*
 * A thread sharing everything, with its own TLS descriptor; it loads ebx and esi with markers
 * the core file must show, says it is ready and pauses for ever.
 */
static long spawn_marker_thread(struct user_desc *tls, int *ptid)
{
	const long flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
			   CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID;
	long ret;
	asm volatile("pushl %%ebx\n\t"
		     "movl %[flags], %%ebx\n\t"
		     "int $0x80\n\t"
		     "testl %%eax, %%eax\n\t"
		     "jnz 1f\n\t"
		     "movl $0x11223344, %%ebx\n\t"
		     "movl $0x55667788, %%esi\n\t"
		     "movl $1, ia32c_thread_ready\n\t"
		     "2: movl %[pause], %%eax\n\t"
		     "int $0x80\n\t"
		     "jmp 2b\n\t"
		     "1: popl %%ebx"
		     : "=a"(ret)
		     : "a"(__NR_ia32_clone), [flags] "i"(flags), "c"(thread_stack + sizeof(thread_stack)),
		       "d"(ptid), "S"(tls), "D"(0), [pause] "i"(__NR_ia32_pause)
		     : "memory");
	return ret;
}

/* Dies of SIGSEGV with xmm1 holding 0xfeedf00d, two threads and a TLS entry in each. */
static int check_core(void)
{
	struct user_desc main_tls = tls_desc((uint32_t)-1, IA32C_MAIN_TLS_BASE);
	CHECK_EQ(sys32(__NR_ia32_set_thread_area, (long)&main_tls), 0);
	CHECK_EQ(main_tls.entry_number, IA32C_TLS_ENTRY);
	struct user_desc thread_tls = tls_desc(main_tls.entry_number, IA32C_THREAD_TLS_BASE);
	int ptid = 0;
	long tid = spawn_marker_thread(&thread_tls, &ptid);
	CHECK(tid > 0);
	while (!ia32c_thread_ready)
		sys32(__NR_ia32_sched_yield);
	asm volatile("movd %0, %%xmm1\n\t"
		     "xorl %%eax, %%eax\n\t"
		     "movl %%eax, (%%eax)"
		     :
		     : "r"(0xfeedf00du)
		     : "eax", "memory");
	return 3;
}

/* --- uselib ------------------------------------------------------------------------------------ */

static const uint32_t LIB_ADDR = 0x30000000, BAD_LIB_ADDR = 0x31000000;
static const uint32_t LIB_FILESZ = 0x200, LIB_MEMSZ = 0x3000;

struct lib_image {
	Elf32_Ehdr eh;
	Elf32_Phdr ph[3];
	uint8_t body[LIB_FILESZ - sizeof(Elf32_Ehdr) - 3 * sizeof(Elf32_Phdr)];
};
static_assert(sizeof(lib_image) == LIB_FILESZ, "one 512-byte file");

static void make_lib(lib_image *img, uint32_t vaddr)
{
	uint8_t *p = (uint8_t *)img;
	for (uint32_t i = 0; i < sizeof(*img); i++)
		p[i] = 0;
	img->eh.e_ident[0] = 0x7f;
	img->eh.e_ident[1] = 'E';
	img->eh.e_ident[2] = 'L';
	img->eh.e_ident[3] = 'F';
	img->eh.e_ident[EI_CLASS] = ELFCLASS32;
	img->eh.e_ident[EI_DATA] = ELFDATA2LSB;
	img->eh.e_ident[EI_VERSION] = EV_CURRENT;
	img->eh.e_type = ET_EXEC;
	img->eh.e_machine = EM_386;
	img->eh.e_version = EV_CURRENT;
	img->eh.e_phoff = sizeof(Elf32_Ehdr);
	img->eh.e_ehsize = sizeof(Elf32_Ehdr);
	img->eh.e_phentsize = sizeof(Elf32_Phdr);
	img->eh.e_phnum = 1;
	img->ph[0].p_type = PT_LOAD;
	img->ph[0].p_offset = 0;
	img->ph[0].p_vaddr = vaddr;
	img->ph[0].p_filesz = LIB_FILESZ;
	img->ph[0].p_memsz = LIB_MEMSZ;
	img->ph[0].p_flags = PF_R | PF_W | PF_X;
	for (uint32_t i = 0; i < sizeof(img->body); i++)
		img->body[i] = (uint8_t)(0xa0 + i);
}

static long write_file(const char *path, const void *data, uint32_t len)
{
	long fd = sys32(__NR_ia32_open, (long)path, O_CREAT | O_WRONLY | O_TRUNC, 0755);
	if (fd < 0)
		return fd;
	long n = sys32(__NR_ia32_write, fd, (long)data, len);
	sys32(__NR_ia32_close, fd);
	return n == (long)len ? 0 : -1;
}

static int check_uselib(void)
{
	static lib_image img;
	make_lib(&img, LIB_ADDR);
	CHECK_EQ(write_file("/tmp/uselib_ok", &img, sizeof(img)), 0);
	CHECK_EQ(sys32(__NR_ia32_uselib, (long)"/tmp/uselib_ok"), 0);

	/* The file's bytes, the rest of their page zeroed, then anonymous memory to p_memsz. */
	const uint8_t *lib = (const uint8_t *)LIB_ADDR;
	CHECK_EQ(lib[0], 0x7f);
	const uint32_t body = (uint32_t)((uint8_t *)img.body - (uint8_t *)&img);
	for (uint32_t i = body; i < LIB_FILESZ; i++)
		CHECK_EQ(lib[i], (uint8_t)(0xa0 + i - body));
	for (uint32_t i = LIB_FILESZ; i < LIB_MEMSZ; i++)
		CHECK_EQ(lib[i], 0);
	((volatile uint8_t *)lib)[LIB_MEMSZ - 1] = 5;
	CHECK_EQ(lib[LIB_MEMSZ - 1], 5);
	/* The same place again: the mapping never replaces one. */
	CHECK_EQ(sys32(__NR_ia32_uselib, (long)"/tmp/uselib_ok"), -EEXIST);

	/* Files that are no one-segment ELF executable of this machine. */
	struct bad_case {
		const char *what;
		void (*mangle)(lib_image *);
		uint32_t len;
	};
	static const bad_case bad[] = {
		{ "two loads", [](lib_image *i) {
			  i->eh.e_phnum = 2;
			  i->ph[1] = i->ph[0];
			  i->ph[1].p_vaddr += 0x10000;
		  }, LIB_FILESZ },
		{ "no load", [](lib_image *i) { i->ph[0].p_type = PT_NOTE; }, LIB_FILESZ },
		{ "three headers", [](lib_image *i) { i->eh.e_phnum = 3; }, LIB_FILESZ },
		{ "no headers", [](lib_image *i) { i->eh.e_phnum = 0; }, LIB_FILESZ },
		{ "shared object", [](lib_image *i) { i->eh.e_type = ET_DYN; }, LIB_FILESZ },
		{ "bad magic", [](lib_image *i) { i->eh.e_ident[1] = 'X'; }, LIB_FILESZ },
		{ "other machine", [](lib_image *i) { i->eh.e_machine = 40; }, LIB_FILESZ },
		{ "short header", [](lib_image *) {}, 40 },
		{ "short headers", [](lib_image *) {}, 60 },
	};
	for (const bad_case &c : bad) {
		make_lib(&img, BAD_LIB_ADDR);
		c.mangle(&img);
		CHECK_EQ(write_file("/tmp/uselib_bad", &img, c.len), 0);
		long r = sys32(__NR_ia32_uselib, (long)"/tmp/uselib_bad");
		if (r != -ENOEXEC)
			rt32_printf("  uselib %s: %d\n", c.what, (int)r);
		CHECK_EQ(r, -ENOEXEC);
	}
	/* Nothing of the refused files was mapped. */
	CHECK_EQ(sys32(__NR_ia32_mincore, BAD_LIB_ADDR, 4096, (long)&img), -ENOMEM);

	CHECK_EQ(sys32(__NR_ia32_uselib, (long)"/tmp"), -EINVAL);
	CHECK_EQ(sys32(__NR_ia32_uselib, (long)"/tmp/no-such-library"), -ENOENT);
	CHECK_EQ(sys32(__NR_ia32_uselib, 0), -EFAULT);
	CHECK_EQ(sys32(__NR_ia32_uselib, (long)0xffffe000u), -EFAULT);
	/* Without execute permission the library is not opened. */
	make_lib(&img, BAD_LIB_ADDR);
	CHECK_EQ(write_file("/tmp/uselib_noexec", &img, sizeof(img)), 0);
	CHECK_EQ(sys32(__NR_ia32_chmod, (long)"/tmp/uselib_noexec", 0644), 0);
	CHECK_EQ(sys32(__NR_ia32_uselib, (long)"/tmp/uselib_noexec"), -EACCES);
	return 0;
}

/* --- UNAME26 ----------------------------------------------------------------------------------- */

static bool str_eq_n(const char *a, const char *b, uint32_t n)
{
	for (uint32_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return false;
		if (!a[i])
			return true;
	}
	return true;
}

/* "2.6.(60 + minor)" and whatever follows the real release's version numbers. */
static void uname26_release(const char *real, char *out)
{
	const char *p = real;
	unsigned minor = 0, dots = 0;
	for (; *p; p++) {
		if (*p == '.' && ++dots >= 3)
			break;
		if ((*p < '0' || *p > '9') && *p != '.')
			break;
		if (dots == 1 && *p != '.')
			minor = minor * 10 + (unsigned)(*p - '0');
	}
	unsigned v = 60 + minor;
	char *o = out;
	for (const char *s = "2.6."; *s; s++)
		*o++ = *s;
	char digits[8];
	int n = 0;
	do {
		digits[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	while (n)
		*o++ = digits[--n];
	while (*p)
		*o++ = *p++;
	*o = 0;
}

static int check_uname26(void)
{
	static struct new_utsname real, u;
	CHECK_EQ(sys32(__NR_ia32_uname, (long)&real), 0);
	char want[80];
	uname26_release(real.release, want);

	long old = sys32(__NR_ia32_personality, 0xffffffff);
	CHECK(old >= 0);
	CHECK_EQ(sys32(__NR_ia32_personality, UNAME26), old);
	CHECK_EQ(sys32(__NR_ia32_uname, (long)&u), 0);
	if (rt32_strcmp(u.release, want))
		rt32_printf("  uname26: \"%s\", want \"%s\"\n", u.release, want);
	CHECK(!rt32_strcmp(u.release, want));
	CHECK(!rt32_strcmp(u.sysname, real.sysname));
	CHECK(!rt32_strcmp(u.machine, real.machine));

	/* The old layout (five 65-byte fields) and the oldest (five 9-byte fields). */
	static char old_u[5 * 65];
	CHECK_EQ(sys32(__NR_ia32_olduname, (long)old_u), 0);
	CHECK(!rt32_strcmp(old_u + 2 * 65, want));
	static char oldest[5 * 9 + 8];
	for (char &c : oldest)
		c = 'x';
	CHECK_EQ(sys32(__NR_ia32_oldolduname, (long)oldest), 0);
	CHECK(str_eq_n(oldest + 2 * 9, want, 8));
	CHECK_EQ(oldest[2 * 9 + 8], 0);
	CHECK_EQ(oldest[5 * 9], 'x');

	/* The 32-bit personality type reports the compat machine name. */
	CHECK_EQ(sys32(__NR_ia32_personality, PER_LINUX32 | UNAME26), UNAME26);
	CHECK_EQ(sys32(__NR_ia32_uname, (long)&u), 0);
	CHECK(!rt32_strcmp(u.machine, "i686"));
	CHECK(!rt32_strcmp(u.release, want));
	CHECK_EQ(sys32(__NR_ia32_oldolduname, (long)oldest), 0);
	CHECK(!rt32_strcmp(oldest + 4 * 9, "i686"));

	/* A bad buffer is still refused with the flag set. */
	CHECK_EQ(sys32(__NR_ia32_uname, 0), -EFAULT);
	CHECK_EQ(sys32(__NR_ia32_personality, old), PER_LINUX32 | UNAME26);
	CHECK_EQ(sys32(__NR_ia32_uname, (long)&u), 0);
	CHECK(!rt32_strcmp(u.release, real.release));
	return 0;
}

/* --- the TLS register set ------------------------------------------------------------------------ */

/* A 32-bit tracer reads and writes the tracee's three TLS slots as one set. */
static int check_tls_regset(void)
{
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0) {
		struct user_desc d = tls_desc((uint32_t)-1, 0x13570000);
		if (sys32(__NR_ia32_set_thread_area, (long)&d))
			rt32_exit(5);
		sys32(__NR_ia32_ptrace, PTRACE_TRACEME, 0, 0, 0);
		sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), 19 /* SIGSTOP */);
		/* The slot as the tracer left it. */
		struct user_desc g = {};
		g.entry_number = IA32C_TLS_ENTRY;
		if (sys32(__NR_ia32_get_thread_area, (long)&g) || g.base_addr != 0x24680000)
			rt32_exit(6);
		rt32_exit(0);
	}
	int status = 0;
	CHECK_EQ(sys32(__NR_ia32_wait4, pid, (long)&status, 0, 0), pid);
	CHECK_EQ(status, (19 << 8) | 0x7f);

	struct user_desc set[3];
	for (auto &d : set)
		d = tls_desc(0xdead, 0xdead);
	uint32_t iov[2] = { (uint32_t)(uintptr_t)set, sizeof(set) + 16 };
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_GETREGSET, pid, NT_386_TLS, (long)iov), 0);
	CHECK_EQ(iov[1], sizeof(set));
	CHECK_EQ(set[0].entry_number, IA32C_TLS_ENTRY);
	CHECK_EQ(set[0].base_addr, 0x13570000);
	CHECK_EQ(set[1].entry_number, IA32C_TLS_ENTRY + 1);
	CHECK_EQ(set[1].base_addr, 0);
	/* Lengths that are not whole records are refused. */
	iov[1] = 10;
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_GETREGSET, pid, NT_386_TLS, (long)iov), -EINVAL);

	set[0] = tls_desc(IA32C_TLS_ENTRY, 0x24680000);
	iov[1] = sizeof(set[0]);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_SETREGSET, pid, NT_386_TLS, (long)iov), 0);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(sys32(__NR_ia32_wait4, pid, (long)&status, 0, 0), pid);
	CHECK_EQ(status, 0);
	return 0;
}

int ia32c_check(const char *what)
{
	if (!rt32_strcmp(what, "core"))
		return check_core();
	if (!rt32_strcmp(what, "uselib"))
		return check_uselib();
	if (!rt32_strcmp(what, "uname26"))
		return check_uname26();
	if (!rt32_strcmp(what, "tlsregset"))
		return check_tls_regset();
	return -1;
}
