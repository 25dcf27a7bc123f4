/*
 * The siginfo record at the user boundary and the 64-bit frames: layouts, the 32-bit
 * conversions, the zero-tail rule for unknown records, and sigreturn with crafted frames
 * (the flags it may change, privilege and stack selectors, a forged or unreadable frame, and a
 * non-canonical instruction pointer, which must end in SIGSEGV through the IRET fault path).
 */
#include <quarn/ktest.h>
#include <quarn/errno.h>
#include <quarn/string.h>
#include <asm/ptrace.h>
#include <asm/traps.h>
#include <asm/segment.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/sigframe.h>
#include <asm/desc.h>
#include <asm/idtentry.h>
#include "ktest_uaccess.h"
#include "signal_test_util.h"

static void layout_table(struct ktest *t)
{
	static const struct {
		int sig, code;
		enum siginfo_layout layout;
		bool known;
	} cases[] = {
		{ SIGSEGV, SEGV_MAPERR, SIL_FAULT, true },
		{ SIGSEGV, SEGV_BNDERR, SIL_FAULT_BNDERR, true },
		{ SIGSEGV, SEGV_PKUERR, SIL_FAULT_PKUERR, true },
		{ SIGBUS, BUS_MCEERR_AR, SIL_FAULT_MCEERR, true },
		{ SIGBUS, BUS_MCEERR_AO, SIL_FAULT_MCEERR, true },
		{ SIGBUS, 6, SIL_POLL, false }, /* above SIGBUS's codes, within the poll codes */
		{ SIGBUS, 9, SIL_KILL, false },
		{ SIGCHLD, CLD_STOPPED, SIL_CHLD, true },
		{ SIGIO, POLL_HUP, SIL_POLL, true },
		{ SIGSYS, SYS_SECCOMP, SIL_SYS, true },
		{ SIGUSR1, 3, SIL_POLL, true },
		{ SIGUSR1, SI_USER, SIL_KILL, true },
		{ SIGUSR1, SI_KERNEL, SIL_KILL, true },
		{ SIGALRM, SI_TIMER, SIL_TIMER, true },
		{ SIGIO, SI_SIGIO, SIL_POLL, true },
		{ SIGRTMIN, SI_QUEUE, SIL_RT, true },
		{ SIGRTMIN, SI_ASYNCNL, SIL_RT, true },
		{ SIGRTMIN, -8, SIL_RT, false },
		{ SIGRTMIN + 3, 2, SIL_POLL, true }, /* real-time signals have no codes of their own */
	};
	for (auto &c : cases) {
		enum siginfo_layout l = siginfo_layout(c.sig, c.code);
		if (l != c.layout || known_siginfo_layout(c.sig, c.code) != c.known)
			ktest_fail(t, __FILE__, __LINE__, "sig %d code %d: layout %d known %d, want %d %d",
				   c.sig, c.code, l, known_siginfo_layout(c.sig, c.code), c.layout, c.known);
	}
}

static u32 compat_word(const compat_siginfo_t *c, unsigned int off)
{
	u32 v;
	memcpy(&v, (const char *)c + off, sizeof(v));
	return v;
}

/* The 32-bit and x32 records put each field where those processes look for it. */
static void compat_conversions(struct ktest *t)
{
	kernel_siginfo_t k, back;
	compat_siginfo_t c;

	clear_siginfo(&k);
	k.si_signo = SIGSEGV;
	k.si_code = SEGV_BNDERR;
	k.si_addr = 0x1000;
	k.si_lower = 0x2000;
	k.si_upper = 0x3000;
	to_compat_siginfo(&c, &k, false);
	KEXPECT_EQ(t, compat_word(&c, 12), 0x1000u);
	KEXPECT_EQ(t, compat_word(&c, 20), 0x2000u);
	KEXPECT_EQ(t, compat_word(&c, 24), 0x3000u);
	k.si_code = SEGV_ACCERR; /* only the address */
	to_compat_siginfo(&c, &k, false);
	KEXPECT_EQ(t, compat_word(&c, 12), 0x1000u);
	KEXPECT_EQ(t, compat_word(&c, 20), 0u);

	clear_siginfo(&k);
	k.si_signo = SIGCHLD;
	k.si_code = CLD_EXITED;
	k.si_pid = 5;
	k.si_uid = 6;
	k.si_status = 7;
	k.si_utime = 0x100000001L;
	k.si_stime = 9;
	to_compat_siginfo(&c, &k, false);
	KEXPECT_EQ(t, compat_word(&c, 12), 5u);
	KEXPECT_EQ(t, compat_word(&c, 16), 6u);
	KEXPECT_EQ(t, compat_word(&c, 20), 7u);
	KEXPECT_EQ(t, compat_word(&c, 24), 1u); /* truncated to 32 bits */
	KEXPECT_EQ(t, compat_word(&c, 28), 9u);
	to_compat_siginfo(&c, &k, true);
	KEXPECT_EQ(t, compat_word(&c, 24), 1u);
	KEXPECT_EQ(t, compat_word(&c, 28), 1u); /* upper half of the 64-bit time */
	KEXPECT_EQ(t, compat_word(&c, 32), 9u);

	/* Back from a 32-bit record: the band is sign-extended, the address zero-extended. */
	memset(&c, 0, sizeof(c));
	c.si_signo = SIGIO;
	c.si_code = POLL_IN;
	c.si_band = -2;
	c.si_fd = 3;
	post_copy_siginfo_from_user32(&back, &c);
	KEXPECT_EQ(t, back.si_band, -2L);
	KEXPECT_EQ(t, back.si_fd, 3);
	memset(&c, 0, sizeof(c));
	c.si_signo = SIGSEGV;
	c.si_code = SEGV_MAPERR;
	c.si_addr = 0xfffff000u;
	post_copy_siginfo_from_user32(&back, &c);
	KEXPECT_EQ(t, back.si_addr, 0xfffff000ul);

	/* The kernel-only timer word never reaches user space through the record copy. */
	static siginfo_t out;
	clear_siginfo(&k);
	k.si_signo = SIGALRM;
	k.si_code = SI_TIMER;
	k.si_tid = 3;
	memset(&out, 0xaa, sizeof(out));
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, copy_siginfo_to_user(ktest_uptr(&out), &k), 0);
	}
	KEXPECT_EQ(t, out.si_tid, 3);
	for (unsigned int i = sizeof(kernel_siginfo_t); i < sizeof(out); i++)
		if (((const u8 *)&out)[i])
			ktest_fail(t, __FILE__, __LINE__, "byte %u of the user record is stale", i);
}

