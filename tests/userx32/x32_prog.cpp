/*
 * The x32 test program (/bin/x32 in the user-test initramfs). Its first argument names a
 * check; each returns 0 when it holds (a failed check prints its line and ends with 1), and a
 * few return a chosen status for the 64-bit case that started them.
 */
#include "rtx32.h"
#include <quarn/aio_abi.h>
#include <quarn/auxvec.h>
#include <quarn/signal-defs.h>
#include <quarn/mman.h>
#include <quarn/wait.h>
#include <quarn/sched.h>
#include <quarn/elf.h>
#include <quarn/ptrace.h>
#include <quarn/futex.h>
#include <quarn/prctl.h>

extern "C" void _start(void);

/* Nothing of an x32 program lies at or above the 32-bit task limit. */
static const uint32_t TASK_LIMIT32 = 0xFFFFE000u;
static const uint64_t USER_CS = 0x33, USER_DS = 0x2b;
/* An address with bit 32 set: its low half names the same object. */
#define HIGH(p) ((sreg_t)((1ULL << 32) | (uintptr_t)(p)))

static uint16_t read_cs(void)
{
	uint16_t cs;
	asm volatile("movw %%cs, %0" : "=r"(cs));
	return cs;
}

static sreg_t wait_status(sreg_t pid, int *status, int options = 0)
{
	return xsys(__NR_wait4, pid, P(status), options, 0);
}

static sreg_t fork_(void)
{
	return xsys(__NR_fork);
}

/* The x32 rt_sigaction record (the 32-bit one): handler, flags, restorer, two mask words. */
struct sigaction_x32 {
	uint32_t handler, flags, restorer, mask[2];
};

static sreg_t set_handler(int sig, void *handler, uint32_t flags, uint32_t mask0 = 0)
{
	struct sigaction_x32 act = { (uint32_t)(uintptr_t)handler, flags,
				     (uint32_t)(uintptr_t)rtx_rt_sigreturn_restorer, { mask0, 0 } };
	return xsys(__NR_x32_rt_sigaction, sig, P(&act), 0, 8);
}

/* --- start-up ------------------------------------------------------------------------------------- */

static int check_hello(void)
{
	CHECK_EQ(read_cs(), USER_CS);
	rtx_puts(1, "hello from x32\n");
	return 42;
}

static int check_auxv(int argc, char **argv)
{
	/* The start-up stack: 16-byte aligned, argc and 4-byte pointers. */
	CHECK_EQ((uintptr_t)rtx_start_sp % 16, 0);
	CHECK_EQ(argc, (int)rtx_start_sp[0]);
	CHECK_EQ((uintptr_t)argv, (uintptr_t)(rtx_start_sp + 1));
	CHECK(rtx_strcmp(argv[1], "auxv") == 0);
	CHECK_EQ(argv[argc], nullptr);
	CHECK((uintptr_t)argv[0] > (uintptr_t)rtx_start_sp && (uintptr_t)argv[0] < TASK_LIMIT32);
	CHECK(rtx_strcmp(rtx_environ[0], "PATH=/bin") == 0);
	CHECK_EQ(rtx_environ[1], nullptr);

	CHECK_EQ(rtx_getauxval(AT_PAGESZ), 4096);
	CHECK_EQ(rtx_getauxval(AT_PHENT), sizeof(Elf32_Phdr));
	CHECK_EQ(rtx_getauxval(AT_ENTRY), (uintptr_t)&_start);
	CHECK(rtx_getauxval(AT_PHDR) != 0 && rtx_getauxval(AT_PHNUM) > 0);
	/* No 32-bit system-call entry: x32 programs use SYSCALL. */
	CHECK_EQ(rtx_getauxval(AT_SYSINFO), 0);
	uint32_t vdso = rtx_getauxval(AT_SYSINFO_EHDR);
	CHECK(vdso != 0 && vdso % 4096 == 0 && vdso < TASK_LIMIT32);
	const char *execfn = (const char *)rtx_getauxval(AT_EXECFN);
	CHECK(execfn && rtx_strcmp(execfn, "/bin/x32") == 0);
	CHECK_EQ(rtx_getauxval(AT_UID), (uint32_t)xsys(__NR_getuid));
	CHECK(rtx_getauxval(AT_RANDOM) != 0);

	/* The address space is the 32-bit one: new mappings and the break stay below the limit. */
	sreg_t m = xsys(__NR_mmap, 0, 1 << 20, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	CHECK(m > 0 && m + (1 << 20) <= TASK_LIMIT32);
	CHECK_EQ(xsys(__NR_munmap, m, 1 << 20), 0);
	CHECK_EQ(xsys(__NR_mmap, 1ULL << 32, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | 0x10 /* MAP_FIXED */,
		      -1, 0), -ENOMEM);
	sreg_t brk = xsys(__NR_brk, 0);
	CHECK(brk > 0 && brk < TASK_LIMIT32);
	return 0;
}

/* Started by the x32 execve with a known argument and environment list. */
static int check_argv(int argc, char **argv, char **envp)
{
	CHECK_EQ(argc, 4);
	CHECK(!rtx_strcmp(argv[0], "x32-again"));
	CHECK(!rtx_strcmp(argv[2], "one"));
	CHECK(!rtx_strcmp(argv[3], "two"));
	CHECK(!rtx_strcmp(envp[0], "K=V"));
	CHECK(!rtx_strcmp(envp[1], "PATH=/bin"));
	CHECK_EQ(envp[2], nullptr);
	return 33;
}

/* The x32 execve: 32-bit pointer arrays; a pointer the program cannot own is refused. */
static int check_exec(void)
{
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		const char *bad_argv[] = { "x32", (const char *)0xFFFFF000u, nullptr };
		const char *env[] = { "K=V", "PATH=/bin", nullptr };
		if (xsys(__NR_x32_execve, P("/bin/x32"), P(bad_argv), P(env)) != -EFAULT)
			rtx_exit(2);
		const char *argv[] = { "x32-again", "argv", "one", "two", nullptr };
		xsys(__NR_x32_execve, P("/bin/x32"), P(argv), P(env));
		rtx_exit(3);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 33 << 8);
	return 0;
}

