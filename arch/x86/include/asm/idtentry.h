/*
 * The entry stubs of arch/x86/entry/entry_64.S as C sees them: addresses for the IDT and the
 * labels that fault handlers and stack walkers compare against. None is callable from C.
 */
#pragma once
#include <quarn/types.h>

extern "C" {
/* Exception stubs. */
void divide_error(void);
void debug(void);
void nmi(void);
void int3(void);
void overflow(void);
void bounds(void);
void invalid_op(void);
void device_not_available(void);
void double_fault(void);
void coprocessor_segment_overrun(void);
void invalid_TSS(void);
void segment_not_present(void);
void stack_segment(void);
void general_protection(void);
void page_fault(void);
void spurious_interrupt_bug(void);
void coprocessor_error(void);
void alignment_check(void);
void machine_check(void);
void simd_coprocessor_error(void);

/* System-call doors. */
void entry_SYSCALL_64(void);
void entry_SYSCALL_compat(void);
void entry_SYSENTER_compat(void);
void entry_INT80_compat(void);
extern const char __end_entry_SYSENTER_compat[];

/* System-vector stubs. */
void reschedule_interrupt(void);
void call_function_interrupt(void);
void call_function_single_interrupt(void);
void irq_move_cleanup_interrupt(void);
void reboot_interrupt(void);
void thermal_interrupt(void);
void threshold_interrupt(void);
void hv_stimer0_callback_vector(void);
void deferred_error_interrupt(void);
void apic_timer_interrupt(void);
void x86_platform_ipi(void);
void kvm_posted_intr_ipi(void);
void kvm_posted_intr_wakeup_ipi(void);
void kvm_posted_intr_nested_ipi(void);
void irq_work_interrupt(void);
void uv_bau_message_intr1(void);
void spurious_interrupt(void);
void error_interrupt(void);

/* Device-vector and spurious-vector stub arrays: 8 bytes per vector. */
extern const char irq_entries_start[];
extern const char spurious_entries_start[];

/* Labels for fault classification and stack walking. */
extern const char native_irq_return_iret[];
extern const char __entry_text_start[], __entry_text_end[];
extern const char __irqentry_text_start[], __irqentry_text_end[];

[[noreturn]] void rewind_stack_do_exit(int signr);
void native_load_gs_index(unsigned int selector);
void do_softirq_own_stack(void);
}

#define IRQ_ENTRY_STUB_SIZE 8
