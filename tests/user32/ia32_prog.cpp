/*
 * The 32-bit test program (/bin/ia32 in the user-test initramfs). Its first argument names a
 * check; each returns 0 when it holds (a failed check prints its line and ends with 1), and a
 * few return a chosen status for the 64-bit case that started them.
 */
#include "rt32.h"
#include <quarn/aio_abi.h>
#include <quarn/io_uring.h>
#include "ia32c_checks.h"
#include <quarn/auxvec.h>
#include <quarn/signal-defs.h>
#include <quarn/sigframe32.h>
#include <quarn/mman.h>
#include <quarn/wait.h>
#include <quarn/fcntl.h>
#include <quarn/sched.h>
#include <quarn/elf.h>
#include <quarn/ptrace.h>
#include <quarn/resource.h>
#include <quarn/futex.h>
#include <quarn/utsname.h>

extern "C" void _start(void);

/* The frame a handler runs on: its first argument sits just above the return address. */
static uintptr_t frame_of(const int *first_arg)
{
	uintptr_t a = (uintptr_t)first_arg - 4;
	asm("" : "+r"(a));
	return a;
}

/* The 32-bit task limit: nothing of a 32-bit program lies at or above it. */
static const uint32_t TASK_LIMIT32 = 0xFFFFE000u;
static const uint32_t USER32_CS = 0x23, USER_DS = 0x2b;

static uint16_t read_cs(void)
{
	uint16_t cs;
	asm volatile("movw %%cs, %0" : "=r"(cs));
	return cs;
}

static long wait_status(long pid, int *status)
{
	return sys32(__NR_ia32_wait4, pid, (long)status, 0, 0);
}

/* --- start-up --------------------------------------------------------------------------------- */

static int check_hello(void)
{
	CHECK_EQ(read_cs(), USER32_CS);
	rt32_puts(1, "hello from ia32\n");
	return 42;
}

static int check_auxv(int argc, char **argv)
{
	CHECK_EQ((uintptr_t)rt32_start_sp % 16, 0);
	CHECK_EQ(rt32_getauxval(AT_PAGESZ), 4096);
	CHECK_EQ(rt32_getauxval(AT_PHENT), sizeof(Elf32_Phdr));
	CHECK_EQ(rt32_getauxval(AT_ENTRY), (uintptr_t)&_start);
	/* The 32-bit vDSO: its system-call entry comes first, inside the image. */
	uint32_t vdso = rt32_getauxval(AT_SYSINFO_EHDR), sysinfo = rt32_getauxval(AT_SYSINFO);
	CHECK(vdso != 0 && vdso % 4096 == 0 && vdso < TASK_LIMIT32);
	CHECK(sysinfo > vdso && sysinfo < vdso + 4096);
	CHECK_EQ(rt32_auxv[0], AT_SYSINFO);
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)vdso;
	CHECK(eh->e_ident[EI_CLASS] == ELFCLASS32 && eh->e_machine == EM_386 && eh->e_type == ET_DYN);
	/* __kernel_vsyscall makes a call like int $0x80 does. */
	long pid;
	asm volatile("call *%2" : "=a"(pid) : "a"(__NR_ia32_getpid), "r"(sysinfo) : "memory");
	CHECK_EQ(pid, sys32(__NR_ia32_getpid));
	const Elf32_Phdr *ph = (const Elf32_Phdr *)rt32_getauxval(AT_PHDR);
	CHECK(ph != nullptr);
	CHECK(rt32_getauxval(AT_PHNUM) > 0);
	CHECK(ph[0].p_type != 0 || rt32_getauxval(AT_PHNUM) > 1);
	const char *platform = (const char *)rt32_getauxval(AT_PLATFORM);
	CHECK(platform && rt32_strcmp(platform, "i686") == 0);
	/* The random bytes lie directly below the platform string. */
	CHECK_EQ(rt32_getauxval(AT_RANDOM), (uintptr_t)platform - 16);
	const char *execfn = (const char *)rt32_getauxval(AT_EXECFN);
	CHECK(execfn && rt32_strcmp(execfn, "/bin/ia32") == 0);
	CHECK_EQ(rt32_getauxval(AT_UID), (uint32_t)sys32(__NR_ia32_getuid32));
	/* argv and envp are arrays of 4-byte pointers into the stack. */
	CHECK_EQ(argc, (int)rt32_start_sp[0]);
	CHECK_EQ((uintptr_t)argv, (uintptr_t)(rt32_start_sp + 1));
	CHECK(rt32_strcmp(argv[1], "auxv") == 0);
	CHECK_EQ(argv[argc], nullptr);
	CHECK((uintptr_t)argv[0] > (uintptr_t)rt32_start_sp && (uintptr_t)argv[0] < TASK_LIMIT32);
	return 0;
}

/* Without a vDSO: no AT_SYSINFO, and an rt handler without SA_RESTORER cannot be entered. */
static int check_no_vdso(void)
{
	CHECK_EQ(rt32_getauxval(AT_SYSINFO_EHDR), 0);
	CHECK_EQ(rt32_getauxval(AT_SYSINFO), 0);
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0) {
		struct {
			uint32_t handler, flags, restorer, mask[2];
		} act = { (uint32_t)(uintptr_t)check_no_vdso, SA_SIGINFO, 0, { 0, 0 } };
		sys32(__NR_ia32_rt_sigaction, SIGUSR1, (long)&act, 0, 8);
		sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), SIGUSR1);
		rt32_exit(5);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status & 0x7f, 11 /* SIGSEGV */);
	return 0;
}

