/* The per-CPU preemption counter's storage; its layout and readers are in <quarn/preempt.h>. */
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/percpu.h>
#include <asm/preempt.h>

/* No reschedule pending; everything else 0: task context, nothing disabled. */
DEFINE_PER_CPU(int, __preempt_count) = (int)PREEMPT_ENABLED;