/* --- the vDSO ------------------------------------------------------------------------------------- */

struct ts64 {
	long long sec, nsec;
};
struct tv64 {
	long long sec, usec;
};

static const void *vdso_sym(const char *name, uintptr_t base = rtx_getauxval(AT_SYSINFO_EHDR))
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)base;
	const Elf32_Phdr *ph = (const Elf32_Phdr *)(base + eh->e_phoff);
	uintptr_t load = 0;
	const Elf32_Dyn *dyn = nullptr;
	for (int i = 0; i < eh->e_phnum; i++) {
		if (ph[i].p_type == PT_LOAD && !load)
			load = base - ph[i].p_vaddr;
		if (ph[i].p_type == PT_DYNAMIC)
			dyn = (const Elf32_Dyn *)(base + ph[i].p_offset);
	}
	if (!dyn)
		return nullptr;
	const Elf32_Sym *sym = nullptr;
	const char *str = nullptr;
	const uint32_t *hash = nullptr;
	for (; dyn->d_tag != DT_NULL; dyn++) {
		if (dyn->d_tag == DT_SYMTAB)
			sym = (const Elf32_Sym *)(load + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_STRTAB)
			str = (const char *)(load + dyn->d_un.d_ptr);
		else if (dyn->d_tag == DT_HASH)
			hash = (const uint32_t *)(load + dyn->d_un.d_ptr);
	}
	if (!sym || !str || !hash)
		return nullptr;
	for (uint32_t i = 0; i < hash[1]; i++)
		if (sym[i].st_value && !rtx_strcmp(str + sym[i].st_name, name))
			return (const void *)(load + sym[i].st_value);
	return nullptr;
}

static long long ts_ns(const ts64 &t)
{
	return t.sec * 1000000000LL + t.nsec;
}

static int check_vdso(void)
{
	const Elf32_Ehdr *eh = (const Elf32_Ehdr *)rtx_getauxval(AT_SYSINFO_EHDR);
	CHECK(eh != nullptr);
	CHECK(eh->e_ident[EI_CLASS] == ELFCLASS32 && eh->e_machine == EM_X86_64 && eh->e_type == ET_DYN);
	typedef int (*cgt_t)(int, ts64 *);
	typedef int (*gtod_t)(tv64 *, void *);
	cgt_t cgt = (cgt_t)vdso_sym("__vdso_clock_gettime");
	gtod_t gtod = (gtod_t)vdso_sym("__vdso_gettimeofday");
	CHECK(cgt != nullptr && gtod != nullptr);
	CHECK((uintptr_t)cgt > (uintptr_t)eh && (uintptr_t)cgt < (uintptr_t)eh + 8192);

	/* Each vDSO reading lies between two system-call readings of the same clock. */
	static const int clocks[] = { 0 /* REALTIME */, 1 /* MONOTONIC */, 4 /* MONOTONIC_RAW */, 7 /* BOOTTIME */ };
	for (int clk : clocks) {
		ts64 a, v, b;
		CHECK_EQ(xsys(__NR_clock_gettime, clk, P(&a)), 0);
		CHECK_EQ(cgt(clk, &v), 0);
		CHECK_EQ(xsys(__NR_clock_gettime, clk, P(&b)), 0);
		CHECK(v.nsec >= 0 && v.nsec < 1000000000LL);
		CHECK(ts_ns(a) <= ts_ns(v) && ts_ns(v) <= ts_ns(b));
	}
	/* A clock the page does not serve goes through the call; a bad one fails there. */
	ts64 t;
	CHECK_EQ(cgt(2 /* PROCESS_CPUTIME_ID */, &t), 0);
	CHECK_EQ(cgt(1000, &t), -EINVAL);

	tv64 a, v, b;
	CHECK_EQ(xsys(__NR_gettimeofday, P(&a), 0), 0);
	CHECK_EQ(gtod(&v, nullptr), 0);
	CHECK_EQ(xsys(__NR_gettimeofday, P(&b), 0), 0);
	long long ua = a.sec * 1000000 + a.usec, uv = v.sec * 1000000 + v.usec, ub = b.sec * 1000000 + b.usec;
	CHECK(v.usec >= 0 && v.usec < 1000000);
	CHECK(ua <= uv && uv <= ub);

	/* One vDSO per program: asking for the x32 image again is refused. */
	CHECK_EQ(xsys(__NR_arch_prctl, ARCH_MAP_VDSO_X32, 0x10000000), -EEXIST);

	/* Unmapped (image and data pages), it can be mapped again where the program asks. */
	const Elf32_Phdr *ph = (const Elf32_Phdr *)((uintptr_t)eh + eh->e_phoff);
	uint32_t image = (ph[0].p_memsz + 4095) & ~4095u;
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		const uint32_t vvar = 3 * 4096, want = 0x20000000;
		CHECK_EQ(xsys(__NR_munmap, P(eh) - vvar, vvar + image), 0);
		CHECK_EQ(xsys(__NR_arch_prctl, ARCH_MAP_VDSO_X32, want), image);
		cgt_t moved = (cgt_t)vdso_sym("__vdso_clock_gettime", want + vvar);
		CHECK(moved != nullptr);
		ts64 a, v;
		CHECK_EQ(xsys(__NR_clock_gettime, 1, P(&a)), 0);
		CHECK_EQ(moved(1, &v), 0);
		CHECK(ts_ns(a) <= ts_ns(v));
		CHECK_EQ(xsys(__NR_arch_prctl, ARCH_MAP_VDSO_X32, 0x30000000), -EEXIST);
		rtx_exit(0);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 0);
	return 0;
}

