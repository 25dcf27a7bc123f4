/*
 * x86 signal delivery: the system-call restart rules, the 64-bit handler frame on the user
 * stack (red zone, alternate stack, FPU area, alignment), the registers a handler starts with,
 * and rt_sigreturn, which undoes the frame.
 *
 * sigreturn restores the instruction pointer as the frame holds it, canonical or not: the
 * return path takes SYSRET only for a canonical address and leaves through IRET otherwise,
 * whose fault is turned into SIGSEGV for the task (fixup_bad_iret).
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/uaccess.h>
#include <quarn/syscalls.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <quarn/rseq.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/traps.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/stacktrace.h>
#include <asm/sigframe.h>
#include <asm/ia32_signal.h>
#include <asm/fpu/internal.h>
#include <asm/fpu/signal.h>
#include <quarn/time32.h>
#include "traps_hooks.h"

/* The flags a context may change: AC, OF, DF, TF, SF, ZF, AF, PF, CF and RF. */
#define FIX_EFLAGS 0x50dd5UL
/* Cleared for the handler: DF, RF and TF. */
#define HANDLER_CLEAR_EFLAGS 0x10500UL

/* The call number of restart_syscall for the interrupted call's flavour. */
#define NR_restart_syscall_64 219

/* --- contexts ------------------------------------------------------------------------------ */

/* Is `ss` a usable stack selector: present, DPL 3, writable data (normal or expand-down)? */
static bool ss_usable(unsigned short ss)
{
	unsigned long ar;

	if (ss == __USER_DS)
		return true;
	if ((ss & 3) != 3)
		return false;
	asm volatile("xorl %k0, %k0\n\tlarl %k1, %k0" : "=&r"(ar) : "r"((unsigned long)ss));
	return (ar & 0xfa00) == 0xf200;
}

static void force_valid_ss(struct pt_regs *regs)
{
	if (!ss_usable((unsigned short)regs->ss))
		regs->ss = __USER_DS;
}

int restore_sigcontext(struct pt_regs *regs, user_ptr<const struct sigcontext> usc, unsigned long uc_flags)
{
	struct sigcontext sc;

	current->restart_block.fn = do_no_restart_syscall;
	if (copy_from_user(&sc, usc, sizeof(sc)))
		return -EFAULT;

	regs->di = sc.di;
	regs->si = sc.si;
	regs->bp = sc.bp;
	regs->sp = sc.sp;
	regs->bx = sc.bx;
	regs->dx = sc.dx;
	regs->cx = sc.cx;
	regs->ip = sc.ip;
	regs->ax = sc.ax;
	regs->r8 = sc.r8;
	regs->r9 = sc.r9;
	regs->r10 = sc.r10;
	regs->r11 = sc.r11;
	regs->r12 = sc.r12;
	regs->r13 = sc.r13;
	regs->r14 = sc.r14;
	regs->r15 = sc.r15;
	/* Always user privilege, whatever the frame says. */
	regs->cs = sc.cs | 3;
	regs->ss = sc.ss | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	/* No restart rule applies to what was restored. */
	regs->orig_ax = (unsigned long)-1L;

	if (!(uc_flags & UC_STRICT_RESTORE_SS) && regs->cs == __USER_CS)
		force_valid_ss(regs);

	set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
	return fpu__restore_sig(user_ptr<void>(sc.fpstate), 0);
}

int setup_sigcontext(user_ptr<struct sigcontext> usc, unsigned long fpstate, struct pt_regs *regs,
		     unsigned long mask)
{
	struct sigcontext sc;

	memset(&sc, 0, sizeof(sc));
	sc.di = regs->di;
	sc.si = regs->si;
	sc.bp = regs->bp;
	sc.sp = regs->sp;
	sc.bx = regs->bx;
	sc.dx = regs->dx;
	sc.cx = regs->cx;
	sc.ax = regs->ax;
	sc.r8 = regs->r8;
	sc.r9 = regs->r9;
	sc.r10 = regs->r10;
	sc.r11 = regs->r11;
	sc.r12 = regs->r12;
	sc.r13 = regs->r13;
	sc.r14 = regs->r14;
	sc.r15 = regs->r15;
	sc.trapno = current->thread.trap_nr;
	sc.err = current->thread.error_code;
	sc.ip = regs->ip;
	sc.flags = regs->flags;
	sc.cs = (unsigned short)regs->cs;
	sc.gs = 0;
	sc.fs = 0;
	sc.ss = (unsigned short)regs->ss;
	sc.fpstate = fpstate;
	sc.oldmask = mask;
	sc.cr2 = current->thread.cr2;
	return copy_to_user(usc, &sc, sizeof(sc)) ? -EFAULT : 0;
}

/* --- frames -------------------------------------------------------------------------------- */