/* --- processes ------------------------------------------------------------------------------------ */

static volatile int ctid_word, ptid_word;

static int check_fork(void)
{
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0)
		rt32_exit(7);
	int status = 0;
	/* The 72-byte 32-bit usage record follows, with guard words that must stay intact. */
	uint32_t ru[20];
	for (auto &w : ru)
		w = 0xdeadbeef;
	CHECK_EQ(sys32(__NR_ia32_wait4, pid, (long)&status, 0, (long)&ru[1]), pid);
	CHECK_EQ(status, 7 << 8);
	CHECK_EQ(ru[0], 0xdeadbeef);
	CHECK_EQ(ru[19], 0xdeadbeef);
	CHECK(ru[1 + 17] != 0xdeadbeef); /* ru_nivcsw, the record's last word, was written */

	/* clone with the 32-bit order: flags, stack, parent TID, TLS, child TID. */
	ctid_word = -1;
	ptid_word = -1;
	pid = sys32(__NR_ia32_clone, CLONE_PARENT_SETTID | CLONE_CHILD_SETTID | 17 /* SIGCHLD */, 0,
		    (long)&ptid_word, 0, (long)&ctid_word);
	CHECK(pid >= 0);
	if (pid == 0)
		rt32_exit(ctid_word == sys32(__NR_ia32_gettid) ? 0 : 3);
	CHECK_EQ(ptid_word, pid);
	/* waitid with the 32-bit siginfo: pid at 12, uid at 16, status at 20. */
	int32_t si[32];
	for (auto &w : si)
		w = -1;
	CHECK_EQ(sys32(__NR_ia32_waitid, P_PID, pid, (long)si, WEXITED, 0), 0);
	CHECK_EQ(si[0], 17);
	CHECK_EQ(si[3], pid);
	CHECK_EQ(si[5], 0);
	return 0;
}

/* --- signals -------------------------------------------------------------------------------------- */

struct compat_sigaction32 {
	uint32_t handler, flags, restorer, mask[2];
};
struct old_sigaction32 {
	uint32_t handler, mask, flags, restorer;
};

static volatile uint32_t h_sig, h_code, h_pid, h_aligned, h_frame_ok, h_blocked_self, h_fpmagic;

static void rt_handler(int sig, void *info, void *ucv)
{
	struct rt_sigframe_ia32 *f = (struct rt_sigframe_ia32 *)frame_of(&sig);
	struct ucontext_ia32 *uc = (struct ucontext_ia32 *)ucv;
	const int32_t *si = (const int32_t *)info;

	h_sig = (uint32_t)sig;
	h_code = (uint32_t)si[2];
	h_pid = (uint32_t)si[3];
	h_aligned = ((uintptr_t)&sig % 16) == 0;
	h_frame_ok = f->pinfo == (uintptr_t)info && f->puc == (uintptr_t)ucv && f->sig == sig &&
		     f->retcode[0] == 0xb8 && f->retcode[1] == IA32_NR_RT_SIGRETURN &&
		     uc->uc_mcontext.cs == USER32_CS && uc->uc_mcontext.ss == USER_DS &&
		     uc->uc_mcontext.fpstate > (uintptr_t)f;
	/* The legacy header ends with its magic word: 0 marks the fxsave image after it. */
	h_fpmagic = *(const uint16_t *)(uintptr_t)(uc->uc_mcontext.fpstate + 110);
	uint32_t cur[2] = { 0, 0 };
	sys32(__NR_ia32_rt_sigprocmask, SIG_BLOCK, 0, (long)cur, 8);
	h_blocked_self = (cur[0] >> (SIGUSR1 - 1)) & 1;
	/* The interrupted program's edi comes back changed; its FPU state comes back as it was. */
	uc->uc_mcontext.di = 0xC0FFEE;
	asm volatile("pxor %%xmm0, %%xmm0\n\tfninit" ::: "xmm0", "memory");
}

static volatile uint32_t p_extramask, p_oldmask, p_cs;

static void plain_handler(int sig)
{
	struct sigframe_ia32 *f = (struct sigframe_ia32 *)frame_of(&sig);
	p_extramask = f->extramask;
	p_oldmask = f->sc.oldmask;
	p_cs = f->sc.cs;
	f->sc.si = 0xBEEF;
	asm volatile("pxor %%xmm0, %%xmm0\n\tfninit" ::: "xmm0", "memory");
}

