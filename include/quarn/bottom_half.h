/* Bottom-half (soft-interrupt) disabling for sections that share data with soft interrupts. */
#pragma once
#include <quarn/types.h>
#include <quarn/preempt.h>

/* Nestable: each call adds SOFTIRQ_DISABLE_OFFSET to the preemption counter. */
void local_bh_disable(void);
/* Leaves the section and runs soft interrupts raised meanwhile (unless still in interrupt). */
void local_bh_enable(void);
void local_bh_enable_ip(unsigned long ip);
void __local_bh_disable_ip(unsigned long ip, unsigned int cnt);
void __local_bh_enable_ip(unsigned long ip, unsigned int cnt);
/* Leaves the section without running pending work. */
void _local_bh_enable(void);
