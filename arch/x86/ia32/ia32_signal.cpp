/*
 * Signal frames of 32-bit (ia32) programs: the plain frame for handlers installed without
 * SA_SIGINFO and the rt frame for those with it, each with the FPU state below it (the
 * legacy fsave header before the fxsave/xsave image), and the two sigreturn calls that undo
 * them.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/printk.h>
#include <quarn/string.h>
#include <quarn/uaccess.h>
#include <quarn/sched.h>
#include <quarn/sched/signal.h>
#include <quarn/signal.h>
#include <quarn/compat_signal.h>
#include <quarn/time32.h>
#include <asm/uaccess.h>
#include <asm/ptrace.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/syscall.h>
#include <asm/cpufeature.h>
#include <asm/asm.h>
#include <asm/idtentry.h>
#include <asm/stacktrace.h>
#include <asm/sigframe.h>
#include <asm/compat_task.h>
#include <asm/vdso.h>
#include <asm/fpu/signal.h>
#include <asm/ia32_signal.h>
#include <uapi/quarn/sigframe32.h>

/* The flags a context may change: AC, OF, DF, TF, SF, ZF, AF, PF, CF and RF. */
#define FIX_EFLAGS 0x50dd5UL

/* pop %eax; mov $119, %eax; int $0x80 — and mov $173, %eax; int $0x80. Markers only. */
static const u8 sigframe_retcode[8] = { 0x58, 0xb8, IA32_NR_SIGRETURN, 0, 0, 0, 0xcd, 0x80 };
static const u8 rt_sigframe_retcode[8] = { 0xb8, IA32_NR_RT_SIGRETURN, 0, 0, 0, 0xcd, 0x80, 0 };

/* Does [addr, addr + size) lie below the task's address limit? */
static bool frame_below_limit(unsigned long addr, unsigned long size)
{
	unsigned long limit = task_size_of(current);
	return addr < limit && size <= limit - addr;
}

/* --- contexts ------------------------------------------------------------------------------ */

static int ia32_setup_sigcontext(user_ptr<struct sigcontext_32> usc, unsigned long fpstate,
				 struct pt_regs *regs, u32 mask)
{
	struct sigcontext_32 sc;

	memset(&sc, 0, sizeof(sc));
	sc.gs = savesegment("gs");
	sc.fs = savesegment("fs");
	sc.ds = savesegment("ds");
	sc.es = savesegment("es");
	sc.di = (u32)regs->di;
	sc.si = (u32)regs->si;
	sc.bp = (u32)regs->bp;
	sc.sp = (u32)regs->sp;
	sc.bx = (u32)regs->bx;
	sc.dx = (u32)regs->dx;
	sc.cx = (u32)regs->cx;
	sc.ax = (u32)regs->ax;
	sc.trapno = (u32)current->thread.trap_nr;
	sc.err = (u32)current->thread.error_code;
	sc.ip = (u32)regs->ip;
	sc.cs = (u32)regs->cs;
	sc.flags = (u32)regs->flags;
	sc.sp_at_signal = (u32)regs->sp;
	sc.ss = (u32)regs->ss;
	sc.fpstate = (u32)fpstate;
	sc.oldmask = mask;
	sc.cr2 = (u32)current->thread.cr2;
	return copy_to_user(usc, &sc, sizeof(sc)) ? -EFAULT : 0;
}

static int ia32_restore_sigcontext(struct pt_regs *regs, user_ptr<const struct sigcontext_32> usc)
{
	struct sigcontext_32 sc;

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
	/* Always user privilege, whatever the frame says. */
	regs->cs = (sc.cs & 0xffff) | 3;
	regs->ss = (sc.ss & 0xffff) | 3;
	regs->flags = (regs->flags & ~FIX_EFLAGS) | (sc.flags & FIX_EFLAGS);
	/* No restart rule applies to what was restored. */
	regs->orig_ax = (unsigned long)-1L;

	unsigned short gs = (unsigned short)(sc.gs | 3), fs = (unsigned short)(sc.fs | 3);
	unsigned short ds = (unsigned short)(sc.ds | 3), es = (unsigned short)(sc.es | 3);
	if (savesegment("gs") != gs) {
		native_load_gs_index(gs);
		current->thread.gsindex = savesegment("gs");
	}
	if (savesegment("fs") != fs) {
		loadsegment_safe("fs", fs);
		current->thread.fsindex = savesegment("fs");
	}
	if (savesegment("ds") != ds)
		loadsegment_safe("ds", ds);
	if (savesegment("es") != es)
		loadsegment_safe("es", es);

	set_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
	return fpu__restore_sig(user_ptr<void>((unsigned long)sc.fpstate), 1);
}

