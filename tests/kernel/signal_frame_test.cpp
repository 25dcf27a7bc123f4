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

/* --- frame set-up ----------------------------------------------------------------------------- */

static u8 ustack[32768] __aligned(64);
static u8 altstack_buf[8192] __aligned(64);

static void prepare_ksig(struct ksignal *ksig, unsigned long flags)
{
	memset(ksig, 0, sizeof(*ksig));
	ksig->sig = SIGUSR1;
	ksig->ka.sa.sa_handler = 0x402000;
	ksig->ka.sa.sa_flags = flags;
	ksig->ka.sa.sa_restorer = 0x403000;
	ksig->info.si_signo = SIGUSR1;
	ksig->info.si_code = SI_USER;
	ksig->info.si_pid = 99;
}

static void user_regs_at(struct pt_regs *regs, unsigned long sp)
{
	memset(regs, 0, sizeof(*regs));
	regs->sp = sp;
	regs->ip = 0x401234;
	regs->ax = 0x77;
	regs->r12 = 12;
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	regs->flags = X86_EFLAGS_IF | X86_EFLAGS_DF | X86_EFLAGS_TF | 0x1; /* CF */
	regs->orig_ax = ~0ul;
}

/*
 * The 64-bit frame: where it lies (below the red zone, 16-byte aligned at the handler's first
 * instruction), what it holds, the registers the handler starts with, and the way back.
 */
static void frame_layout_and_round_trip(struct ktest *t)
{
	signal_fixture fx;
	struct pt_regs regs, saved;
	struct ksignal ksig;
	sigset_t set;

	const unsigned long sp = (unsigned long)ustack + sizeof(ustack) - 256;
	memset(ustack, 0x5a, sizeof(ustack));
	user_regs_at(&regs, sp);
	saved = regs;
	prepare_ksig(&ksig, SA_SIGINFO | SA_RESTORER);
	siginitset(&set, sigmask(SIGUSR2));
	{
		ktest_kernel_ds ds;
		KASSERT_EQ(t, x64_setup_rt_frame(&ksig, &set, &regs), 0);
	}
	const struct rt_sigframe *f = (const struct rt_sigframe *)regs.sp;
	KEXPECT_EQ(t, (regs.sp + 8) % 16, 0ul);
	KEXPECT_LE(t, regs.sp + sizeof(*f), sp - 128);
	for (unsigned long a = sp - 128; a < sp; a++)
		if (*(const u8 *)a != 0x5a)
			ktest_fail(t, __FILE__, __LINE__, "red-zone byte at sp-%lu written", sp - a);
	KEXPECT_EQ(t, f->pretcode, 0x403000ul);
	KEXPECT_EQ(t, f->uc.uc_link, 0ul);
	KEXPECT_TRUE(t, f->uc.uc_flags & UC_SIGCONTEXT_SS);
	KEXPECT_TRUE(t, f->uc.uc_flags & UC_STRICT_RESTORE_SS);
	KEXPECT_EQ(t, f->uc.uc_sigmask.sig[0], sigmask(SIGUSR2));
	KEXPECT_EQ(t, f->uc.uc_stack.ss_flags, SS_DISABLE);
	KEXPECT_EQ(t, f->uc.uc_mcontext.ip, 0x401234ul);
	KEXPECT_EQ(t, f->uc.uc_mcontext.sp, sp);
	KEXPECT_EQ(t, f->uc.uc_mcontext.ax, 0x77ul);
	KEXPECT_EQ(t, f->uc.uc_mcontext.r12, 12ul);
	KEXPECT_EQ(t, f->uc.uc_mcontext.oldmask, sigmask(SIGUSR2));
	KEXPECT_EQ(t, f->uc.uc_mcontext.cs, (u16)__USER_CS);
	/* The FPU area lies between the frame and the red zone, 64-byte aligned. */
	KEXPECT_GE(t, f->uc.uc_mcontext.fpstate, regs.sp + sizeof(*f));
	KEXPECT_LT(t, f->uc.uc_mcontext.fpstate, sp - 128);
	KEXPECT_EQ(t, f->uc.uc_mcontext.fpstate % 64, 0ul);
	KEXPECT_EQ(t, f->info.si_signo, SIGUSR1);
	KEXPECT_EQ(t, f->info.si_pid, 99);

	KEXPECT_EQ(t, regs.di, (unsigned long)SIGUSR1);
	KEXPECT_EQ(t, regs.si, (unsigned long)&f->info);
	KEXPECT_EQ(t, regs.dx, (unsigned long)&f->uc);
	KEXPECT_EQ(t, regs.ip, 0x402000ul);
	KEXPECT_EQ(t, regs.ax, 0ul);
	KEXPECT_EQ(t, regs.cs, (unsigned long)__USER_CS);

	/* The handler's return pops pretcode; sigreturn brings every register back. */
	struct pt_regs back = regs;
	back.sp = regs.sp + sizeof(long);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, do_rt_sigreturn(&back), 0x77);
	}
	KEXPECT_EQ(t, back.ip, saved.ip);
	KEXPECT_EQ(t, back.sp, saved.sp);
	KEXPECT_EQ(t, back.r12, saved.r12);
	KEXPECT_EQ(t, back.flags & 0x50dd5ul, saved.flags & 0x50dd5ul);
	KEXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR2));

	/* A 64-bit handler without a restorer cannot run. */
	user_regs_at(&regs, sp);
	prepare_ksig(&ksig, SA_SIGINFO);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, x64_setup_rt_frame(&ksig, &set, &regs), -EFAULT);
	}
}

