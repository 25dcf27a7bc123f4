/*
 * Stand-ins for what fork and exit need from the memory and file-system code before those
 * land: each is weak and its owner's definition replaces it. Until then every task shares the
 * boot task's file-system context and descriptor table, and kernel threads have no address
 * space to copy.
 */
#include <quarn/kernel.h>
#include <quarn/compiler.h>
#include <quarn/errno.h>
#include <quarn/err.h>
#include <quarn/slab.h>
#include <quarn/string.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/file.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/fs_struct.h>
#include <quarn/resource.h>

/* Memory: kernel threads have no address space, so nothing reaches these yet. */