static int check_signal(void)
{
	long pid = sys32(__NR_ia32_getpid);

	struct compat_sigaction32 act = { (uint32_t)(uintptr_t)rt_handler, SA_SIGINFO | SA_RESTORER,
					  (uint32_t)(uintptr_t)rt32_rt_sigreturn_restorer, { 0, 0 } };
	CHECK_EQ(sys32(__NR_ia32_rt_sigaction, SIGUSR1, (long)&act, 0, 8), 0);

	/* The values the interrupted code holds in xmm0 and st(0), and what it finds after. */
	static struct {
		uint8_t pattern[16];
		uint8_t xout[16];
		uint8_t st_out[16];
		uint8_t st_ref[16];
	} io = { { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16 }, {}, {}, {} };
	long ret;
	uint32_t edi_out;
	asm volatile("movdqu 0(%%edx), %%xmm0\n\t"
		     "fldpi\n\t"
		     "int $0x80\n\t"
		     "movdqu %%xmm0, 16(%%edx)\n\t"
		     "fstpt 32(%%edx)\n\t"
		     "fldpi\n\t"
		     "fstpt 48(%%edx)"
		     : "=a"(ret), "=D"(edi_out)
		     : "a"(__NR_ia32_kill), "b"(pid), "c"(SIGUSR1), "D"(0), "d"(&io)
		     : "xmm0", "memory", "st");
	const uint8_t *pattern = io.pattern, *xout = io.xout, *st_out = io.st_out, *st_ref = io.st_ref;
	CHECK_EQ(ret, 0);
	CHECK_EQ(h_sig, SIGUSR1);
	CHECK_EQ((int32_t)h_code, 0 /* SI_USER */);
	CHECK_EQ(h_pid, pid);
	CHECK(h_aligned);
	CHECK(h_frame_ok);
	CHECK_EQ(h_fpmagic, 0);
	CHECK(h_blocked_self);
	CHECK_EQ(edi_out, 0xC0FFEE);
	for (int i = 0; i < 16; i++)
		CHECK_EQ(xout[i], pattern[i]);
	for (int i = 0; i < 10; i++)
		CHECK_EQ(st_out[i], st_ref[i]);
	uint32_t cur[2] = { 1, 1 };
	sys32(__NR_ia32_rt_sigprocmask, SIG_BLOCK, 0, (long)cur, 8);
	CHECK_EQ(cur[0], 0);

	/* The plain frame: the mask's upper word travels in extramask. */
	uint32_t block40[2] = { 0, 1u << (40 - 33) };
	CHECK_EQ(sys32(__NR_ia32_rt_sigprocmask, SIG_BLOCK, (long)block40, 0, 8), 0);
	struct old_sigaction32 oact = { (uint32_t)(uintptr_t)plain_handler, 0, SA_RESTORER,
					(uint32_t)(uintptr_t)rt32_sigreturn_restorer };
	CHECK_EQ(sys32(__NR_ia32_sigaction, SIGUSR2, (long)&oact, 0), 0);
	uint32_t esi_out;
	asm volatile("movdqu 0(%%edx), %%xmm0\n\t"
		     "int $0x80\n\t"
		     "movdqu %%xmm0, 16(%%edx)"
		     : "=a"(ret), "=S"(esi_out)
		     : "a"(__NR_ia32_kill), "b"(pid), "c"(SIGUSR2), "S"(0), "d"(&io)
		     : "xmm0", "memory");
	CHECK_EQ(ret, 0);
	CHECK_EQ(p_cs, USER32_CS);
	CHECK_EQ(p_oldmask, 0);
	CHECK_EQ(p_extramask, 1u << (40 - 33));
	CHECK_EQ(esi_out, 0xBEEF);
	for (int i = 0; i < 16; i++)
		CHECK_EQ(xout[i], pattern[i]);
	cur[0] = cur[1] = 0;
	sys32(__NR_ia32_rt_sigprocmask, SIG_BLOCK, 0, (long)cur, 8);
	CHECK_EQ(cur[0], 0);
	CHECK_EQ(cur[1], 1u << (40 - 33));

	/* Without SA_RESTORER both frames return through the vDSO's trampolines. */
	h_sig = 0;
	struct compat_sigaction32 act2 = { (uint32_t)(uintptr_t)rt_handler, SA_SIGINFO, 0, { 0, 0 } };
	CHECK_EQ(sys32(__NR_ia32_rt_sigaction, SIGUSR1, (long)&act2, 0, 8), 0);
	CHECK_EQ(sys32(__NR_ia32_kill, pid, SIGUSR1), 0);
	CHECK_EQ(h_sig, SIGUSR1);
	p_cs = 0;
	struct old_sigaction32 oact2 = { (uint32_t)(uintptr_t)plain_handler, 0, 0, 0 };
	CHECK_EQ(sys32(__NR_ia32_sigaction, SIGUSR2, (long)&oact2, 0), 0);
	CHECK_EQ(sys32(__NR_ia32_kill, pid, SIGUSR2), 0);
	CHECK_EQ(p_cs, USER32_CS);
	return 0;
}

static volatile uint32_t a_sp, a_ss_sp, a_ss_size;

static void altstack_handler(int sig, void *info, void *ucv)
{
	struct ucontext_ia32 *uc = (struct ucontext_ia32 *)ucv;
	a_sp = (uint32_t)frame_of(&sig);
	a_ss_sp = uc->uc_stack.ss_sp;
	a_ss_size = uc->uc_stack.ss_size;
}