/* --- signals -------------------------------------------------------------------------------------- */

/* The x32 ucontext: flags, link, the 12-byte stack record, padding, then the 64-bit context. */
enum : uint32_t {
	UC_FLAGS = 0, UC_STACK_SP = 8, UC_STACK_FLAGS = 12, UC_STACK_SIZE = 16, UC_MCONTEXT = 24,
	UC_SIGMASK = 280, UC_TO_INFO = 288,
	MC_R12 = 32, MC_SP = 120, MC_IP = 128, MC_CS = 144, MC_SS = 150, MC_FPSTATE = 184,
};

static volatile uint32_t h_sig, h_code, h_pid, h_aligned, h_frame_ok, h_blocked_self, h_saved_mask;
static volatile uint64_t h_ip;

template <typename T> static T at(const void *base, uint32_t off)
{
	T v;
	memcpy(&v, (const char *)base + off, sizeof(v));
	return v;
}
template <typename T> static void put_at(void *base, uint32_t off, T v)
{
	memcpy((char *)base + off, &v, sizeof(v));
}

static void rt_handler(int sig, void *info, void *uc)
{
	const char *frame = (const char *)uc - 8;
	const int32_t *si = (const int32_t *)info;
	h_sig = (uint32_t)sig;
	h_code = (uint32_t)si[2];
	h_pid = (uint32_t)si[3];
	uint64_t rsp;
	asm volatile("movq %%rsp, %0" : "=r"(rsp));
	h_aligned = ((uintptr_t)frame % 16) == 8;
	h_frame_ok = (uintptr_t)info == (uintptr_t)uc + UC_TO_INFO &&
		     at<uint64_t>(frame, 0) == (uintptr_t)rtx_rt_sigreturn_restorer &&
		     at<uint16_t>(uc, UC_MCONTEXT + MC_CS) == USER_CS &&
		     at<uint16_t>(uc, UC_MCONTEXT + MC_SS) == USER_DS &&
		     at<uint64_t>(uc, UC_MCONTEXT + MC_FPSTATE) > (uintptr_t)frame &&
		     (at<uint32_t>(uc, UC_FLAGS) & 2 /* UC_SIGCONTEXT_SS */) && rsp < (uintptr_t)frame;
	h_ip = at<uint64_t>(uc, UC_MCONTEXT + MC_IP);
	h_saved_mask = at<uint32_t>(uc, UC_SIGMASK);
	uint64_t cur = 0;
	xsys(__NR_rt_sigprocmask, SIG_BLOCK, 0, P(&cur), 8);
	h_blocked_self = (cur >> (SIGUSR1 - 1)) & 1;
	/* The interrupted code's r12 comes back changed. */
	put_at<uint64_t>(uc, UC_MCONTEXT + MC_R12, 0x1234567887654321ULL);
	/* The FPU state comes back as it was, whatever the handler does to it. */
	asm volatile("pxor %%xmm1, %%xmm1" ::: "xmm1");
}

static volatile uint64_t xmm1_after;

/* kill(self, sig) with r12 visible to the handler's context and a pattern in xmm1. */
static uint64_t kill_self_r12(int sig, uint64_t r12_in)
{
	register uint64_t r12 asm("r12") = r12_in;
	uint64_t xmm1;
	sreg_t ret;
	asm volatile("movq %[pat], %%xmm1\n\tsyscall\n\tmovq %%xmm1, %[out]"
		     : "=a"(ret), "+r"(r12), [out] "=r"(xmm1)
		     : "a"(__NR_kill | X32_SYSCALL_BIT), "D"(xsys(__NR_getpid)), "S"((sreg_t)sig),
		       [pat] "r"(0x0123456789abcdefULL)
		     : "rcx", "r11", "xmm1", "memory");
	xmm1_after = xmm1;
	return r12;
}