/* --- frames -------------------------------------------------------------------------------- */

/*
 * Where a 32-bit frame goes: on the alternate stack when asked, below the FPU area (saved
 * here), with (sp + 4) a multiple of 16 as a called function expects. -1 when the FPU state
 * cannot be written.
 */
static unsigned long ia32_get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
				       unsigned long *fpstate)
{
	unsigned long sp = (u32)regs->sp, buf_fx = 0, math_size = 0;
	bool nested_altstack = on_sig_stack(sp);
	bool entering_altstack = false;

	if (ksig->ka.sa.sa_flags & SA_ONSTACK) {
		if (sas_ss_flags(sp) == 0) {
			sp = current->sas_ss_sp + current->sas_ss_size;
			entering_altstack = true;
		}
	} else if ((regs->ss & 0xffff) != __USER_DS && !(ksig->ka.sa.sa_flags & SA_RESTORER) &&
		   ksig->ka.sa.sa_restorer) {
		/* The legacy stack switch of programs that run on their own stack segment. */
		sp = ksig->ka.sa.sa_restorer;
	}

	sp = fpu__alloc_mathframe(sp, 1, &buf_fx, &math_size);
	*fpstate = sp;
	unsigned long frame = ((sp - frame_size + 4) & ~15UL) - 4;

	/* A frame that would run off the alternate stack is never written (it would land below it). */
	if ((nested_altstack || entering_altstack) &&
	    !(frame > current->sas_ss_sp && frame - current->sas_ss_sp <= current->sas_ss_size)) {
		if (show_unhandled_signals && printk_ratelimit())
			pr_info("signal: %s[%d] overflowed sigaltstack\n", current->comm, task_pid_nr(current));
		return (unsigned long)-1L;
	}
	if (!frame_below_limit(sp, math_size) ||
	    copy_fpstate_to_sigframe(user_ptr<void>(sp), user_ptr<void>(buf_fx), (int)math_size))
		return (unsigned long)-1L;
	return frame;
}

/* The registers a 32-bit handler starts with (ax, dx and cx are set by the caller). */
static void ia32_enter_handler(struct ksignal *ksig, struct pt_regs *regs, unsigned long frame)
{
	regs->sp = frame;
	regs->ip = (u32)ksig->ka.sa.sa_handler;
	loadsegment_safe("ds", __USER_DS);
	loadsegment_safe("es", __USER_DS);
	regs->cs = __USER32_CS;
	regs->ss = __USER_DS;
}

int ia32_setup_frame(int sig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long fp = 0;
	unsigned long frame_addr = ia32_get_sigframe(ksig, regs, sizeof(struct sigframe_ia32), &fp);
	user_ptr<struct sigframe_ia32> frame(frame_addr);

	if (frame_addr == (unsigned long)-1L || !frame_below_limit(frame_addr, sizeof(struct sigframe_ia32)))
		return -EFAULT;

	u32 restorer;
	if (ksig->ka.sa.sa_flags & SA_RESTORER)
		restorer = (u32)ksig->ka.sa.sa_restorer;
	else if (unsigned long vdso_ret = vdso32_symbol(vdso_image_32.sym___kernel_sigreturn))
		restorer = (u32)vdso_ret;
	else
		restorer = (u32)(frame_addr + offsetof(struct sigframe_ia32, retcode));

	s32 sig32 = sig;
	u32 extramask = (u32)(set->sig[0] >> 32);
	if (copy_to_user(user_member(frame, sig), &sig32, sizeof(sig32)) ||
	    ia32_setup_sigcontext(user_member(frame, sc), fp, regs, (u32)set->sig[0]) ||
	    copy_to_user(user_member(frame, extramask), &extramask, sizeof(extramask)) ||
	    copy_to_user(user_member(frame, pretcode), &restorer, sizeof(restorer)) ||
	    copy_to_user(user_member(frame, retcode), sigframe_retcode, sizeof(sigframe_retcode)))
		return -EFAULT;

	regs->ax = (u32)sig;
	regs->dx = 0;
	regs->cx = 0;
	ia32_enter_handler(ksig, regs, frame_addr);
	return 0;
}

