/* espfix stacks: per-CPU stacks through which IRET returns to 16-bit user stack segments. */
#pragma once
#include <quarn/types.h>
#include <quarn/percpu.h>

DECLARE_PER_CPU(unsigned long, espfix_stack);
DECLARE_PER_CPU(unsigned long, espfix_waddr);

void init_espfix_bsp(void);
/* Sets up @cpu's stack before it first runs user code; 0, or -ENOMEM (the CPU must not run it). */
int init_espfix_ap(int cpu);
/* The espfix address of @cpu's stack slot with bits 16-31 clear. */
unsigned long espfix_base_addr(unsigned int cpu);
bool is_espfix_address(unsigned long sp);