static volatile int32_t chld_info[32];
static volatile uint32_t chld_seen;

static void chld_handler(int sig, void *info, void *uc)
{
	memcpy((void *)chld_info, info, sizeof(chld_info));
	chld_seen = 1;
}

/* Spends at least `ticks` clock ticks of user time. */
static void burn_user_time(long long ticks)
{
	long long tms[4];
	do {
		for (int i = 0; i < 100000; i++)
			asm volatile("" ::: "memory");
		xsys(__NR_times, P(tms));
	} while (tms[0] < ticks);
}

static int check_signal(void)
{
	/* rt handler: frame layout, siginfo, mask, and the context written back by sigreturn. */
	uint64_t usr2 = 1ULL << (SIGUSR2 - 1);
	CHECK_EQ(xsys(__NR_rt_sigprocmask, SIG_BLOCK, P(&usr2), 0, 8), 0);
	CHECK_EQ(set_handler(SIGUSR1, (void *)rt_handler, SA_SIGINFO | SA_RESTORER), 0);
	/* The installed action reads back without the kernel's ABI bit. */
	struct sigaction_x32 old = {};
	CHECK_EQ(xsys(__NR_x32_rt_sigaction, SIGUSR1, 0, P(&old), 8), 0);
	CHECK_EQ(old.flags, SA_SIGINFO | SA_RESTORER);
	CHECK_EQ(old.handler, (uintptr_t)rt_handler);
	/* The kernel's own ABI bits are never taken from user space nor reported. */
	CHECK_EQ(set_handler(SIGUSR2, (void *)rt_handler, SA_SIGINFO | SA_RESTORER | 0x01000000u /* SA_X32_ABI */ |
						      0x02000000u /* SA_IA32_ABI */), 0);
	CHECK_EQ(xsys(__NR_x32_rt_sigaction, SIGUSR2, 0, P(&old), 8), 0);
	CHECK_EQ(old.flags, SA_SIGINFO | SA_RESTORER);

	uint64_t r12 = kill_self_r12(SIGUSR1, 5);
	CHECK_EQ(r12, 0x1234567887654321ULL);
	CHECK_EQ(xmm1_after, 0x0123456789abcdefULL);
	CHECK_EQ(h_sig, SIGUSR1);
	CHECK_EQ(h_code, 0 /* SI_USER */);
	CHECK_EQ(h_pid, xsys(__NR_getpid));
	CHECK(h_aligned);
	CHECK(h_frame_ok);
	CHECK(h_ip != 0 && h_ip < TASK_LIMIT32);
	CHECK_EQ(h_blocked_self, 1);
	CHECK_EQ(h_saved_mask, (uint32_t)usr2);
	uint64_t cur = 0;
	CHECK_EQ(xsys(__NR_rt_sigprocmask, SIG_BLOCK, 0, P(&cur), 8), 0);
	CHECK_EQ(cur, usr2);

	/* On the alternate stack: the 12-byte record of sigaltstack and of the frame. */
	static char altstack[16384] __attribute__((aligned(16)));
	uint32_t ss[3] = { (uint32_t)(uintptr_t)altstack, 0, sizeof(altstack) };
	CHECK_EQ(xsys(__NR_x32_sigaltstack, P(ss), 0), 0);
	uint32_t oss[3] = {};
	CHECK_EQ(xsys(__NR_x32_sigaltstack, 0, P(oss)), 0);
	CHECK_EQ(oss[0], (uintptr_t)altstack);
	CHECK_EQ(oss[2], sizeof(altstack));
	CHECK_EQ(set_handler(SIGUSR1, (void *)rt_handler, SA_SIGINFO | SA_RESTORER | SA_ONSTACK), 0);
	h_frame_ok = 0;
	CHECK_EQ(kill_self_r12(SIGUSR1, 1), 0x1234567887654321ULL);
	CHECK(h_frame_ok);
	ss[1] = SS_DISABLE;
	CHECK_EQ(xsys(__NR_x32_sigaltstack, P(ss), 0), 0);

	/* SIGCHLD: the x32 siginfo carries the child's times as 64-bit values at 24 and 32. */
	uint64_t chld = 1ULL << (SIGCHLD - 1);
	CHECK_EQ(xsys(__NR_rt_sigprocmask, SIG_BLOCK, P(&chld), 0, 8), 0);
	CHECK_EQ(set_handler(SIGCHLD, (void *)chld_handler, SA_SIGINFO | SA_RESTORER), 0);
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		burn_user_time(3);
		rtx_exit(5);
	}
	uint64_t none = 0;
	while (!chld_seen)
		xsys(__NR_rt_sigsuspend, P(&none), 8);
	CHECK_EQ(chld_info[0], SIGCHLD);
	CHECK_EQ(chld_info[2], CLD_EXITED);
	CHECK_EQ(chld_info[3], pid);
	CHECK_EQ(chld_info[5], 5);
	uint64_t utime = at<uint64_t>((const void *)chld_info, 24), stime = at<uint64_t>((const void *)chld_info, 32);
	CHECK(utime >= 3 && utime < 100000);
	CHECK(stime < 100000);
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 5 << 8);

	/* The x32 rt_sigtimedwait hands out the same x32 record. */
	pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		burn_user_time(2);
		rtx_exit(6);
	}
	int32_t info[32];
	for (auto &w : info)
		w = -1;
	CHECK_EQ(xsys(__NR_x32_rt_sigtimedwait, P(&chld), P(info), 0, 8), SIGCHLD);
	CHECK_EQ(info[3], pid);
	CHECK_EQ(info[5], 6);
	utime = at<uint64_t>(info, 24);
	CHECK(utime >= 2 && utime < 100000);
	CHECK(at<uint64_t>(info, 32) < 100000);
	CHECK_EQ(wait_status(pid, &status), pid);
	return 0;
}

