/* Stand-ins for services io_uring uses whose owners have not published them yet. */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/pending_vm.h>