/* Does `sp` lie on the task's alternate stack (whatever its flags)? */
static bool __on_sig_stack(unsigned long sp)
{
	return sp > current->sas_ss_sp && sp - current->sas_ss_sp <= current->sas_ss_size;
}

unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
			   unsigned long *fpstate)
{
	unsigned long sp = regs->sp, buf_fx = 0, math_size = 0;
	bool nested_altstack = on_sig_stack(regs->sp);
	bool entering_altstack = false;

	/* The red zone below the interrupted stack pointer stays intact. */
	sp -= 128;
	if (ksig->ka.sa.sa_flags & SA_ONSTACK) {
		if (sas_ss_flags(sp) == 0) {
			sp = current->sas_ss_sp + current->sas_ss_size;
			entering_altstack = true;
		}
	}

	sp = fpu__alloc_mathframe(sp, 0, &buf_fx, &math_size);
	*fpstate = sp;
	sp = ((sp - frame_size) & ~15UL) - 8;

	/* A frame that would leave the alternate stack is never written. */
	if (unlikely((nested_altstack || entering_altstack) && !__on_sig_stack(sp))) {
		if (show_unhandled_signals && printk_ratelimit())
			pr_info("signal: %s[%d] overflowed sigaltstack\n", current->comm, task_pid_nr(current));
		return (unsigned long)-1L;
	}
	if (copy_fpstate_to_sigframe(user_ptr<void>(*fpstate), user_ptr<void>(buf_fx), (int)math_size))
		return (unsigned long)-1L;
	return sp;
}

int x64_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long fp = 0, frame_addr;
	unsigned long uc_flags;
	struct rt_sigframe frame;

	frame_addr = get_sigframe(ksig, regs, sizeof(struct rt_sigframe), &fp);
	user_ptr<struct rt_sigframe> uframe(frame_addr);
	if (frame_addr == (unsigned long)-1L || !access_ok(uframe, sizeof(frame)))
		return -EFAULT;
	/* 64-bit handlers return through the restorer they supply. */
	if (!(ksig->ka.sa.sa_flags & SA_RESTORER))
		return -EFAULT;

	if (ksig->ka.sa.sa_flags & SA_SIGINFO) {
		if (copy_siginfo_to_user(user_member(uframe, info),
					 &ksig->info))
			return -EFAULT;
	}

	uc_flags = UC_SIGCONTEXT_SS;
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		uc_flags |= UC_FP_XSTATE;
	if (regs->cs == __USER_CS)
		uc_flags |= UC_STRICT_RESTORE_SS;

	memset(&frame, 0, offsetof(struct rt_sigframe, info));
	frame.pretcode = ksig->ka.sa.sa_restorer;
	frame.uc.uc_flags = uc_flags;
	frame.uc.uc_link = 0;
	if (copy_to_user(uframe, &frame, offsetof(struct rt_sigframe, uc.uc_stack)) ||
	    copy_to_user(user_member(uframe, uc.uc_sigmask), set,
			 sizeof(*set)))
		return -EFAULT;
	if (__save_altstack(user_member(uframe, uc.uc_stack), regs->sp))
		return -EFAULT;
	if (setup_sigcontext(user_member(uframe, uc.uc_mcontext),
			     fp, regs, set->sig[0]))
		return -EFAULT;

	/* The handler's registers: signal, siginfo, ucontext; the frame is its stack. */
	regs->di = (unsigned long)ksig->sig;
	regs->ax = 0;
	regs->si = frame_addr + offsetof(struct rt_sigframe, info);
	regs->dx = frame_addr + offsetof(struct rt_sigframe, uc);
	regs->ip = ksig->ka.sa.sa_handler;
	regs->sp = frame_addr;
	regs->cs = __USER_CS;
	if (unlikely(regs->ss != __USER_DS))
		force_valid_ss(regs);
	return 0;
}

/* --- delivery on the way to user mode ---------------------------------------------------------- */

/* The error of the interrupted system call, or 0 when the entry was not a system call. */
static long syscall_error_of(struct pt_regs *regs)
{
	if ((long)(int)regs->orig_ax < 0)
		return 0;
	long err = (long)regs->ax;
	if (current->thread_info.status & (TSTATUS_COMPAT | TSTATUS_REGS_POKED))
		err = (long)(int)regs->ax;
	return err >= -4095 && err <= -1 ? err : 0;
}

/* Applies the restart rules of an interrupted call before a handler runs. */
static void handler_restart(struct ksignal *ksig, struct pt_regs *regs)
{
	switch (syscall_error_of(regs)) {
	case -ERESTART_RESTARTBLOCK:
	case -ERESTARTNOHAND:
		regs->ax = (unsigned long)-EINTR;
		break;
	case -ERESTARTSYS:
		if (!(ksig->ka.sa.sa_flags & SA_RESTART)) {
			regs->ax = (unsigned long)-EINTR;
			break;
		}
		[[fallthrough]];
	case -ERESTARTNOINTR:
		regs->ax = regs->orig_ax;
		regs->ip -= 2;
		break;
	}
}

