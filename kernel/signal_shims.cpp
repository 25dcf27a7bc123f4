/*
 * Stand-ins for what the signal code needs from the program-execution code (core dumps) and
 * the descriptor table (pidfd_send_signal's file). Weak: the owner's definition replaces each.
 * Until then a fatal core-dump signal writes nothing and no descriptor names a pidfd.
 */
#include <quarn/kernel.h>
#include <quarn/sched/signal.h>
#include <quarn/file.h>

__weak void do_coredump(const struct kernel_siginfo *siginfo) {}
__weak unsigned long __fdget(unsigned int fd) { return 0; }
