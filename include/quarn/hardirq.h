/* Hard-interrupt and NMI entry/exit bookkeeping on the preemption counter. */
#pragma once
#include <quarn/types.h>
#include <quarn/preempt.h>
#include <asm/hardirq.h>

/*
 * Around every hard-interrupt handler: account the nesting level, let RCU and the tick know,
 * and on leaving the outermost level run pending soft interrupts.
 */
void irq_enter(void);
void irq_exit(void);

/* Only the nesting count, for paths that do their own RCU and tick bookkeeping. */
#define __irq_enter() preempt_count_add(HARDIRQ_OFFSET)
#define __irq_exit() preempt_count_sub(HARDIRQ_OFFSET)

/* NMI entry and exit: NMI bit plus one hard-interrupt level; NMIs never nest. */
void nmi_enter(void);
void nmi_exit(void);

