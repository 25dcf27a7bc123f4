/*
 * Signal frames of x32 programs: 64-bit registers and FPU state, with the 32-bit
 * ucontext head (flags, link and alternate stack in 4-byte slots) and the compat siginfo in
 * its x32 form (64-bit child times). Handlers installed by an x32 rt_sigaction carry
 * SA_X32_ABI and get this frame; the x32 rt_sigreturn undoes it.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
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
#include <asm/cpufeature.h>
#include <asm/sigframe.h>

int x32_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs)
{
	unsigned long fp = 0;
	unsigned long frame_addr = get_sigframe(ksig, regs, sizeof(struct rt_sigframe_x32), &fp);
	user_ptr<struct rt_sigframe_x32> uframe(frame_addr);
	struct {
		u64 pretcode;
		u32 uc_flags;
		u32 uc_link;
	} __attribute__((packed)) head;
	u32 uc_flags;

	if (frame_addr == (unsigned long)-1L || !access_ok(uframe, sizeof(struct rt_sigframe_x32)))
		return -EFAULT;
	/* Like 64-bit handlers, x32 handlers return through the restorer they supply. */
	if (!(ksig->ka.sa.sa_flags & SA_RESTORER))
		return -EFAULT;

	if (ksig->ka.sa.sa_flags & SA_SIGINFO) {
		if (__copy_siginfo_to_user32(user_member(uframe, info), &ksig->info, true))
			return -EFAULT;
	}

	uc_flags = UC_SIGCONTEXT_SS;
	if (boot_cpu_has(X86_FEATURE_XSAVE))
		uc_flags |= UC_FP_XSTATE;
	if (regs->cs == __USER_CS)
		uc_flags |= UC_STRICT_RESTORE_SS;

	head.pretcode = ksig->ka.sa.sa_restorer;
	head.uc_flags = uc_flags;
	head.uc_link = 0;
	u32 pad0 = 0;
	if (copy_to_user(uframe, &head, sizeof(head)) ||
	    copy_to_user(user_member(uframe, uc.uc__pad0), &pad0, sizeof(pad0)) ||
	    copy_to_user(user_member(uframe, uc.uc_sigmask), set, sizeof(*set)))
		return -EFAULT;
	if (__compat_save_altstack(user_member(uframe, uc.uc_stack), regs->sp))
		return -EFAULT;
	if (setup_sigcontext(user_member(uframe, uc.uc_mcontext), fp, regs, set->sig[0]))
		return -EFAULT;

	/* The handler's registers: signal, siginfo, ucontext; ax is left as it was. */
	regs->sp = frame_addr;
	regs->ip = ksig->ka.sa.sa_handler;
	regs->di = (unsigned long)ksig->sig;
	regs->si = frame_addr + offsetof(struct rt_sigframe_x32, info);
	regs->dx = frame_addr + offsetof(struct rt_sigframe_x32, uc);
	loadsegment_safe("ds", __USER_DS);
	loadsegment_safe("es", __USER_DS);
	regs->cs = __USER_CS;
	regs->ss = __USER_DS;
	return 0;
}

long do_x32_rt_sigreturn(struct pt_regs *regs)
{
	/* The handler's return consumed the 8-byte pretcode. */
	unsigned long frame_addr = regs->sp - 8;
	user_ptr<const struct rt_sigframe_x32> frame(frame_addr);
	u32 uc_flags;
	sigset_t set;

	if (!access_ok(frame, sizeof(struct rt_sigframe_x32)))
		goto badframe;
	if (copy_from_user(&set, user_member(frame, uc.uc_sigmask), sizeof(set)) ||
	    copy_from_user(&uc_flags, user_member(frame, uc.uc_flags), sizeof(uc_flags)))
		goto badframe;

	set_current_blocked(&set);
	if (restore_sigcontext(regs, user_member(frame, uc.uc_mcontext), uc_flags))
		goto badframe;
	if (compat_restore_altstack(user_member(frame, uc.uc_stack)))
		goto badframe;
	return (long)regs->ax;

badframe:
	signal_fault(regs, frame_addr, "x32 rt_sigreturn");
	return 0;
}

/* The call rewrites the saved registers it was entered with. */
TIME_SYSCALL(sys32_x32_rt_sigreturn, do_x32_rt_sigreturn(const_cast<struct pt_regs *>(regs)))