/* A handler asked to run on the alternate stack finds its frame there, and the stack recorded. */
static int check_altstack(void)
{
	static uint8_t alt[16384] __attribute__((aligned(16)));
	struct compat_stack_32 ss = { (uint32_t)(uintptr_t)alt, 0, sizeof(alt) };
	CHECK_EQ(sys32(__NR_ia32_sigaltstack, (long)&ss, 0), 0);
	struct compat_sigaction32 act = { (uint32_t)(uintptr_t)altstack_handler,
					  SA_SIGINFO | SA_RESTORER | SA_ONSTACK,
					  (uint32_t)(uintptr_t)rt32_rt_sigreturn_restorer, { 0, 0 } };
	CHECK_EQ(sys32(__NR_ia32_rt_sigaction, SIGUSR1, (long)&act, 0, 8), 0);
	CHECK_EQ(sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), SIGUSR1), 0);
	CHECK(a_sp >= (uintptr_t)alt && a_sp + sizeof(struct rt_sigframe_ia32) <= (uintptr_t)alt + sizeof(alt));
	CHECK_EQ(a_ss_sp, (uintptr_t)alt);
	CHECK_EQ(a_ss_size, sizeof(alt));
	/* Back on the normal stack, the alternate stack is still set and unused. */
	struct compat_stack_32 old = { 1, 1, 1 };
	CHECK_EQ(sys32(__NR_ia32_sigaltstack, 0, (long)&old), 0);
	CHECK_EQ(old.ss_sp, (uintptr_t)alt);
	CHECK_EQ(old.ss_flags, 0);
	return 0;
}

static volatile int nest_depth;

static void nesting_handler(int sig, void *info, void *ucv)
{
	nest_depth = nest_depth + 1;
	if (nest_depth < 16)
		sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), SIGUSR1);
}

/*
 * Handlers that nest on a small alternate stack run out of it: the frame that no longer fits
 * is not written below the stack, the task gets SIGSEGV instead.
 */
static int check_altstack_overflow(void)
{
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0) {
		static uint8_t region[8192 + 2048] __attribute__((aligned(16)));
		struct compat_stack_32 ss = { (uint32_t)(uintptr_t)(region + 8192), 0, 2048 };
		CHECK_EQ(sys32(__NR_ia32_sigaltstack, (long)&ss, 0), 0);
		struct compat_sigaction32 act = { (uint32_t)(uintptr_t)nesting_handler,
						  SA_SIGINFO | SA_RESTORER | SA_ONSTACK | SA_NODEFER,
						  (uint32_t)(uintptr_t)rt32_rt_sigreturn_restorer, { 0, 0 } };
		CHECK_EQ(sys32(__NR_ia32_rt_sigaction, SIGUSR1, (long)&act, 0, 8), 0);
		sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), SIGUSR1);
		/* Reached only when every nested frame was written somewhere. */
		for (uint32_t i = 0; i < 8192; i++)
			if (region[i])
				rt32_exit(4);
		rt32_exit(3);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status & 0x7f, 11 /* SIGSEGV */);
	return 0;
}

/* A sigreturn whose frame lies above the limit or in unmapped memory kills with SIGSEGV. */
static int check_bad_frames(void)
{
	static const struct {
		long nr;
		uint32_t sp;
	} cases[] = {
		{ __NR_ia32_rt_sigreturn, 0xFFFFF000u },
		{ __NR_ia32_sigreturn, 0xFFFFF000u },
		{ __NR_ia32_rt_sigreturn, 0x1000u },
		{ __NR_ia32_sigreturn, 0x1000u },
	};
	for (const auto &c : cases) {
		long pid = sys32(__NR_ia32_fork);
		CHECK(pid >= 0);
		if (pid == 0) {
			asm volatile("movl %0, %%esp\n\tint $0x80" ::"r"(c.sp), "a"(c.nr) : "memory");
			rt32_exit(2);
		}
		int status = 0;
		CHECK_EQ(wait_status(pid, &status), pid);
		CHECK_EQ(status & 0x7f, 11 /* SIGSEGV */);
	}
	return 0;
}

/* --- memory --------------------------------------------------------------------------------------- */