/* Frames the x32 rt_sigreturn must refuse (and a handler it cannot enter) end in SIGSEGV. */
[[noreturn]] static void sigreturn_with_sp(uint64_t sp)
{
	asm volatile("movq %0, %%rsp\n\tsyscall" ::"r"(sp), "a"(__NR_x32_rt_sigreturn | X32_SYSCALL_BIT) : "memory");
	__builtin_unreachable();
}

static int check_bad_frames(void)
{
	static char zero_frame[1024] __attribute__((aligned(16)));
	static const uint64_t sps[] = {
		0x1008,					  /* unmapped, low */
		(1ULL << 32) + 0x10000,			  /* above 4 GiB */
		0xFFFFF000u,				  /* above the 32-bit task limit */
		0x7ffffffff000ULL,			  /* the last user page of a 64-bit program */
		(uint64_t)(uintptr_t)zero_frame + 8,	  /* readable, but selectors and ip are zero */
	};
	for (uint64_t sp : sps) {
		sreg_t pid = fork_();
		CHECK(pid >= 0);
		if (pid == 0)
			sigreturn_with_sp(sp);
		int status = 0;
		CHECK_EQ(wait_status(pid, &status), pid);
		if ((status & 0x7f) != SIGSEGV)
			rtx_printf("  x32 bad frame at %X: status %x\n", (unsigned long long)sp, status);
		CHECK_EQ(status & 0x7f, SIGSEGV);
	}

	/* An x32 handler without SA_RESTORER has no way back: its delivery fails. */
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		struct sigaction_x32 act = { (uint32_t)(uintptr_t)rt_handler, SA_SIGINFO, 0, { 0, 0 } };
		xsys(__NR_x32_rt_sigaction, SIGUSR1, P(&act), 0, 8);
		xsys(__NR_kill, xsys(__NR_getpid), SIGUSR1);
		rtx_exit(5);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status & 0x7f, SIGSEGV);
	return 0;
}

/* --- waitid --------------------------------------------------------------------------------------- */

static int check_waitid(void)
{
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0)
		rtx_exit(7);
	int32_t si[34];
	for (auto &w : si)
		w = -1;
	/* The 72-byte 32-bit usage record, guarded on both sides. */
	uint32_t ru[20];
	for (auto &w : ru)
		w = 0xdeadbeef;
	CHECK_EQ(xsys(__NR_x32_waitid, P_PID, pid, P(&si[1]), WEXITED, P(&ru[1])), 0);
	CHECK_EQ(si[0], -1);
	CHECK_EQ(si[1], SIGCHLD);
	CHECK_EQ(si[2], 0);
	CHECK_EQ(si[3], CLD_EXITED);
	CHECK_EQ(si[4], pid);
	CHECK_EQ(si[6], 7);
	CHECK_EQ(ru[0], 0xdeadbeef);
	CHECK_EQ(ru[19], 0xdeadbeef);

	/* Hostile rows: a record the program cannot own fails and keeps the child (WNOWAIT) ... */
	pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0)
		rtx_exit(9);
	CHECK_EQ(xsys(__NR_x32_waitid, P_PID, pid, 0xFFFFF000u, WEXITED | WNOWAIT, 0), -EFAULT);
	/* ... and only the low half of each argument register counts. */
	for (auto &w : si)
		w = -1;
	CHECK_EQ(xsys(__NR_x32_waitid, (1LL << 32) | P_PID, (1LL << 32) | pid, HIGH(&si[1]), WEXITED, 0), 0);
	CHECK_EQ(si[4], pid);
	CHECK_EQ(si[6], 9);
	CHECK_EQ(xsys(__NR_x32_waitid, P_PID, pid, P(si), WEXITED | WNOHANG, 0), -ECHILD);
	CHECK_EQ(xsys(__NR_x32_waitid, 77, 0, P(si), WEXITED, 0), -EINVAL);
	return 0;
}

/* --- robust lists --------------------------------------------------------------------------------- */

/* The 12-byte list head of 32-bit pointers, and a lock whose word sits 4 bytes into its entry. */
struct robust_head32 {
	uint32_t next;
	int32_t futex_offset;
	uint32_t pending;
};
struct robust_lock32 {
	uint32_t next;
	volatile uint32_t word;
};

