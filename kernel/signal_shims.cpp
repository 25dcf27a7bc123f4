/*
 * Stand-ins for what the signal code needs from the process code (thread groups, process
 * groups and sessions, group exit, waiting parents, the kill capability) and from core dumps.
 * Each is weak: the owner's definition replaces it. Until then every process is its own
 * process group in one session.
 */
#include <quarn/kernel.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/pid.h>

__weak bool capable_kill(struct task_struct *t) { return true; }
__weak void do_coredump(const struct kernel_siginfo *siginfo) {}
