/*
 * Stand-ins for services exec uses whose owners have not landed: each is replaced at link time
 * by its owner's definition. Until then an exec fails cleanly (the first one, of process 1,
 * with -ENOENT as before exec existed).
 */
#include <quarn/kernel.h>
#include <quarn/err.h>
#include <quarn/bitops.h>
#include <quarn/sched.h>
#include <quarn/sched/task.h>
#include <quarn/sched/signal.h>
#include <quarn/sched/mm.h>
#include <quarn/mm.h>
#include <quarn/fs.h>
#include <quarn/fdtable.h>
#include <quarn/file.h>
#include <quarn/namei.h>
#include <quarn/pid.h>
#include <quarn/binfmts.h>
#include <asm/mmu_context.h>
#include <asm/tlb.h>

/* --- modules, performance events ---------------------------------------------------------- */

/* No module loader: a request can never be made. */
__weak int request_module(const char *fmt, ...) { return -ENOSYS; }
__weak void perf_event_comm(struct task_struct *tsk, bool exec) {}
__weak void perf_event_exec(void) {}
__weak void perf_event_exit_task(struct task_struct *child) {}

/* --- processes ---------------------------------------------------------------------------- */

__weak void mm_update_next_owner(struct mm_struct *mm) {}
/* --- signals ------------------------------------------------------------------------------ */


/* --- virtual memory ----------------------------------------------------------------------- */


/* --- file systems ------------------------------------------------------------------------- */