/* SA_ONSTACK moves the frame to the alternate stack; a nested frame may not leave it. */
static void frame_on_alternate_stack(struct ktest *t)
{
	signal_fixture fx;
	struct pt_regs regs;
	struct ksignal ksig;
	sigset_t set;

	sigemptyset(&set);
	current->sas_ss_sp = (unsigned long)altstack_buf;
	current->sas_ss_size = sizeof(altstack_buf);
	current->sas_ss_flags = 0;
	user_regs_at(&regs, (unsigned long)ustack + sizeof(ustack) - 256);
	prepare_ksig(&ksig, SA_SIGINFO | SA_RESTORER | SA_ONSTACK);
	{
		ktest_kernel_ds ds;
		KASSERT_EQ(t, x64_setup_rt_frame(&ksig, &set, &regs), 0);
	}
	KEXPECT_GT(t, regs.sp, (unsigned long)altstack_buf);
	KEXPECT_LT(t, regs.sp, (unsigned long)altstack_buf + sizeof(altstack_buf));
	const struct rt_sigframe *f = (const struct rt_sigframe *)regs.sp;
	KEXPECT_EQ(t, f->uc.uc_stack.ss_sp, (unsigned long)altstack_buf);
	KEXPECT_EQ(t, f->uc.uc_stack.ss_size, sizeof(altstack_buf));

	/* Running on it, just above its base: the next frame would cross the base. */
	user_regs_at(&regs, (unsigned long)altstack_buf + 512);
	{
		ktest_kernel_ds ds;
		KEXPECT_EQ(t, x64_setup_rt_frame(&ksig, &set, &regs), -EFAULT);
	}

	/* An auto-disarming stack is disabled while the handler runs. */
	current->sas_ss_flags = SS_AUTODISARM;
	user_regs_at(&regs, (unsigned long)ustack + sizeof(ustack) - 256);
	{
		ktest_kernel_ds ds;
		KASSERT_EQ(t, x64_setup_rt_frame(&ksig, &set, &regs), 0);
	}
	f = (const struct rt_sigframe *)regs.sp;
	KEXPECT_EQ(t, f->uc.uc_stack.ss_flags, (int)SS_AUTODISARM);
	KEXPECT_EQ(t, current->sas_ss_size, 0ul);
	KEXPECT_EQ(t, current->sas_ss_flags, (unsigned int)SS_DISABLE);
}

/* --- delivery on the way to user mode --------------------------------------------------------- */

/*
 * An interrupted system call meets a signal: with a handler, the frame saves the registers the
 * call resumes with after sigreturn (restarted, or failing with -EINTR); without one, the
 * call is restarted at once (or through restart_syscall).
 */
static void delivery_restart_rules(struct ktest *t)
{
	static const struct {
		bool handler;
		unsigned long flags;
		long err;
		bool restart; /* ip stepped back and ax = the call number */
		long ax;      /* otherwise */
	} cases[] = {
		{ true, SA_RESTART, -ERESTARTSYS, true, 0 },
		{ true, 0, -ERESTARTSYS, false, -EINTR },
		{ true, SA_RESTART, -ERESTARTNOHAND, false, -EINTR },
		{ true, 0, -ERESTARTNOINTR, true, 0 },
		{ true, SA_RESTART, -ERESTART_RESTARTBLOCK, false, -EINTR },
		{ true, 0, -EAGAIN, false, -EAGAIN },
		{ false, 0, -ERESTARTSYS, true, 0 },
		{ false, 0, -ERESTARTNOHAND, true, 0 },
		{ false, 0, -ERESTARTNOINTR, true, 0 },
		{ false, 0, -ERESTART_RESTARTBLOCK, false, 219 }, /* restart_syscall, ip stepped back */
		{ false, 0, -EINTR, false, -EINTR },
	};
	const unsigned long call = 0, ip = 0x401002, sp = (unsigned long)ustack + sizeof(ustack) - 256;

	for (auto &c : cases) {
		signal_fixture fx;
		struct pt_regs regs;
		struct k_sigaction act;

		memset(&act, 0, sizeof(act));
		act.sa.sa_handler = 0x402000;
		act.sa.sa_flags = c.flags | SA_RESTORER;
		act.sa.sa_restorer = 0x403000;
		KASSERT_EQ(t, do_sigaction(SIGUSR1, &act, nullptr), 0);
		user_regs_at(&regs, sp);
		regs.ip = ip;
		regs.orig_ax = call;
		regs.ax = (unsigned long)c.err;
		current->restart_block.arch_data = 0;
		if (c.handler)
			KASSERT_EQ(t, ktest_send(SIGUSR1, SEND_SIG_PRIV), 0);
		{
			ktest_kernel_ds ds;
			arch_do_signal(&regs);
		}
		unsigned long rip = regs.ip, rax = regs.ax;
		if (c.handler) {
			KEXPECT_EQ(t, regs.ip, 0x402000ul);
			const struct rt_sigframe *f = (const struct rt_sigframe *)regs.sp;
			rip = f->uc.uc_mcontext.ip;
			rax = f->uc.uc_mcontext.ax;
		}
		bool back = c.restart || (!c.handler && c.err == -ERESTART_RESTARTBLOCK);
		if ((rip != (back ? ip - 2 : ip)) || rax != (c.restart ? call : (unsigned long)c.ax))
			ktest_fail(t, __FILE__, __LINE__, "handler %d flags %lx err %ld: ip %lx ax %lx", c.handler,
				   c.flags, c.err, rip, rax);
	}
}