static void handle_signal(struct ksignal *ksig, struct pt_regs *regs)
{
	int stepping = test_tsk_thread_flag(current, TFLAG_SINGLE_STEP);
	sigset_t *set = current->restore_sigmask ? &current->saved_sigmask : &current->blocked;
	int failed;

	handler_restart(ksig, regs);
	/* A handler must not start inside an interrupted restartable section. */
	rseq_signal_deliver(ksig, regs);
	if (ksig->ka.sa.sa_flags & SA_IA32_ABI) {
		if (ksig->ka.sa.sa_flags & SA_SIGINFO)
			failed = ia32_setup_rt_frame(ksig->sig, ksig, set, regs);
		else
			failed = ia32_setup_frame(ksig->sig, ksig, set, regs);
	} else if (ksig->ka.sa.sa_flags & SA_X32_ABI)
		failed = x32_setup_rt_frame(ksig, set, regs);
	else
		failed = x64_setup_rt_frame(ksig, set, regs);
	if (!failed) {
		regs->flags &= ~HANDLER_CLEAR_EFLAGS;
		fpu__clear(current_fpu());
	}
	signal_setup_done(failed, ksig, stepping);
}

void arch_do_signal(struct pt_regs *regs)
{
	struct ksignal ksig;

	if (get_signal(&ksig)) {
		handle_signal(&ksig, regs);
		return;
	}

	/* No handler: an interrupted call runs again. */
	switch (syscall_error_of(regs)) {
	case -ERESTARTNOHAND:
	case -ERESTARTSYS:
	case -ERESTARTNOINTR:
		regs->ax = regs->orig_ax;
		regs->ip -= 2;
		break;
	case -ERESTART_RESTARTBLOCK:
		if (current->restart_block.arch_data)
			regs->ax = 0; /* the 32-bit restart_syscall */
		else
			regs->ax = NR_restart_syscall_64 | (regs->orig_ax & __X32_SYSCALL_BIT);
		regs->ip -= 2;
		break;
	}
	restore_saved_sigmask();
}

void do_signal(struct pt_regs *regs)
{
	arch_do_signal(regs);
}

/* --- sigreturn ------------------------------------------------------------------------------- */

void signal_fault(struct pt_regs *regs, unsigned long frame, const char *where)
{
	struct task_struct *me = current;

	if (show_unhandled_signals && printk_ratelimit()) {
		printk("%s%s[%d] bad frame in %s frame:%lx ip:%lx sp:%lx orax:%lx",
		       task_pid_nr(me) > 1 ? KERN_INFO : KERN_EMERG, me->comm, task_pid_nr(me), where,
		       frame, regs->ip, regs->sp, regs->orig_ax);
		print_vma_addr(KERN_CONT " in ", regs->ip);
		pr_cont("\n");
	}
	force_sig(SIGSEGV);
}

long do_rt_sigreturn(struct pt_regs *regs)
{
	unsigned long frame_addr = regs->sp - sizeof(long);
	user_ptr<const struct rt_sigframe> frame(frame_addr);
	struct {
		unsigned long uc_flags;
		sigset_t mask;
	} head;

	if (!access_ok(frame, sizeof(struct rt_sigframe)))
		goto badframe;
	if (copy_from_user(&head.mask, user_member(frame, uc.uc_sigmask),
			   sizeof(head.mask)) ||
	    copy_from_user(&head.uc_flags, user_member(frame, uc.uc_flags),
			   sizeof(head.uc_flags)))
		goto badframe;

	set_current_blocked(&head.mask);
	if (restore_sigcontext(regs, user_member(frame, uc.uc_mcontext),
			       head.uc_flags))
		goto badframe;
	if (restore_altstack(user_member(frame, uc.uc_stack)))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame_addr, "rt_sigreturn");
	return 0;
}

/* The call rewrites the saved registers it was entered with. */
TIME_SYSCALL(__x64_sys_rt_sigreturn, do_rt_sigreturn(const_cast<struct pt_regs *>(regs)))

/* --- traps ------------------------------------------------------------------------------------ */

/* A debug or breakpoint trap in user mode: SIGTRAP at the trapping address. */
void send_sigtrap(struct pt_regs *regs, long error_code, int si_code)
{
	struct task_struct *tsk = current;

	tsk->thread.trap_nr = X86_TRAP_DB;
	tsk->thread.error_code = (unsigned long)error_code;
	force_sig_fault(SIGTRAP, si_code, user_mode(regs) ? (void *)regs->ip : nullptr);
}
