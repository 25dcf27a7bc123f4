/*
 * Preemption and interrupt-context accounting. The kernel never preempts a task involuntarily,
 * so the counter only records where the CPU is: explicit preempt_disable sections (bits 0-7),
 * soft-interrupt serving and bottom-half-disabled sections (bits 8-15: 0x100 serving, 0x200 per
 * local_bh_disable), hard-interrupt nesting (bits 16-19) and NMI (bit 20). preempt_enable never
 * schedules; schedule() and cond_resched() are the only places a task gives up the CPU.
 */
#pragma once
#include <quarn/types.h>
#include <quarn/compiler.h>
#include <asm/preempt.h>
#include <asm/irqflags.h>

/* Field widths and positions. The literal values are part of the ABI of other subsystems. */
#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 4
#define NMI_BITS 1

#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT 8
#define HARDIRQ_SHIFT 16
#define NMI_SHIFT 20

#define PREEMPT_MASK 0x000000ff
#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x100000

#define PREEMPT_OFFSET 0x1
#define SOFTIRQ_OFFSET 0x100
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000

/* Each local_bh_disable adds this, so bit 8 alone tells serving from merely disabled. */
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)
#define SOFTIRQ_LOCK_OFFSET (SOFTIRQ_DISABLE_OFFSET + PREEMPT_OFFSET)
#define PREEMPT_DISABLE_OFFSET PREEMPT_OFFSET

static_assert(PREEMPT_MASK == ((1 << PREEMPT_BITS) - 1) << PREEMPT_SHIFT);
static_assert(SOFTIRQ_MASK == ((1 << SOFTIRQ_BITS) - 1) << SOFTIRQ_SHIFT);
static_assert(HARDIRQ_MASK == ((1 << HARDIRQ_BITS) - 1) << HARDIRQ_SHIFT);
static_assert(NMI_MASK == ((1 << NMI_BITS) - 1) << NMI_SHIFT);

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

/* Interrupt context of any kind: hard or soft interrupt, NMI, or bottom halves disabled. */
#define in_interrupt() (irq_count() != 0)
#define in_irq() (hardirq_count() != 0)
#define in_hardirq() in_irq()
/* In a soft interrupt or with bottom halves disabled. */
#define in_softirq() (softirq_count() != 0)
/* Actually running a soft-interrupt handler. */
#define in_serving_softirq() ((softirq_count() & SOFTIRQ_OFFSET) != 0)
#define in_nmi() ((preempt_count() & NMI_MASK) != 0)
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))
/* Sleeping is not allowed: anything at all is counted. */
#define in_atomic() (preempt_count() != 0)
#define in_atomic_preempt_off() (preempt_count() != PREEMPT_DISABLE_OFFSET)
#define preemptible() (preempt_count() == 0 && !irqs_disabled())

static __always_inline void preempt_count_add(int val) { __preempt_count_add(val); }
static __always_inline void preempt_count_sub(int val) { __preempt_count_sub(val); }
#define preempt_count_inc() preempt_count_add(1)
#define preempt_count_dec() preempt_count_sub(1)

/* Counted disable; enabling never schedules (there is no involuntary kernel preemption). */
#define preempt_disable()                                                                          \
	do {                                                                                       \
		preempt_count_inc();                                                               \
		barrier();                                                                         \
	} while (0)
#define preempt_enable_no_resched()                                                                \
	do {                                                                                       \
		barrier();                                                                         \
		preempt_count_dec();                                                               \
	} while (0)
#define sched_preempt_enable_no_resched() preempt_enable_no_resched()
#define preempt_enable() preempt_enable_no_resched()
#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_notrace() preempt_enable_no_resched()
#define preempt_enable_no_resched_notrace() preempt_enable_no_resched()
#define preempt_check_resched() do { } while (0)

/* The current CPU, held while preemption is disabled. */
#define get_cpu()                                                                                  \
	({                                                                                         \
		preempt_disable();                                                                 \
		smp_processor_id();                                                                \
	})
#define put_cpu() preempt_enable()
