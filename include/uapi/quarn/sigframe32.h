/*
 * The 32-bit (ia32) signal frames as a 32-bit handler finds them on its stack, in fixed-width
 * types so that 64-bit and 32-bit programs (and the kernel) read the same layout.
 */
#pragma once
#include <stdint.h>

/* The 32-bit register context: 88 bytes, 4-byte slots; selectors in the low half of theirs. */
struct sigcontext_32 {
	uint32_t gs, fs, es, ds;
	uint32_t di, si, bp, sp, bx, dx, cx, ax;
	uint32_t trapno, err, ip, cs, flags, sp_at_signal, ss;
	uint32_t fpstate; /* address of the FPU area */
	uint32_t oldmask, cr2;
};
static_assert(sizeof(struct sigcontext_32) == 88, "sigcontext_32 layout");

struct compat_stack_32 {
	uint32_t ss_sp;
	int32_t ss_flags;
	uint32_t ss_size;
};

struct ucontext_ia32 {
	uint32_t uc_flags;
	uint32_t uc_link;
	struct compat_stack_32 uc_stack;
	struct sigcontext_32 uc_mcontext;
	uint32_t uc_sigmask[2];
};
static_assert(sizeof(struct ucontext_ia32) == 116, "ucontext_ia32 layout");

/* The plain frame (sigaction without SA_SIGINFO): 736 bytes. */
struct sigframe_ia32 {
	uint32_t pretcode;
	int32_t sig;
	struct sigcontext_32 sc;
	uint8_t fpstate_unused[624];
	uint32_t extramask;
	uint8_t retcode[8];
	uint32_t tail_pad; /* the frame keeps 8-byte size alignment */
};
static_assert(sizeof(struct sigframe_ia32) == 736, "sigframe_ia32 layout");

/* The rt frame (SA_SIGINFO): 268 bytes; info is the 128-byte 32-bit siginfo. */
struct rt_sigframe_ia32 {
	uint32_t pretcode;
	int32_t sig;
	uint32_t pinfo;
	uint32_t puc;
	uint8_t info[128];
	struct ucontext_ia32 uc;
	uint8_t retcode[8];
};
static_assert(sizeof(struct rt_sigframe_ia32) == 268, "rt_sigframe_ia32 layout");
static_assert(__builtin_offsetof(struct rt_sigframe_ia32, uc) == 144 &&
	      __builtin_offsetof(struct rt_sigframe_ia32, uc.uc_mcontext) == 164 &&
	      __builtin_offsetof(struct rt_sigframe_ia32, uc.uc_sigmask) == 252 &&
	      __builtin_offsetof(struct rt_sigframe_ia32, retcode) == 260, "rt_sigframe_ia32 offsets");
static_assert(__builtin_offsetof(struct sigframe_ia32, extramask) == 720, "sigframe_ia32 offsets");

/* The 32-bit call numbers the return codes load. */
#define IA32_NR_SIGRETURN	119
#define IA32_NR_RT_SIGRETURN	173
