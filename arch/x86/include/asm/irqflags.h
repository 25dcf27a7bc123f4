/* Interrupt-flag helpers; the paravirt layer may route these later. */
#pragma once
#include <asm/processor.h>

static __always_inline unsigned long arch_local_save_flags(void) { return native_save_fl(); }
static __always_inline void arch_local_irq_disable(void) { native_irq_disable(); }
static __always_inline void arch_local_irq_enable(void) { native_irq_enable(); }
static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long f = arch_local_save_flags();
	arch_local_irq_disable();
	return f;
}
static __always_inline void arch_local_irq_restore(unsigned long f) { native_restore_fl(f); }
static __always_inline bool arch_irqs_disabled_flags(unsigned long f) { return !(f & X86_EFLAGS_IF); }
static __always_inline bool arch_irqs_disabled(void) { return arch_irqs_disabled_flags(arch_local_save_flags()); }

#define local_irq_disable()        arch_local_irq_disable()
#define local_irq_enable()         arch_local_irq_enable()
#define local_irq_save(flags)      do { (flags) = arch_local_irq_save(); } while (0)
#define local_irq_restore(flags)   arch_local_irq_restore(flags)
#define local_save_flags(flags)    do { (flags) = arch_local_save_flags(); } while (0)
#define irqs_disabled()            arch_irqs_disabled()
#define irqs_disabled_flags(flags) arch_irqs_disabled_flags(flags)
