/* The per-CPU preemption counter's storage (read and changed inline, <asm/preempt.h>). */
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/percpu.h>

/* Bit 31 set: no reschedule pending; everything else 0: task context, nothing disabled. */
DEFINE_PER_CPU(int, __preempt_count) = (int)0x80000000;