static struct robust_head32 thread_head;
static struct robust_lock32 thread_lock;
static volatile uint32_t thread_ctid;
static volatile uint32_t thread_tid;
static char thread_stack[16384] __attribute__((aligned(16)));

extern "C" sreg_t rtx_clone_thread(uint32_t flags, void *stack_top, volatile uint32_t *ctid, int (*fn)(void));

/* A thread that takes the lock, registers its list and ends without releasing it. */
static int robust_thread(void)
{
	uint32_t tid = (uint32_t)xsys(__NR_gettid);
	thread_tid = tid;
	thread_lock.word = tid;
	thread_lock.next = (uint32_t)(uintptr_t)&thread_head;
	thread_head.next = (uint32_t)(uintptr_t)&thread_lock;
	thread_head.futex_offset = 4;
	thread_head.pending = 0;
	if (xsys(__NR_x32_set_robust_list, P(&thread_head), sizeof(thread_head)) != 0)
		return 1;
	uint32_t head = 0, len = 0;
	if (xsys(__NR_x32_get_robust_list, 0, P(&head), P(&len)) != 0 || head != (uintptr_t)&thread_head || len != 12)
		return 1;
	return 0;
}

/* A thread whose list points where the program owns nothing: its exit walks it safely. */
static struct robust_head32 hostile_head;
static int hostile_robust_thread(void)
{
	hostile_head.next = 0xFFFFF000u; /* above the 32-bit task limit */
	hostile_head.futex_offset = -0x7fffffff;
	hostile_head.pending = (uint32_t)(uintptr_t)&thread_lock;
	return xsys(__NR_x32_set_robust_list, P(&hostile_head), sizeof(hostile_head)) == 0 ? 0 : 1;
}

static int check_robust_list(void)
{
	/* The 64-bit head size is not the x32 one. */
	CHECK_EQ(xsys(__NR_x32_set_robust_list, P(&thread_head), 24), -EINVAL);
	uint32_t head = 1, len = 1;
	CHECK_EQ(xsys(__NR_x32_get_robust_list, 0, P(&head), P(&len)), 0);
	CHECK_EQ(len, 12);
	CHECK_EQ(xsys(__NR_x32_get_robust_list, 0, 0xFFFFF000u, P(&len)), -EFAULT);
	CHECK_EQ(xsys(__NR_x32_get_robust_list, 0x7ffffff0, P(&head), P(&len)), -ESRCH);

	thread_ctid = 1;
	uint32_t flags = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM |
			 CLONE_CHILD_CLEARTID;
	sreg_t tid = rtx_clone_thread(flags, thread_stack + sizeof(thread_stack), &thread_ctid, robust_thread);
	CHECK(tid > 0);
	/* The thread's exit clears the TID word and wakes us, after walking its list. */
	while (thread_ctid != 0)
		xsys(__NR_futex, P(&thread_ctid), FUTEX_WAIT, thread_ctid, 0);
	CHECK_EQ(thread_tid, tid);
	/* The dead owner's TID gives way to the owner-died bit. */
	CHECK_EQ(thread_lock.word, FUTEX_OWNER_DIED);

	thread_ctid = 1;
	tid = rtx_clone_thread(flags, thread_stack + sizeof(thread_stack), &thread_ctid, hostile_robust_thread);
	CHECK(tid > 0);
	while (thread_ctid != 0)
		xsys(__NR_futex, P(&thread_ctid), FUTEX_WAIT, thread_ctid, 0);
	/* The pending entry's word (far below the offset) was not touched. */
	CHECK_EQ(thread_lock.word, FUTEX_OWNER_DIED);
	return 0;
}

/* --- ptrace --------------------------------------------------------------------------------------- */

static volatile uint32_t peek_me = 0x5a5aa5a5;
static volatile uint32_t poke_me = 1;

static sreg_t ptrace_(sreg_t req, sreg_t pid, sreg_t addr, sreg_t data)
{
	return xsys(__NR_x32_ptrace, req, pid, addr, data);
}