static int check_memory(void)
{
	uint32_t b0 = (uint32_t)sys32(__NR_ia32_brk, 0);
	CHECK(b0 > 0 && b0 < TASK_LIMIT32);
	CHECK_EQ((uint32_t)sys32(__NR_ia32_brk, b0 + 65536), b0 + 65536);
	volatile uint8_t *heap = (volatile uint8_t *)(uintptr_t)b0;
	heap[0] = 1;
	heap[65535] = 2;
	CHECK_EQ(heap[0] + heap[65535], 3);
	CHECK_EQ((uint32_t)sys32(__NR_ia32_brk, b0), b0);

	long a = sys32(__NR_ia32_mmap2, 0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(a > 0 || (uint32_t)a >= 0x10000u);
	CHECK((uint32_t)a < TASK_LIMIT32 && (uint32_t)a + 3 * 4096 <= TASK_LIMIT32);
	volatile uint8_t *m = (volatile uint8_t *)a;
	m[0] = 5;
	m[3 * 4096 - 1] = 6;
	CHECK_EQ(m[0] + m[3 * 4096 - 1], 11);
	CHECK_EQ(sys32(__NR_ia32_munmap, a, 3 * 4096), 0);

	/* mmap2 counts its offset in pages. */
	long fd = sys32(__NR_ia32_open, (long)"/tmp/ia32_map", O_RDWR | O_CREAT | O_TRUNC, 0600);
	CHECK(fd >= 0);
	static char page[4096];
	for (int p = 0; p < 2; p++) {
		for (auto &c : page)
			c = (char)('a' + p);
		CHECK_EQ(sys32(__NR_ia32_write, fd, (long)page, sizeof(page)), 4096);
	}
	long f = sys32(__NR_ia32_mmap2, 0, 4096, PROT_READ, MAP_PRIVATE, fd, 1);
	CHECK((unsigned long)f < TASK_LIMIT32);
	CHECK_EQ(*(volatile char *)f, 'b');
	CHECK_EQ(sys32(__NR_ia32_munmap, f, 4096), 0);
	sys32(__NR_ia32_close, fd);
	sys32(__NR_ia32_unlink, (long)"/tmp/ia32_map");

	/* Nothing is placed at or above the 32-bit limit, even on request. */
	CHECK_EQ(sys32(__NR_ia32_mmap2, TASK_LIMIT32, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
		 -ENOMEM);
	return 0;
}

/* --- exec ----------------------------------------------------------------------------------------- */

static int exec_busybox_back(char **envp)
{
	/* 32-bit to 64-bit (busybox) and back to 32-bit (this program's "final"). */
	const char *argv[] = { "busybox", "sh", "-c", "exec /bin/ia32 final", nullptr };
	long ret = sys32(__NR_ia32_execve, (long)"/bin/busybox", (long)argv, (long)envp);
	rt32_printf("  ia32 execve of busybox failed: %d\n", ret);
	return 1;
}

static int check_final(void)
{
	CHECK_EQ(read_cs(), USER32_CS);
	CHECK_EQ(rt32_getauxval(AT_PHENT), sizeof(Elf32_Phdr));
	return 33;
}

/* --- records of the 32-bit calls -------------------------------------------------------------------- */

static int check_records(void)
{
	/* Limits: 32-bit pairs, infinity as 0xFFFFFFFF (0x7FFFFFFF in the oldest call). */
	uint32_t rl[3] = { 0, 0, 0xdeadbeef };
	CHECK_EQ(sys32(__NR_ia32_ugetrlimit, RLIMIT_AS, (long)rl), 0);
	CHECK_EQ(rl[0], 0xFFFFFFFFu);
	CHECK_EQ(rl[2], 0xdeadbeef);
	CHECK_EQ(sys32(__NR_ia32_getrlimit, RLIMIT_AS, (long)rl), 0);
	CHECK_EQ(rl[0], 0x7FFFFFFFu);
	CHECK_EQ(sys32(__NR_ia32_ugetrlimit, RLIMIT_NOFILE, (long)rl), 0);
	uint32_t nofile_max = rl[1];
	uint32_t set[2] = { 64, nofile_max };
	CHECK_EQ(sys32(__NR_ia32_setrlimit, RLIMIT_NOFILE, (long)set), 0);
	CHECK_EQ(sys32(__NR_ia32_ugetrlimit, RLIMIT_NOFILE, (long)rl), 0);
	CHECK_EQ(rl[0], 64);
	CHECK_EQ(rl[1], nofile_max);
	CHECK_EQ(sys32(__NR_ia32_ugetrlimit, 16, (long)rl), -EINVAL);
	CHECK_EQ(sys32(__NR_ia32_getrlimit, 16, (long)rl), -EINVAL);
	CHECK_EQ(sys32(__NR_ia32_ugetrlimit, RLIMIT_NOFILE, 0xFFFFF000), -EFAULT);

	/* uname's three layouts: 390, 325 and 45 bytes, nothing written past them. */
	static char un[400], old[400], oldest[64];
	for (auto &c : old)
		c = 'x';
	for (auto &c : oldest)
		c = 'x';
	CHECK_EQ(sys32(__NR_ia32_uname, (long)un), 0);
	CHECK_EQ(sys32(__NR_ia32_olduname, (long)old), 0);
	CHECK_EQ(sys32(__NR_ia32_oldolduname, (long)oldest), 0);
	for (int i = 0; i < 325; i++)
		CHECK_EQ(old[i], un[i]);
	CHECK_EQ(old[325], 'x');
	for (int f = 0; f < 5; f++) {
		for (int i = 0; i < 8 && un[65 * f + i]; i++)
			CHECK_EQ(oldest[9 * f + i], un[65 * f + i]);
		CHECK_EQ(oldest[9 * f + 8], 0);
	}
	CHECK_EQ(oldest[45], 'x');
	CHECK_EQ(sys32(__NR_ia32_olduname, 0), -EFAULT);
	CHECK_EQ(sys32(__NR_ia32_oldolduname, 0), -EFAULT);

	/* sysinfo and times: 64 and 16 bytes. */
	uint32_t si[17];
	si[16] = 0xdeadbeef;
	CHECK_EQ(sys32(__NR_ia32_sysinfo, (long)si), 0);
	CHECK_EQ(si[13], 4096);              /* mem_unit */
	CHECK(si[4] > 0 && si[5] <= si[4]);  /* totalram, freeram */
	CHECK_EQ(si[16], 0xdeadbeef);
	uint32_t tms[5];
	tms[4] = 0xdeadbeef;
	CHECK(sys32(__NR_ia32_times, (long)tms) >= 0);
	CHECK_EQ(tms[4], 0xdeadbeef);

	/* Affinity masks of 4-byte words. */
	uint32_t mask[2] = { 0, 0xdeadbeef };
	CHECK_EQ(sys32(__NR_ia32_sched_getaffinity, 0, 4, (long)mask), 4);
	CHECK(mask[0] & 1);
	CHECK_EQ(mask[1], 0xdeadbeef);
	CHECK_EQ(sys32(__NR_ia32_sched_getaffinity, 0, 6, (long)mask), -EINVAL);
	uint32_t all = mask[0], one = 1;
	CHECK_EQ(sys32(__NR_ia32_sched_setaffinity, 0, 4, (long)&one), 0);
	CHECK_EQ(sys32(__NR_ia32_sched_getaffinity, 0, 4, (long)mask), 4);
	CHECK_EQ(mask[0], 1);
	CHECK_EQ(sys32(__NR_ia32_sched_setaffinity, 0, 4, (long)&all), 0);

	/* futex with the 32-bit time record. */
	static uint32_t word = 7;
	int32_t ts[2] = { 0, 1000000 };
	CHECK_EQ(sys32(__NR_ia32_futex, (long)&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 8, (long)ts), -EAGAIN);
	CHECK_EQ(sys32(__NR_ia32_futex, (long)&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 7, (long)ts), -ETIMEDOUT);
	int32_t bad[2] = { 0, 1000000000 };
	CHECK_EQ(sys32(__NR_ia32_futex, (long)&word, FUTEX_WAIT | FUTEX_PRIVATE_FLAG, 7, (long)bad), -EINVAL);
	return 0;
}

/* A 32-bit robust list: a lock held by a task that dies is marked abandoned and left to others. */
static int check_robust_list(void)
{
	/* The lock words live in shared memory so the parent sees what the child's death did. */
	long shm = sys32(__NR_ia32_mmap2, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	CHECK((uint32_t)shm < TASK_LIMIT32);
	volatile uint32_t *words = (volatile uint32_t *)shm;

	CHECK_EQ(sys32(__NR_ia32_set_robust_list, (long)shm, 24), -EINVAL);
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0) {
		/* head {next, futex_offset, pending} at 0, entries at 64 and 128, their words 16 on. */
		uint32_t base = (uint32_t)shm;
		uint32_t tid = (uint32_t)sys32(__NR_ia32_gettid);
		words[0] = base + 64;
		words[1] = 16;
		words[2] = 0;
		words[64 / 4] = base + 128;
		words[128 / 4] = base;
		words[(64 + 16) / 4] = tid;       /* held */
		words[(128 + 16) / 4] = tid + 1;  /* someone else's */
		CHECK_EQ(sys32(__NR_ia32_set_robust_list, (long)shm, 12), 0);
		uint32_t head = 0, len = 0;
		CHECK_EQ(sys32(__NR_ia32_get_robust_list, 0, (long)&head, (long)&len), 0);
		CHECK_EQ(head, base);
		CHECK_EQ(len, 12);
		rt32_exit(0);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(words[(64 + 16) / 4], FUTEX_OWNER_DIED); /* the owner gone, no waiters */
	CHECK_EQ(words[(128 + 16) / 4], (uint32_t)pid + 1);
	return 0;
}

/* --- tracing -------------------------------------------------------------------------------------- */

static volatile uint32_t peek_me = 0x5a5aa5a5u;
static volatile uint32_t poke_me = 1;

static int check_ptrace(void)
{
	long pid = sys32(__NR_ia32_fork);
	CHECK(pid >= 0);
	if (pid == 0) {
		sys32(__NR_ia32_ptrace, PTRACE_TRACEME, 0, 0, 0);
		sys32(__NR_ia32_kill, sys32(__NR_ia32_getpid), 19 /* SIGSTOP */);
		sys32(__NR_ia32_getppid);
		rt32_exit((int)poke_me);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, (19 << 8) | 0x7f);

	struct user_regs_struct32 r;
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_GETREGS, pid, 0, (long)&r), 0);
	CHECK_EQ(r.cs, USER32_CS);
	CHECK_EQ(r.ss, USER_DS);
	CHECK_EQ(r.ds, USER_DS);
	CHECK_EQ(r.orig_ax, __NR_ia32_kill);
	CHECK_EQ(r.ax, 0);
	CHECK(r.ip < TASK_LIMIT32 && r.sp < TASK_LIMIT32);

	uint32_t word = 0;
	static const struct {
		uint32_t off, expect;
	} peeks[] = { { 44, __NR_ia32_kill }, { 52, USER32_CS }, { 64, USER_DS },
		      { PTRACE_USER32_DEBUGREG + 7 * 4, 0 }, { 100, 0 } };
	for (const auto &p : peeks) {
		CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_PEEKUSR, pid, p.off, (long)&word), 0);
		CHECK_EQ(word, p.expect);
	}
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_PEEKUSR, pid, 2, (long)&word), -EIO);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_PEEKUSR, pid, PTRACE_USER32_SIZE + 4, (long)&word), -EIO);
	/* A 32-bit tracer cannot put the tracee in kernel code. */
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_POKEUSR, pid, 52, 0x10), -EIO);

	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_PEEKDATA, pid, (long)&peek_me, (long)&word), 0);
	CHECK_EQ(word, 0x5a5aa5a5u);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_POKEDATA, pid, (long)&poke_me, 9), 0);

	struct user_regs_struct32 r2;
	uint32_t iov[2] = { (uint32_t)(uintptr_t)&r2, 200 };
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_GETREGSET, pid, NT_PRSTATUS, (long)iov), 0);
	CHECK_EQ(iov[1], sizeof(r2));
	CHECK_EQ(r2.ip, r.ip);
	CHECK_EQ(r2.orig_ax, r.orig_ax);

	/* The next call's entry stop shows its 32-bit number. */
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, (5 << 8) | 0x7f);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_PEEKUSR, pid, 44, (long)&word), 0);
	CHECK_EQ(word, __NR_ia32_getppid);
	CHECK_EQ(sys32(__NR_ia32_ptrace, PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 9 << 8);
	return 0;
}

