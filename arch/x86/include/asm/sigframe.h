/*
 * The x86 signal frames on the user stack and the functions that write and read them.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/user_ptr.h>
#include <quarn/signal.h>

struct pt_regs;
struct ksignal;

/* The 64-bit frame: 440 bytes at the handler's stack pointer. */
struct rt_sigframe {
	unsigned long pretcode; /* the handler's return address: sa_restorer */
	struct ucontext uc;
	siginfo_t info; /* written only with SA_SIGINFO */
};
static_assert(sizeof(struct rt_sigframe) == 440, "rt_sigframe layout");
static_assert(__builtin_offsetof(struct rt_sigframe, uc.uc_mcontext) == 48 &&
	      __builtin_offsetof(struct rt_sigframe, uc.uc_sigmask) == 304 &&
	      __builtin_offsetof(struct rt_sigframe, info) == 312, "rt_sigframe offsets");

/* The x32 ucontext and frame: 424 bytes. */
struct ucontext_x32 {
	u32 uc_flags;
	u32 uc_link;
	compat_stack_t uc_stack;
	u32 uc__pad0;
	struct sigcontext uc_mcontext;
	sigset_t uc_sigmask;
} __attribute__((packed, aligned(4)));
struct rt_sigframe_x32 {
	u64 pretcode;
	struct ucontext_x32 uc;
	compat_siginfo_t info;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(struct rt_sigframe_x32) == 424, "rt_sigframe_x32 layout");
static_assert(__builtin_offsetof(struct rt_sigframe_x32, uc.uc_stack) == 16 &&
	      __builtin_offsetof(struct rt_sigframe_x32, uc.uc__pad0) == 28 &&
	      __builtin_offsetof(struct rt_sigframe_x32, uc.uc_mcontext) == 32 &&
	      __builtin_offsetof(struct rt_sigframe_x32, uc.uc_sigmask) == 288 &&
	      __builtin_offsetof(struct rt_sigframe_x32, info) == 296, "rt_sigframe_x32 offsets");


int setup_sigcontext(user_ptr<struct sigcontext> sc, unsigned long fpstate, struct pt_regs *regs,
		     unsigned long mask);
int restore_sigcontext(struct pt_regs *regs, user_ptr<const struct sigcontext> sc,
		       unsigned long uc_flags);
unsigned long get_sigframe(struct ksignal *ksig, struct pt_regs *regs, size_t frame_size,
			   unsigned long *fpstate);
int x64_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
/* The x32 frame of a handler installed with SA_X32_ABI: 0 or -EFAULT. */
int x32_setup_rt_frame(struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
/* The body of the x32 rt_sigreturn: the restored ax, or 0 after signal_fault. */
long do_x32_rt_sigreturn(struct pt_regs *regs);
/* Reports a frame that cannot be used and forces SIGSEGV. */
void signal_fault(struct pt_regs *regs, unsigned long frame, const char *where);
/* The body of the 64-bit rt_sigreturn: the restored ax, or 0 after signal_fault. */
long do_rt_sigreturn(struct pt_regs *regs);
/* Is `addr` canonical for a 48-bit user address space? */
static inline bool user_ip_canonical(unsigned long addr)
{
	return (long)(addr << 16) >> 16 == (long)addr;
}