/* An x32 tracer of an x32 tracee: the 64-bit register image through 32-bit addresses. */
static int check_ptrace(void)
{
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		ptrace_(PTRACE_TRACEME, 0, 0, 0);
		xsys(__NR_kill, xsys(__NR_getpid), SIGSTOP);
		xsys(__NR_getppid);
		rtx_exit((int)poke_me);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);

	struct user_regs_struct r;
	CHECK_EQ(ptrace_(PTRACE_GETREGS, pid, 0, P(&r)), 0);
	CHECK_EQ(r.cs, USER_CS);
	CHECK_EQ(r.ss, USER_DS);
	CHECK_EQ(r.orig_ax, __NR_kill | X32_SYSCALL_BIT);
	CHECK_EQ(r.ax, 0);
	CHECK(r.ip < TASK_LIMIT32 && r.sp < TASK_LIMIT32);

	/* Single words: 8-byte slots from cs on, each read as 4 bytes. */
	static const struct {
		uint32_t off;
		sreg_t ret;
		uint32_t expect;
	} peeks[] = {
		{ 0, -EIO, 0 },					/* r15: below cs */
		{ 120, -EIO, 0 },				/* orig_ax: below cs */
		{ 136, 0, (uint32_t)USER_CS },
		{ 140, -EIO, 0 },				/* not 8-byte aligned */
		{ 160, 0, (uint32_t)USER_DS },			/* ss */
		{ PTRACE_USER_DEBUGREG + 7 * 8, 0, 0 },		/* DR7 */
		{ 216, 0, 0 },					/* past the registers */
		{ PTRACE_USER_SIZE, -EIO, 0 },
	};
	for (const auto &p : peeks) {
		uint32_t word[2] = { 0xdeadbeef, 0xdeadbeef };
		CHECK_EQ(ptrace_(PTRACE_PEEKUSR, pid, p.off, P(word)), p.ret);
		if (!p.ret) {
			CHECK_EQ(word[0], p.expect);
			CHECK_EQ(word[1], 0xdeadbeef);
		}
	}
	CHECK_EQ(ptrace_(PTRACE_POKEUSR, pid, 0, 0), -EIO);
	/* A register from cs on is written (and read back) through its low half. */
	CHECK_EQ(ptrace_(PTRACE_POKEUSR, pid, 152 /* sp */, (uint32_t)r.sp), 0);
	uint32_t sp32 = 0;
	CHECK_EQ(ptrace_(PTRACE_PEEKUSR, pid, 152, P(&sp32)), 0);
	CHECK_EQ(sp32, (uint32_t)r.sp);
	CHECK_EQ(ptrace_(PTRACE_POKEUSR, pid, 136, 0), -EIO); /* a null cs */

	uint32_t word = 0;
	CHECK_EQ(ptrace_(PTRACE_PEEKDATA, pid, P(&peek_me), P(&word)), 0);
	CHECK_EQ(word, 0x5a5aa5a5u);
	CHECK_EQ(ptrace_(PTRACE_POKEDATA, pid, P(&poke_me), 9), 0);

	/* Register sets through a 32-bit iovec: the 216-byte 64-bit image. */
	struct user_regs_struct r2;
	uint32_t iov[2] = { (uint32_t)(uintptr_t)&r2, 304 };
	CHECK_EQ(ptrace_(PTRACE_GETREGSET, pid, NT_PRSTATUS, P(iov)), 0);
	CHECK_EQ(iov[1], sizeof(r2));
	CHECK_EQ(r2.ip, r.ip);
	CHECK_EQ(r2.orig_ax, r.orig_ax);

	/* The stop's siginfo in the x32 layout. */
	int32_t si[32];
	CHECK_EQ(ptrace_(PTRACE_GETSIGINFO, pid, 0, P(si)), 0);
	CHECK_EQ(si[0], SIGSTOP);
	CHECK_EQ(si[3], pid);

	/* The next call's entry stop shows its number with the x32 marker. */
	CHECK_EQ(ptrace_(PTRACE_SYSCALL, pid, 0, 0), 0);
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, (5 << 8) | 0x7f);
	CHECK_EQ(ptrace_(PTRACE_GETREGS, pid, 0, P(&r)), 0);
	CHECK_EQ(r.orig_ax, __NR_getppid | X32_SYSCALL_BIT);
	CHECK_EQ(ptrace_(PTRACE_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 9 << 8);
	return 0;
}

/* Started under a 64-bit tracer: a known first call, then a clean exit. */
static int traced(void)
{
	xsys(__NR_getpid);
	return 0;
}

/* --- process_vm_readv/writev ----------------------------------------------------------------------- */

static char vm_buf[64];

static int check_process_vm(void)
{
	sreg_t pid = fork_();
	CHECK(pid >= 0);
	if (pid == 0) {
		memcpy(vm_buf, "remote side of x32", 19);
		xsys(__NR_kill, xsys(__NR_getpid), SIGSTOP);
		rtx_exit(rtx_strcmp(vm_buf, "written by parent") ? 1 : 0);
	}
	int status = 0;
	CHECK_EQ(wait_status(pid, &status, 2 /* WUNTRACED */), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);

	/* compat_iovec vectors: 32-bit base and length. */
	char local[64] = {};
	uint32_t lvec[4] = { (uint32_t)(uintptr_t)local, 7, (uint32_t)(uintptr_t)(local + 8), 12 };
	uint32_t rvec[2] = { (uint32_t)(uintptr_t)vm_buf, 19 };
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, P(lvec), 2, P(rvec), 1, 0), 19);
	CHECK(!rtx_memcmp(local, "remote ", 7));
	CHECK(!rtx_memcmp(local + 8, "side of x32", 12));

	/* Hostile rows. */
	uint32_t neg[2] = { (uint32_t)(uintptr_t)vm_buf, 0x80000000u };
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, P(lvec), 2, P(neg), 1, 0), -EINVAL);
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, P(lvec), 2, P(rvec), 1, 1), -EINVAL);
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, P(lvec), 2, 0xFFFFF000u, 1, 0), -EFAULT);
	uint32_t bad_local[2] = { 0xFFFFF000u, 19 };
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, P(bad_local), 1, P(rvec), 1, 0), -EFAULT);
	/* Only the low half of a register counts: the vector above 4 GiB is the same vector. */
	memset(local, 0, sizeof(local));
	CHECK_EQ(xsys(__NR_x32_process_vm_readv, pid, HIGH(lvec), 2, HIGH(rvec), 1, 0), 19);
	CHECK(!rtx_memcmp(local, "remote ", 7));

	static const char msg[] = "written by parent";
	uint32_t wl[2] = { (uint32_t)(uintptr_t)msg, sizeof(msg) };
	uint32_t wr[2] = { (uint32_t)(uintptr_t)vm_buf, sizeof(msg) };
	CHECK_EQ(xsys(__NR_x32_process_vm_writev, pid, P(wl), 1, P(wr), 1, 0), (sreg_t)sizeof(msg));
	CHECK_EQ(xsys(__NR_kill, pid, SIGCONT), 0);
	CHECK_EQ(wait_status(pid, &status), pid);
	CHECK_EQ(status, 0);
	return 0;
}