/*
 * After a frame: the handler runs with its action's mask and its own signal blocked (unless
 * SA_NODEFER); a one-shot action is reset; the mask a sigsuspend saved is the one restored.
 */
static void delivery_masks_and_oneshot(struct ktest *t)
{
	signal_fixture fx;
	struct pt_regs regs;
	struct k_sigaction act;
	sigset_t set;
	const unsigned long sp = (unsigned long)ustack + sizeof(ustack) - 256;

	memset(&act, 0, sizeof(act));
	act.sa.sa_handler = 0x402000;
	act.sa.sa_flags = SA_RESTORER | SA_RESETHAND;
	act.sa.sa_restorer = 0x403000;
	siginitset(&act.sa.sa_mask, sigmask(SIGUSR2));
	KASSERT_EQ(t, do_sigaction(SIGUSR1, &act, nullptr), 0);
	act.sa.sa_flags = SA_RESTORER | SA_NODEFER;
	KASSERT_EQ(t, do_sigaction(SIGHUP, &act, nullptr), 0);

	/* As after sigsuspend: the saved mask goes into the frame. */
	siginitset(&set, sigmask(SIGTERM));
	current->saved_sigmask = set;
	current->restore_sigmask = 1;
	sigemptyset(&set);
	set_current_blocked(&set);

	KASSERT_EQ(t, ktest_send(SIGUSR1, SEND_SIG_PRIV), 0);
	user_regs_at(&regs, sp);
	{
		ktest_kernel_ds ds;
		arch_do_signal(&regs);
	}
	const struct rt_sigframe *f = (const struct rt_sigframe *)regs.sp;
	KEXPECT_EQ(t, regs.di, (unsigned long)SIGUSR1);
	KEXPECT_EQ(t, f->uc.uc_sigmask.sig[0], sigmask(SIGTERM));
	KEXPECT_EQ(t, current->restore_sigmask, 0u);
	KEXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR1) | sigmask(SIGUSR2));
	KEXPECT_EQ(t, current->sighand->action[SIGUSR1 - 1].sa.sa_handler, SIG_DFL);

	/* SA_NODEFER leaves the signal itself deliverable inside its handler. */
	sigemptyset(&set);
	set_current_blocked(&set);
	KASSERT_EQ(t, ktest_send(SIGHUP, SEND_SIG_PRIV), 0);
	user_regs_at(&regs, sp);
	{
		ktest_kernel_ds ds;
		arch_do_signal(&regs);
	}
	KEXPECT_EQ(t, regs.di, (unsigned long)SIGHUP);
	KEXPECT_EQ(t, current->blocked.sig[0], sigmask(SIGUSR2));

	/* Ignored and default-ignored signals are consumed without a frame. */
	act.sa.sa_handler = SIG_IGN;
	act.sa.sa_flags = 0;
	KASSERT_EQ(t, do_sigaction(SIGUSR2, &act, nullptr), 0);
	sigemptyset(&set);
	set_current_blocked(&set);
	KASSERT_EQ(t, ktest_send(SIGWINCH, SEND_SIG_PRIV), 0); /* default ignore: dropped at once */
	KEXPECT_FALSE(t, signal_pending(current));
	user_regs_at(&regs, sp);
	{
		ktest_kernel_ds ds;
		arch_do_signal(&regs);
	}
	KEXPECT_EQ(t, regs.ip, 0x401234ul);
	KEXPECT_EQ(t, regs.sp, sp);
}

KTEST_SUITE(signal_frames, KTEST_CASE(layout_table), KTEST_CASE(compat_conversions),
	    KTEST_CASE(record_from_user_tail), KTEST_CASE(sigreturn_restores_context),
	    KTEST_CASE(forged_frame_refused), KTEST_CASE(noncanonical_ip_ends_in_sigsegv),
	    KTEST_CASE(frame_layout_and_round_trip), KTEST_CASE(frame_on_alternate_stack),
	    KTEST_CASE(delivery_restart_rules), KTEST_CASE(delivery_masks_and_oneshot));
