/* Interrupt-remapping hooks used by the APIC and I/O APIC set-up; no remapping unit is driven yet. */
#pragma once
#include <quarn/types.h>

#define IRQ_REMAP_XAPIC_MODE  0
#define IRQ_REMAP_X2APIC_MODE 1

/* 0 when a remapping unit can be used; every failure is negative. */
int irq_remapping_prepare(void);
int irq_remapping_enable(void);
void irq_remapping_disable(void);
int irq_remapping_reenable(int mode);
int irq_remap_enable_fault_handling(void);
/* True while remapping is on. */
bool irq_remapping_enabled(void);
void panic_if_irq_remap(const char *msg);
