# x86 interrupt controllers: the vector matrix, local APIC, I/O APIC, 8259 and firmware tables.
# The timer check counts ticks against a bounded number of TSC cycles. Without instruction
# counting the emulated tick and the TSC follow the host's clock, so on a loaded host fewer ticks
# reach a descheduled virtual CPU within the wait and a later route is taken: only boots under
# -icount (time follows executed instructions) may depend on the route chosen.
set(APIC_TIMER_ICOUNT --qemu-arg=-icount --qemu-arg=shift=4,align=off,sleep=off)

quarn_ktest(irq_matrix SUITES irq_matrix)
# The suite checks that the timer took the direct route.
quarn_ktest(apic SUITES apic ARGS ${APIC_TIMER_ICOUNT})
# The same checks on the MP-table path (no ACPI).
quarn_ktest(apic_mptable SUITES apic ARGS --qemu-arg=-machine --qemu-arg=pc,acpi=off ${APIC_TIMER_ICOUNT})

# Boots through ACPI's MADT on QEMU's pc machine: one I/O APIC, IRQ0 on pin 2, for both CPU
# models and CPU counts.
foreach(cpu max qemu64)
  foreach(smp 1 4)
    quarn_boot_test(apic_madt_${cpu}_smp${smp}
      APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
      TIMEOUT 30
      ARGS --qemu-arg=-cpu --qemu-arg=${cpu} --smp ${smp}
           --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
           --expect "ACPI: PM-Timer IO Port: 0x608"
           --expect "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"
           --expect "Using ACPI (MADT) for SMP configuration information"
           --expect "APIC: Switch to symmetric I/O mode setup"
           --expect "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"
           --reject "Invalid BIOS MADT")
  endforeach()
endforeach()

# The timer is proven through the I/O APIC on the first attempt, and a TSC-less CPU waits with
# the delay loop instead; one CPU, under instruction counting.
foreach(cpu max qemu64,-tsc)
  string(REPLACE "," "_" cpu_name ${cpu})
  quarn_boot_test(apic_timer_direct_${cpu_name}
    APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
    TIMEOUT 60
    ARGS --qemu-arg=-cpu --qemu-arg=${cpu} ${APIC_TIMER_ICOUNT}
         --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
         --expect "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"
         --reject "MP-BIOS bug"
         --reject "trying to set up timer")
endforeach()

# "nolapic": the local APIC is left alone and the 8259A keeps the interrupts.
quarn_boot_test(apic_nolapic
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 nolapic"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "APIC disabled via kernel command line"
       --expect "APIC: Keep in PIC mode(8259)"
       --reject "..TIMER:"
       --reject "APIC: Switch to")

# No ACPI tables: the MP table describes the processors, the I/O APIC and the routing.
quarn_boot_test(apic_mptable
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --qemu-arg=-machine --qemu-arg=pc,acpi=off --smp 2
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Intel MultiProcessor Specification v1.4"
       --expect "MPTABLE: APIC at: 0xFEE00000"
       --expect "Processor #0 (Bootup-CPU)"
       --expect "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"
       --expect "APIC: Switch to symmetric I/O mode setup"
       --expect "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1"
       --reject "BIOS bug, MP table errors")

# Boots with a second MADT of ours (tools/mkmadt.py, written at test time) selected by
# "acpi_apic_instance=2": apic_madt_boot(NAME MKMADT_ARGS ... ARGS driver-args...).
function(apic_madt_boot name)
  cmake_parse_arguments(T "" "" "MKMADT_ARGS;ARGS" ${ARGN})
  set(table ${CMAKE_BINARY_DIR}/test-data/${name}.bin)
  add_test(NAME boot.${name}
    COMMAND sh -c "mkdir -p ${CMAKE_BINARY_DIR}/test-data && ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/mkmadt.py ${T_MKMADT_ARGS} ${table} && exec \"$0\" \"$@\""
      ${Python3_EXECUTABLE} ${QUARN_TEST_DRIVER} --image $<TARGET_FILE:vmquarn>
      --append "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 acpi_apic_instance=2"
      --timeout 30 --log ${QUARN_TEST_LOGS}/boot.${name}.log
      --qemu-arg=-acpitable --qemu-arg=file=${table}
      --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" ${T_ARGS})
  set_tests_properties(boot.${name} PROPERTIES TIMEOUT 300 LABELS boot)
endfunction()

# The last entry has length 0: the walk stops on it, ACPI is switched off and the boot goes
# on from the MP table.
apic_madt_boot(apic_madt_zero_length MKMADT_ARGS --zero-length
  ARGS --expect "ACPI: [APIC:0x05] Invalid zero length"
       --expect "ACPI: Invalid BIOS MADT, disabling ACPI"
       --expect "Intel MultiProcessor Specification v1.4"
       --expect "IOAPIC[0]: apic_id 0, version 32, address 0xfec00000, GSI 0-23"
       --expect "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1")

# No interrupt source override: the table puts IRQ 0 on pin 0, where QEMU's PIT is not wired.
# The direct route and the 8259A route fail, the virtual-wire route through LINT0 works.
apic_madt_boot(apic_timer_virtual_wire
  ARGS ${APIC_TIMER_ICOUNT}
       --expect "..TIMER: vector=0x30 apic1=0 pin1=0 apic2=-1 pin2=-1"
       --expect "..MP-BIOS bug: 8254 timer not connected to IO-APIC"
       --expect "...trying to set up timer (IRQ0) through the 8259A ..."
       --expect "..... (found apic 0 pin 0) ..."
       --expect "....... failed."
       --expect "...trying to set up timer as Virtual Wire IRQ..."
       --expect "..... works."
       --reject "trying to set up timer as ExtINT IRQ")

# "noapic": the MADT's I/O APIC stage is skipped, the local APIC passes the 8259A's ExtINT on.
quarn_boot_test(apic_noapic
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 noapic"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "ACPI: Skipping IOAPIC probe due to 'noapic' option."
       --expect "Using ACPI for processor (LAPIC) configuration information"
       --expect "APIC: Switch to symmetric I/O mode setup"
       --reject "..TIMER:"
       --reject "ENABLING IO-APIC IRQs")

# "apic=debug" dumps the 8259A, this CPU's local APIC and the I/O APIC at the end of boot.
quarn_boot_test(apic_debug_dump
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 apic=debug loglevel=8"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "init IO_APIC IRQs"
       --expect "printing PIC contents"
       --expect "printing local APIC contents on CPU#0/0:"
       --expect "... APIC SPIV: 000001ff"
       --expect "testing the IO APIC......................."
       --expect ".................................... done.")

# "disable_cpu_apicid=" refuses the named processor before any CPU-count check; naming the
# boot CPU's own id disables nothing.
quarn_boot_test(apic_disable_cpu_apicid
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 disable_cpu_apicid=1"
  TIMEOUT 30
  ARGS --smp 2
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "APIC: Disabling requested cpu. Processor 1/0x1 ignored."
       --expect "APIC: Switch to symmetric I/O mode setup")
quarn_boot_test(apic_disable_boot_cpu_apicid
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 disable_cpu_apicid=0"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --reject "APIC: Disabling requested cpu"
       --expect "APIC: Switch to symmetric I/O mode setup"
       --expect "..TIMER: vector=0x30 apic1=0 pin1=2 apic2=-1 pin2=-1")