/*
 * Asynchronous I/O from an x32 program: io_setup and io_submit have x32 forms (a 4-byte
 * context slot, 4-byte control-block pointers, 8-byte I/O vectors); the rest are the 64-bit
 * calls.
 */
static int check_aio(void)
{
	sreg_t fd = xsys(__NR_memfd_create, P("aiox32"), 0);
	CHECK(fd >= 0);
	static uint32_t ctx;
	CHECK_EQ(xsys(__NR_x32_io_setup, 4, P(&ctx)), 0);
	CHECK(ctx != 0);
	static char wbuf[8] = { 'x', '3', '2', '-', 'a', 'i', 'o', 0 };
	static char rbuf1[4], rbuf2[4];
	static struct iocb cb[2];
	static uint32_t ptrs[1];
	static struct io_event ev[1];
	static struct { int64_t sec, nsec; } ts = { 5, 0 };

	cb[0].aio_lio_opcode = IOCB_CMD_PWRITE;
	cb[0].aio_fildes = (uint32_t)fd;
	cb[0].aio_buf = (uint32_t)(uintptr_t)wbuf;
	cb[0].aio_nbytes = sizeof(wbuf);
	cb[0].aio_data = 5;
	ptrs[0] = (uint32_t)(uintptr_t)&cb[0];
	CHECK_EQ(xsys(__NR_x32_io_submit, ctx, 1, P(ptrs)), 1);
	CHECK_EQ(xsys(__NR_io_getevents, ctx, 1, 1, P(ev), P(&ts)), 1);
	CHECK_EQ((long long)ev[0].res, 8);

	static uint32_t iov[4];
	iov[0] = (uint32_t)(uintptr_t)rbuf1;
	iov[1] = 4;
	iov[2] = (uint32_t)(uintptr_t)rbuf2;
	iov[3] = 4;
	cb[1].aio_lio_opcode = IOCB_CMD_PREADV;
	cb[1].aio_fildes = (uint32_t)fd;
	cb[1].aio_buf = (uint32_t)(uintptr_t)iov;
	cb[1].aio_nbytes = 2;
	cb[1].aio_data = 6;
	ptrs[0] = (uint32_t)(uintptr_t)&cb[1];
	CHECK_EQ(xsys(__NR_x32_io_submit, ctx, 1, P(ptrs)), 1);
	CHECK_EQ(xsys(__NR_io_getevents, ctx, 1, 1, P(ev), P(&ts)), 1);
	CHECK_EQ((long long)ev[0].data, 6);
	CHECK_EQ((long long)ev[0].res, 8);
	for (int i = 0; i < 4; i++) {
		CHECK_EQ(rbuf1[i], wbuf[i]);
		CHECK_EQ(rbuf2[i], wbuf[4 + i]);
	}
	ptrs[0] = 8;
	CHECK_EQ(xsys(__NR_x32_io_submit, ctx, 1, P(ptrs)), -EFAULT);
	CHECK_EQ(xsys(__NR_io_destroy, ctx), 0);
	xsys(__NR_close, fd);
	return 0;
}

int main(int argc, char **argv, char **envp)
{
	if (argc < 2) {
		rtx_puts(1, "usage: x32 CHECK\n");
		return 2;
	}
	const char *what = argv[1];
	if (!rtx_strcmp(what, "hello"))
		return check_hello();
	if (!rtx_strcmp(what, "auxv"))
		return check_auxv(argc, argv);
	if (!rtx_strcmp(what, "argv"))
		return check_argv(argc, argv, envp);
	if (!rtx_strcmp(what, "exec"))
		return check_exec();
	if (!rtx_strcmp(what, "vdso"))
		return check_vdso();
	if (!rtx_strcmp(what, "signal"))
		return check_signal();
	if (!rtx_strcmp(what, "badframe"))
		return check_bad_frames();
	if (!rtx_strcmp(what, "waitid"))
		return check_waitid();
	if (!rtx_strcmp(what, "robust"))
		return check_robust_list();
	if (!rtx_strcmp(what, "ptrace"))
		return check_ptrace();
	if (!rtx_strcmp(what, "traced"))
		return traced();
	if (!rtx_strcmp(what, "process_vm"))
		return check_process_vm();
	if (!rtx_strcmp(what, "aio"))
		return check_aio();
	rtx_printf("  x32: no check \"%s\"\n", what);
	return 2;
}