int ia32_setup_rt_frame(int sig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long fp = 0;
	unsigned long frame_addr = ia32_get_sigframe(ksig, regs, sizeof(struct rt_sigframe_ia32), &fp);
	user_ptr<struct rt_sigframe_ia32> frame(frame_addr);

	if (frame_addr == (unsigned long)-1L ||
	    !frame_below_limit(frame_addr, sizeof(struct rt_sigframe_ia32)))
		return -EFAULT;

	/*
	 * Without SA_RESTORER the handler returns through the 32-bit vDSO. A program without
	 * one ("vdso32=0") has nowhere to return to: the frame is refused rather than sending
	 * the handler to an address that holds nothing.
	 */
	unsigned long restorer = ksig->ka.sa.sa_restorer;
	if (!(ksig->ka.sa.sa_flags & SA_RESTORER)) {
		restorer = vdso32_symbol(vdso_image_32.sym___kernel_rt_sigreturn);
		if (!restorer)
			return -EFAULT;
	}

	struct {
		u32 pretcode;
		s32 sig;
		u32 pinfo;
		u32 puc;
	} head = { (u32)restorer, sig,
		   (u32)(frame_addr + offsetof(struct rt_sigframe_ia32, info)),
		   (u32)(frame_addr + offsetof(struct rt_sigframe_ia32, uc)) };
	u32 uc_head[2] = { boot_cpu_has(X86_FEATURE_XSAVE) ? (u32)UC_FP_XSTATE : 0u, 0u };
	u32 mask[2] = { (u32)set->sig[0], (u32)(set->sig[0] >> 32) };

	if (copy_to_user(frame, &head, sizeof(head)) ||
	    copy_to_user(user_member(frame, uc.uc_flags), uc_head, sizeof(uc_head)) ||
	    __compat_save_altstack(user_ptr<compat_stack_t>(frame_addr + offsetof(struct rt_sigframe_ia32, uc.uc_stack)),
				   regs->sp) ||
	    copy_to_user(user_member(frame, retcode), rt_sigframe_retcode, sizeof(rt_sigframe_retcode)) ||
	    __copy_siginfo_to_user32(user_ptr<compat_siginfo_t>(head.pinfo), &ksig->info, false) ||
	    ia32_setup_sigcontext(user_member(frame, uc.uc_mcontext), fp, regs, (u32)set->sig[0]) ||
	    copy_to_user(user_member(frame, uc.uc_sigmask), mask, sizeof(mask)))
		return -EFAULT;

	regs->ax = (u32)sig;
	regs->dx = head.pinfo;
	regs->cx = head.puc;
	ia32_enter_handler(ksig, regs, frame_addr);
	return 0;
}

/* --- sigreturn ------------------------------------------------------------------------------- */

static long do_sys32_sigreturn(struct pt_regs *regs)
{
	/* The handler's return took pretcode, the return code popped sig. */
	unsigned long frame_addr = (u32)regs->sp - 8;
	user_ptr<const struct sigframe_ia32> frame(frame_addr);
	u32 oldmask, extramask;
	sigset_t set;

	if (!frame_below_limit(frame_addr, sizeof(struct sigframe_ia32)) ||
	    copy_from_user(&oldmask, user_member(frame, sc.oldmask), sizeof(oldmask)) ||
	    copy_from_user(&extramask, user_member(frame, extramask), sizeof(extramask)))
		goto badframe;

	set.sig[0] = oldmask | ((u64)extramask << 32);
	set_current_blocked(&set);
	if (ia32_restore_sigcontext(regs, user_member(frame, sc)))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame_addr, "32bit sigreturn");
	return 0;
}

static long do_sys32_rt_sigreturn(struct pt_regs *regs)
{
	unsigned long frame_addr = (u32)regs->sp - 4;
	user_ptr<const struct rt_sigframe_ia32> frame(frame_addr);
	u32 mask[2];
	sigset_t set;

	if (!frame_below_limit(frame_addr, sizeof(struct rt_sigframe_ia32)) ||
	    copy_from_user(mask, user_member(frame, uc.uc_sigmask), sizeof(mask)))
		goto badframe;

	set.sig[0] = mask[0] | ((u64)mask[1] << 32);
	set_current_blocked(&set);
	if (ia32_restore_sigcontext(regs, user_member(frame, uc.uc_mcontext)))
		goto badframe;
	if (compat_restore_altstack(
		    user_ptr<const compat_stack_t>(frame_addr + offsetof(struct rt_sigframe_ia32, uc.uc_stack))))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame_addr, "32bit rt sigreturn");
	return 0;
}

/* The calls rewrite the saved registers they were entered with. */
TIME_SYSCALL(sys32_sigreturn, do_sys32_sigreturn(const_cast<struct pt_regs *>(regs)))
TIME_SYSCALL(sys32_rt_sigreturn, do_sys32_rt_sigreturn(const_cast<struct pt_regs *>(regs)))
