/*
 * The per-CPU preemption counter. Bits 0-30 hold the preemption-disable depth and the soft-,
 * hard- and NMI-interrupt nesting (layout in <quarn/preempt.h>); bit 31 holds the need-resched
 * flag inverted, so the whole word is 0 exactly when nothing disables preemption and a
 * reschedule is pending. Every update is one %gs-relative instruction, so an interrupt that
 * nests between a read and a write always finds (and leaves) a consistent value.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <quarn/percpu.h>

DECLARE_PER_CPU(int, __preempt_count);

#define PREEMPT_NEED_RESCHED 0x80000000
/* Nothing disables preemption and no reschedule is pending: the value at boot. */
#define PREEMPT_ENABLED (0 + PREEMPT_NEED_RESCHED)

/* The count without the need-resched bit. */
static __always_inline int preempt_count(void)
{
	int v;
	__asm__ __volatile__("movl %%gs:%1, %0" : "=r"(v) : "m"(__preempt_count));
	return v & ~PREEMPT_NEED_RESCHED;
}

/* The whole word, need-resched bit included. */
static __always_inline int __preempt_count_word(void)
{
	int v;
	__asm__ __volatile__("movl %%gs:%1, %0" : "=r"(v) : "m"(__preempt_count));
	return v;
}

/* Sets the count, keeping the need-resched bit as it is. */
static __always_inline void preempt_count_set(int pc)
{
	int old, v;
	do {
		old = __preempt_count_word();
		v = (old & PREEMPT_NEED_RESCHED) | (pc & ~PREEMPT_NEED_RESCHED);
		/* Only this CPU writes its counter; the loop covers a nested interrupt in between. */
	} while (!__sync_bool_compare_and_swap(this_cpu_ptr(&__preempt_count), old, v));
}

static __always_inline void __preempt_count_add(int val)
{
	__asm__ __volatile__("addl %1, %%gs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

static __always_inline void __preempt_count_sub(int val)
{
	__asm__ __volatile__("subl %1, %%gs:%0" : "+m"(__preempt_count) : "ri"(val) : "memory", "cc");
}

/* The flag is stored inverted: clearing bit 31 marks a pending reschedule. */
static __always_inline void set_preempt_need_resched(void)
{
	__asm__ __volatile__("andl %1, %%gs:%0" : "+m"(__preempt_count) : "i"(~PREEMPT_NEED_RESCHED) : "memory", "cc");
}

static __always_inline void clear_preempt_need_resched(void)
{
	__asm__ __volatile__("orl %1, %%gs:%0" : "+m"(__preempt_count) : "i"(PREEMPT_NEED_RESCHED) : "memory", "cc");
}

static __always_inline bool test_preempt_need_resched(void)
{
	return !(__preempt_count_word() & PREEMPT_NEED_RESCHED);
}

/* True when the whole word is 0: nothing disables preemption and a reschedule is pending. */
static __always_inline bool should_resched(int preempt_offset)
{
	return __preempt_count_word() == preempt_offset;
}
