/*
 * Stand-ins for what the POSIX timers need from the security code and the descriptor table,
 * which are not there yet. Each is weak: the owner's definition replaces it.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>
#include <quarn/slab.h>
#include <quarn/sched.h>
#include <quarn/hrtimer.h>
#include <quarn/posix-timers.h>

/* No descriptor table yet: no descriptor names a clock device. */
#include <quarn/posix-clock.h>
__weak struct posix_clock_file *posix_clock_fget(int fd) { return nullptr; }
__weak void posix_clock_fput(struct posix_clock_file *fp) {}
