/*
 * Stand-ins for the sysctl services reclaim registers its vm.* files with; the owner's
 * definitions replace them. Without them the files simply do not exist.
 */
#include <quarn/kernel.h>
#include <quarn/sysctl.h>