/* A record with an unknown code must fit in the kernel's 48 bytes. */
static void record_from_user_tail(struct ktest *t)
{
	static siginfo_t in;
	kernel_siginfo_t k;
	ktest_kernel_ds ds;

	memset(&in, 0, sizeof(in));
	in.si_signo = SIGRTMIN;
	in.si_code = SI_ASYNCNL;
	((u8 *)&in)[100] = 1;
	KEXPECT_EQ(t, copy_siginfo_from_user(&k, ktest_uptr((const siginfo_t *)&in)), 0);
	in.si_code = -8;
	KEXPECT_EQ(t, copy_siginfo_from_user(&k, ktest_uptr((const siginfo_t *)&in)), -E2BIG);
	((u8 *)&in)[100] = 0;
	KEXPECT_EQ(t, copy_siginfo_from_user(&k, ktest_uptr((const siginfo_t *)&in)), 0);
	KEXPECT_EQ(t, k.si_code, -8);
	/* The sigqueueinfo form takes the signal number from the call. */
	KEXPECT_EQ(t, __copy_siginfo_from_user(SIGUSR2, &k, ktest_uptr((const siginfo_t *)&in)), 0);
	KEXPECT_EQ(t, k.si_signo, SIGUSR2);
}

/* --- sigreturn ------------------------------------------------------------------------------ */

static struct rt_sigframe sframe __aligned(64);

/* A frame as a handler leaves it: regs->sp points just past pretcode. */
static void craft_frame(struct pt_regs *regs, unsigned long ip, unsigned long flags, u16 cs, u16 ss,
			unsigned long uc_flags)
{
	memset(&sframe, 0, sizeof(sframe));
	sframe.uc.uc_flags = uc_flags;
	sframe.uc.uc_stack.ss_flags = SS_DISABLE;
	sframe.uc.uc_mcontext.ip = ip;
	sframe.uc.uc_mcontext.sp = 0x7ffff000;
	sframe.uc.uc_mcontext.ax = 0x1234;
	sframe.uc.uc_mcontext.r15 = 15;
	sframe.uc.uc_mcontext.flags = flags;
	sframe.uc.uc_mcontext.cs = cs;
	sframe.uc.uc_mcontext.ss = ss;
	siginitset(&sframe.uc.uc_sigmask, sigmask(SIGUSR1) | sigmask(SIGKILL));
	memset(regs, 0, sizeof(*regs));
	regs->sp = (unsigned long)&sframe + sizeof(long);
	regs->orig_ax = 15;
	regs->flags = X86_EFLAGS_IF | 0x3000; /* IOPL 3: not the context's to change */
}