/* Started under a 64-bit tracer: a known first call, then a clean exit. */
static int traced(void)
{
	sys32(__NR_ia32_getpid);
	return 0;
}

/*
 * Asynchronous I/O from a 32-bit program: a 4-byte context slot, arrays of 4-byte control
 * block pointers, 8-byte I/O vectors, 32-bit timeouts and the 32-bit signal-set argument.
 */
static int check_aio(void)
{
	long fd = sys32(__NR_ia32_memfd_create, (long)"aio32", 0);
	CHECK(fd >= 0);
	static uint32_t ctx, busy;
	CHECK_EQ(sys32(__NR_ia32_io_setup, 4, (long)&ctx), 0);
	CHECK(ctx != 0);
	busy = ctx;
	CHECK_EQ(sys32(__NR_ia32_io_setup, 4, (long)&busy), -EINVAL); /* the slot must be 0 */
	CHECK_EQ(sys32(__NR_ia32_io_setup, 4, 8), -EFAULT);

	static char wbuf[8] = { 'a', 'i', 'o', '3', '2', 'o', 'k', 0 };
	static char rbuf1[4], rbuf2[4];
	static struct iocb cb[2];
	static uint32_t ptrs[2];
	static struct io_event ev[2];
	static struct { int32_t sec, nsec; } ts = { 5, 0 };

	cb[0].aio_lio_opcode = IOCB_CMD_PWRITE;
	cb[0].aio_fildes = (uint32_t)fd;
	cb[0].aio_buf = (uint32_t)(unsigned long)wbuf;
	cb[0].aio_nbytes = sizeof(wbuf);
	cb[0].aio_data = 11;
	ptrs[0] = (uint32_t)(unsigned long)&cb[0];
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, 1, (long)ptrs), 1);
	CHECK_EQ(sys32(__NR_ia32_io_getevents, ctx, 1, 2, (long)ev, (long)&ts), 1);
	CHECK_EQ((long)ev[0].data, 11);
	CHECK_EQ((long)ev[0].res, 8);

	/* A vectored read through two 8-byte vectors. */
	static uint32_t iov[4];
	iov[0] = (uint32_t)(unsigned long)rbuf1;
	iov[1] = 4;
	iov[2] = (uint32_t)(unsigned long)rbuf2;
	iov[3] = 4;
	cb[1].aio_lio_opcode = IOCB_CMD_PREADV;
	cb[1].aio_fildes = (uint32_t)fd;
	cb[1].aio_buf = (uint32_t)(unsigned long)iov;
	cb[1].aio_nbytes = 2;
	cb[1].aio_data = 22;
	ptrs[0] = (uint32_t)(unsigned long)&cb[1];
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, 1, (long)ptrs), 1);
	static uint32_t mask[2];
	static struct { uint32_t sigmask, sigsetsize; } sig = { 0, 8 };
	sig.sigmask = (uint32_t)(unsigned long)mask;
	CHECK_EQ(sys32(__NR_ia32_io_pgetevents, ctx, 1, 1, (long)ev, (long)&ts, (long)&sig), 1);
	CHECK_EQ((long)ev[0].data, 22);
	CHECK_EQ((long)ev[0].res, 8);
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(rbuf1[i], wbuf[i]);
		CHECK_EQ(rbuf2[i], wbuf[4 + i]);
	}

	/* Bad pointers: in the array, the array itself, the timeout. */
	ptrs[0] = 8;
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, 1, (long)ptrs), -EFAULT);
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, 1, 8), -EFAULT);
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, -1, (long)ptrs), -EINVAL);
	CHECK_EQ(sys32(__NR_ia32_io_getevents, ctx, 0, 1, (long)ev, 8), -EFAULT);
	sig.sigsetsize = 4;
	CHECK_EQ(sys32(__NR_ia32_io_pgetevents, ctx, 0, 1, (long)ev, (long)&ts, (long)&sig), -EINVAL);
	CHECK_EQ(sys32(__NR_ia32_io_destroy, ctx), 0);
	CHECK_EQ(sys32(__NR_ia32_io_submit, ctx, 1, (long)ptrs), -EINVAL);
	sys32(__NR_ia32_close, fd);
	return 0;
}

