/*
 * The per-CPU preemption counter's storage, and an out-of-line reader for code that declares
 * preempt_count() itself instead of including the preemption header (which reads it inline).
 */
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/percpu.h>

/* Bit 31 set: no reschedule pending; everything else 0: task context, nothing disabled. */
DEFINE_PER_CPU(int, __preempt_count) = (int)0x80000000;

int preempt_count(void)
{
	int v;
	__asm__ __volatile__("movl %%gs:%1, %0" : "=r"(v) : "m"(__preempt_count));
	return v & 0x7fffffff;
}
