/*
 * Stand-ins for what the address-space code calls in areas not built yet: resource limits
 * (processes) and the mapping hooks of the security layer. Each is weak; the owner's
 * definition replaces it at link time.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/capability.h>
#include <quarn/pending_vm.h>
#include <quarn/fs.h>
#include <quarn/pagemap.h>
#include <asm/processor.h>

/* No limits are kept yet: every resource is unlimited. */


/* --- file-system core (VFS) ---------------------------------------------------------------- */

