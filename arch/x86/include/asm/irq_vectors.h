/*
 * The vector layout: exceptions 0x00-0x1f, device vectors 0x20-0xeb, system vectors
 * 0xec-0xff. Usable from assembly (the entry stubs are generated from these bounds).
 */
#pragma once

#define NMI_VECTOR                     0x02
#define IA32_SYSCALL_VECTOR            0x80

#define FIRST_EXTERNAL_VECTOR          0x20
#define IRQ_MOVE_CLEANUP_VECTOR        FIRST_EXTERNAL_VECTOR
#define ISA_IRQ_VECTOR(irq)            (((FIRST_EXTERNAL_VECTOR + 16) & ~15) + (irq))

#define LOCAL_TIMER_VECTOR             0xec
#define FIRST_SYSTEM_VECTOR            LOCAL_TIMER_VECTOR
#define HYPERV_STIMER0_VECTOR          0xed
#define HYPERV_REENLIGHTENMENT_VECTOR  0xee
#define MANAGED_IRQ_SHUTDOWN_VECTOR    0xef
#define POSTED_INTR_NESTED_VECTOR      0xf0
#define POSTED_INTR_WAKEUP_VECTOR      0xf1
#define POSTED_INTR_VECTOR             0xf2
#define HYPERVISOR_CALLBACK_VECTOR     0xf3
#define DEFERRED_ERROR_VECTOR          0xf4
#define UV_BAU_MESSAGE                 0xf5
#define IRQ_WORK_VECTOR                0xf6
#define X86_PLATFORM_IPI_VECTOR        0xf7
#define REBOOT_VECTOR                  0xf8
#define THRESHOLD_APIC_VECTOR          0xf9
#define THERMAL_APIC_VECTOR            0xfa
#define CALL_FUNCTION_SINGLE_VECTOR    0xfb
#define CALL_FUNCTION_VECTOR           0xfc
#define RESCHEDULE_VECTOR              0xfd
#define ERROR_APIC_VECTOR              0xfe
#define SPURIOUS_APIC_VECTOR           0xff

#define NR_VECTORS                     256
#define NR_EXTERNAL_VECTORS            (FIRST_SYSTEM_VECTOR - FIRST_EXTERNAL_VECTOR)
#define NR_SYSTEM_VECTORS              (NR_VECTORS - FIRST_SYSTEM_VECTOR)
