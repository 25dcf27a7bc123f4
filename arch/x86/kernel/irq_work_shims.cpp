/* Placeholders for the APIC driver record the irq-work self-interrupt uses (weak: the APIC code wins). */
#include <quarn/kernel.h>
#include <asm/apic.h>

/* No driver yet: no self-interrupt, and the tick runs the interrupt work. */
__weak struct apic *apic;
__weak struct apic apic_noop;
