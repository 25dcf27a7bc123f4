/*
 * Stand-ins for what the boot memory allocator reads from subsystems that are not built; the
 * owners' definitions replace them at link time.
 */
#include <quarn/compiler.h>

