/* The 32-bit signal frames: written by signal delivery for handlers installed by 32-bit calls. */
#pragma once
#include <quarn/signal.h>

struct ksignal;
struct pt_regs;

/* The plain frame (no SA_SIGINFO) and the rt frame: 0, or -EFAULT when it cannot be written. */
int ia32_setup_frame(int sig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
int ia32_setup_rt_frame(int sig, struct ksignal *ksig, sigset_t *set, struct pt_regs *regs);
