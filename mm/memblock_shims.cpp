/*
 * Stand-ins for what the boot memory allocator reads from subsystems that are not built; the
 * owners' definitions replace them at link time.
 */
#include <quarn/compiler.h>

/* Memory hot-plug's "movable_node" switch: off, as there is no memory hot-plug. */
__weak bool movable_node_enabled = false;
