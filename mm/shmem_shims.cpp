/*
 * Stand-ins for services shmem calls whose owners have not landed yet; every definition is weak
 * and is replaced at link time by the owner's.
 */
#include <quarn/kernel.h>
#include <quarn/mm.h>
#include <quarn/page-flags.h>
#include <quarn/swap.h>
#include <quarn/pagevec.h>
#include <quarn/shmem_fs.h>

