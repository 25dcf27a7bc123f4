/*
 * Stand-ins for what the boot memory allocator reads from subsystems not yet in the tree; the
 * owners' definitions replace them at link time.
 */
#include <quarn/compiler.h>

/* Memory hot-plug's "movable_node" switch: off until hot-plug exists. */
__weak bool movable_node_enabled = false;