static void sigreturn_restores_context(struct ktest *t)
{
	signal_fixture fx;
	struct pt_regs regs;
	kernel_siginfo_t info;

	/* Every flag bit set: only AC, OF, DF, TF, SF, ZF, AF, PF, CF and RF are taken. */
	craft_frame(&regs, 0x401000, ~0ul, 0x30, 0x28, UC_STRICT_RESTORE_SS);
	current->restart_block.fn = nullptr;
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0x1234);
	}
	KEXPECT_EQ(t, regs.ip, 0x401000ul);
	KEXPECT_EQ(t, regs.r15, 15ul);
	KEXPECT_EQ(t, regs.flags, (X86_EFLAGS_IF | 0x3000ul) | 0x50dd5ul);
	KEXPECT_EQ(t, regs.cs, 0x33ul); /* privilege forced to 3 */
	KEXPECT_EQ(t, regs.ss, 0x2bul);
	KEXPECT_EQ(t, regs.orig_ax, ~0ul); /* no restart rule for restored registers */
	KEXPECT_TRUE(t, current->restart_block.fn == do_no_restart_syscall);
	KEXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR1)); /* SIGKILL cannot be blocked */
	KEXPECT_EQ(t, ktest_dequeue(0, &info), 0);

	/* Without the strict flag a 64-bit context's unusable stack selector becomes 0x2b. */
	craft_frame(&regs, 0x401000, 0, __USER_CS, 0x13, UC_SIGCONTEXT_SS);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0x1234);
	}
	KEXPECT_EQ(t, regs.ss, 0x2bul);
	craft_frame(&regs, 0x401000, 0, __USER_CS, 0x13, UC_STRICT_RESTORE_SS);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0x1234);
	}
	KEXPECT_EQ(t, regs.ss, 0x13ul);
}

/* A frame the task cannot read, or one outside its address limit, is refused with SIGSEGV. */
static void forged_frame_refused(struct ktest *t)
{
	unsigned long b = ktest_fault_boundary();
	KASSERT_TRUE(t, b != 0);
	signal_fixture fx;
	struct pt_regs regs;
	kernel_siginfo_t info;

	/* Kernel memory is above the limit of a user task. */
	craft_frame(&regs, 0x401000, 0, __USER_CS, __USER_DS, 0);
	KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0);
	KEXPECT_EQ(t, regs.ip, 0ul); /* nothing was restored */
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
	KEXPECT_EQ(t, info.si_code, SI_KERNEL);

	/* An unreadable frame. */
	memset(&regs, 0, sizeof(regs));
	regs.sp = b + 8;
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0);
	}
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
}

/*
 * sigreturn hands back a non-canonical instruction pointer as the frame holds it. SYSRET
 * would fault in the kernel with the user's stack; the return path must take IRET, whose
 * fault is rebuilt as the user's own general-protection fault and becomes SIGSEGV.
 */
static void noncanonical_ip_ends_in_sigsegv(struct ktest *t)
{
	signal_fixture fx;
	struct pt_regs regs;
	kernel_siginfo_t info;
	const unsigned long bad_ip = 0x0000800000000000ul;

	craft_frame(&regs, bad_ip, 0, __USER_CS, __USER_DS, UC_STRICT_RESTORE_SS);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&regs), 0x1234);
	}
	KEXPECT_EQ(t, regs.ip, bad_ip);
	KEXPECT_FALSE(t, user_ip_canonical(regs.ip)); /* the SYSRET gate's test refuses it */
	KEXPECT_TRUE(t, user_ip_canonical(0x00007ffffffff000ul));
	KEXPECT_TRUE(t, user_ip_canonical(0xffff800000000000ul));

	/*
	 * The IRET faults in the kernel with the user frame on the entry stack; fixup_bad_iret
	 * moves it to the task stack as a user fault (its top 22 words are saved and put back).
	 */
	static unsigned long iret_frame[5];
	static struct bad_iret_stack faulting;
	unsigned long top = this_cpu_read(cpu_tss_rw.x86_tss.sp0);
	static u8 saved[sizeof(struct bad_iret_stack)];
	memcpy(saved, (void *)(top - sizeof(saved)), sizeof(saved));

	iret_frame[0] = regs.ip;
	iret_frame[1] = regs.cs;
	iret_frame[2] = regs.flags;
	iret_frame[3] = regs.sp;
	iret_frame[4] = regs.ss;
	memset(&faulting, 0, sizeof(faulting));
	faulting.regs.ip = (unsigned long)native_irq_return_iret;
	faulting.regs.cs = __KERNEL_CS;
	faulting.regs.sp = (unsigned long)iret_frame;
	faulting.regs.ax = 0x1234;
	struct bad_iret_stack *user = fixup_bad_iret(&faulting);
	struct pt_regs ur = user->regs;
	memcpy((void *)(top - sizeof(saved)), saved, sizeof(saved));

	KEXPECT_EQ(t, ur.ip, bad_ip);
	KEXPECT_EQ(t, ur.cs, (unsigned long)__USER_CS);
	KEXPECT_EQ(t, ur.ax, 0x1234ul);
	KEXPECT_TRUE(t, user_mode(&ur));

	/* The user-mode general-protection fault that follows: SIGSEGV for the task. */
	do_general_protection(&ur, 0);
	KEXPECT_EQ(t, ktest_dequeue(0, &info), SIGSEGV);
	KEXPECT_EQ(t, info.si_code, SI_KERNEL);
}

KTEST_SUITE(signal_frames, KTEST_CASE(layout_table), KTEST_CASE(compat_conversions),
	    KTEST_CASE(record_from_user_tail), KTEST_CASE(sigreturn_restores_context),
	    KTEST_CASE(forged_frame_refused), KTEST_CASE(noncanonical_ip_ends_in_sigsegv));
