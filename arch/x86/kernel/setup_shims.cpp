/*
 * Stand-ins for what setup_arch needs from subsystems that are not written yet. Each is weak:
 * the owner's definition replaces it at link time.
 */
#include <quarn/kernel.h>

/* Root mounting: the root device and its mount flags (read-only and silent by default). */
__weak u32 ROOT_DEV;
__weak int root_mountflags = 0x8001;