/* io_uring from a 32-bit program: the rings mapped through mmap2, 8-byte I/O vectors. */
static int check_uring(void)
{
	long fd = sys32(__NR_ia32_memfd_create, (long)"uring32", 0);
	CHECK(fd >= 0);
	static const char text[8] = { 'u', 'r', 'i', 'n', 'g', '3', '2', 0 };
	CHECK_EQ(sys32(__NR_ia32_write, fd, (long)text, 8), 8);

	static struct io_uring_params p;
	long ring = sys32(__NR_ia32_io_uring_setup, 4, (long)&p);
	CHECK(ring >= 0);
	unsigned long sq_len = p.sq_off.array + p.sq_entries * 4;
	unsigned long cq_len = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
	long sq = sys32(__NR_ia32_mmap2, 0, (long)sq_len, PROT_READ | PROT_WRITE, MAP_SHARED, ring,
			IORING_OFF_SQ_RING >> 12);
	long cq = sys32(__NR_ia32_mmap2, 0, (long)cq_len, PROT_READ | PROT_WRITE, MAP_SHARED, ring,
			IORING_OFF_CQ_RING >> 12);
	long sqes = sys32(__NR_ia32_mmap2, 0, (long)(p.sq_entries * sizeof(struct io_uring_sqe)),
			  PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQES >> 12);
	CHECK((uint32_t)sq < TASK_LIMIT32 && (uint32_t)cq < TASK_LIMIT32 &&
	      (uint32_t)sqes < TASK_LIMIT32);

	static char r1[4], r2[4];
	static uint32_t iov[4];
	iov[0] = (uint32_t)(unsigned long)r1;
	iov[1] = 4;
	iov[2] = (uint32_t)(unsigned long)r2;
	iov[3] = 4;
	struct io_uring_sqe *e = (struct io_uring_sqe *)sqes;
	e->opcode = IORING_OP_READV;
	e->fd = (int32_t)fd;
	e->off = 0;
	e->addr = (uint32_t)(unsigned long)iov;
	e->len = 2;
	e->user_data = 77;
	volatile uint32_t *sq_tail = (volatile uint32_t *)(sq + p.sq_off.tail);
	volatile uint32_t *sq_array = (volatile uint32_t *)(sq + p.sq_off.array);
	uint32_t mask = *(volatile uint32_t *)(sq + p.sq_off.ring_mask);
	uint32_t tail = *sq_tail;
	sq_array[tail & mask] = 0;
	__atomic_store_n(sq_tail, tail + 1, __ATOMIC_RELEASE);

	static uint32_t sigmask[2];
	CHECK_EQ(sys32(__NR_ia32_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, (long)sigmask, 8), 1);
	volatile uint32_t *cq_head = (volatile uint32_t *)(cq + p.cq_off.head);
	volatile uint32_t *cq_tail = (volatile uint32_t *)(cq + p.cq_off.tail);
	CHECK_EQ(__atomic_load_n(cq_tail, __ATOMIC_ACQUIRE) - *cq_head, 1u);
	struct io_uring_cqe *c = (struct io_uring_cqe *)(cq + p.cq_off.cqes) +
				 (*cq_head & *(volatile uint32_t *)(cq + p.cq_off.ring_mask));
	CHECK_EQ((long)c->user_data, 77);
	CHECK_EQ(c->res, 8);
	*cq_head = *cq_head + 1;
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(r1[i], text[i]);
		CHECK_EQ(r2[i], text[4 + i]);
	}
	/* Registered buffers come as 8-byte vectors too (anonymous memory: not the data segment). */
	long buf = sys32(__NR_ia32_mmap2, 0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
			 -1, 0);
	CHECK((uint32_t)buf < TASK_LIMIT32);
	iov[0] = (uint32_t)buf;
	iov[1] = 4096;
	iov[2] = (uint32_t)buf + 4096;
	iov[3] = 4096;
	CHECK_EQ(sys32(__NR_ia32_io_uring_register, ring, IORING_REGISTER_BUFFERS, (long)iov, 2), 0);
	CHECK_EQ(sys32(__NR_ia32_io_uring_register, ring, IORING_UNREGISTER_BUFFERS, 0, 0), 0);
	sys32(__NR_ia32_close, ring);
	sys32(__NR_ia32_close, fd);
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	if (argc < 2) {
		rt32_puts(1, "usage: ia32 CHECK\n");
		return 2;
	}
	const char *what = argv[1];
	if (!rt32_strcmp(what, "hello"))
		return check_hello();
	if (!rt32_strcmp(what, "auxv"))
		return check_auxv(argc, argv);
	if (!rt32_strcmp(what, "novdso"))
		return check_no_vdso();
	if (!rt32_strcmp(what, "fork"))
		return check_fork();
	if (!rt32_strcmp(what, "signal"))
		return check_signal();
	if (!rt32_strcmp(what, "altstack"))
		return check_altstack();
	if (!rt32_strcmp(what, "altstack_overflow"))
		return check_altstack_overflow();
	if (!rt32_strcmp(what, "badframe"))
		return check_bad_frames();
	if (!rt32_strcmp(what, "memory"))
		return check_memory();
	if (!rt32_strcmp(what, "exec64"))
		return exec_busybox_back(envp);
	if (!rt32_strcmp(what, "final"))
		return check_final();
	if (!rt32_strcmp(what, "records"))
		return check_records();
	if (!rt32_strcmp(what, "robust"))
		return check_robust_list();
	if (!rt32_strcmp(what, "ptrace"))
		return check_ptrace();
	if (!rt32_strcmp(what, "aio"))
		return check_aio();
	if (!rt32_strcmp(what, "uring"))
		return check_uring();
	if (!rt32_strcmp(what, "traced"))
		return traced();
	if (int r = ia32c_check(what); r >= 0)
		return r;
	rt32_printf("  ia32: no check \"%s\"\n", what);
	return 2;
}
