# Traps, the IDT, per-CPU descriptor tables, NMI chains and system-call dispatch.
quarn_ktest(traps SUITES traps,idt,syscall_dispatch)

# An oops without a fix-up in process 1: the report, then the panic (no task can end yet).
quarn_boot_test(traps_oops
  IMAGE vmquarn-test
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0 traps_test_oops"
  TIMEOUT 60
  ARGS --expect-panic "Attempted to kill"
       --expect-report "general protection fault" "general protection fault: 0000"
       --expect-re "general protection fault: 0000 .#1. SMP NOPTI"
       --expect "RIP: 0010:"
       --expect "RAX: "
       --expect "CR2: "
       --expect "Call Trace:"
       --expect "end trace "
       --expect "Kernel panic - not syncing: Attempted to kill")

# A fault that cannot be delivered on a broken stack: the double fault runs on its own stack.
quarn_boot_test(traps_double_fault
  IMAGE vmquarn-test
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0 traps_test_double_fault"
  TIMEOUT 60
  ARGS --expect-panic "Machine halted."
       --expect-report Oops "PANIC: double fault"
       --expect-report WARNING "has bad 'bp' value"
       --expect "PANIC: double fault, error_code: 0x0"
       --expect "RIP: 0010:"
       --expect "Kernel panic - not syncing: Machine halted.")
