/*
 * Weak stand-ins for what CPU bring-up and tear-down call in subsystems that are not here yet.
 * Each owner's strong definition replaces its stand-in at link time.
 */
#include <quarn/kernel.h>
#include <quarn/errno.h>

/* No CPU-idle driver: its dead state is never available. */
__weak int cpuidle_play_dead(void) { return -ENODEV; }
