# Clock sources, clock-event devices and the x86 clock hardware.
quarn_ktest(clock SUITES clocksource_core,clockevents_core,clockdev_hw)
quarn_ktest(clock_nohpet SUITES clockdev_hw APPEND "nohpet")

set(CLOCK_BOOT_APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200")

# quarn_clock_boot(NAME APPEND extra ARGS driver-args...): a boot of the plain image whose TSC
# calibration must also match the host's TSC rate within 1 %.
function(quarn_clock_boot name)
  cmake_parse_arguments(T "" "APPEND" "ARGS" ${ARGN})
  add_test(NAME boot.${name}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/clock_tsc_check.py ${QUARN_TEST_DRIVER} --
      --image $<TARGET_FILE:vmquarn> --append "${CLOCK_BOOT_APPEND} ${T_APPEND}" --timeout 90
      --log ${QUARN_TEST_LOGS}/boot.${name}.log --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
      --reject "skew is too large" ${T_ARGS})
  set_tests_properties(boot.${name} PROPERTIES TIMEOUT 900 LABELS boot)
endfunction()

# Default machine: HPET at 100 MHz, the TSC calibrated against it (or the PIT).
quarn_clock_boot(clock_tsc_hpet
  ARGS --expect "clocksource: hpet: mask: 0xffffffff max_cycles: 0xffffffff, max_idle_ns: 19112604467 ns"
       --expect-re "clocksource: Switched to clocksource (tsc-early|tsc|hpet)")

# No HPET: the PM timer is the reference and a clock source.
quarn_clock_boot(clock_tsc_pmtimer
  ARGS --qemu-arg=-machine --qemu-arg=pc,hpet=off
       --expect "clocksource: acpi_pm: mask: 0xffffff max_cycles: 0xffffff, max_idle_ns: 2085701024 ns"
       --expect-re "tsc: (using PMTIMER reference calibration|PIT calibration matches PMTIMER|Fast TSC calibration using PIT)"
       --reject "clocksource: hpet:")

quarn_clock_boot(clock_nohpet APPEND "nohpet"
  ARGS --reject "clocksource: hpet:" --expect "clocksource: acpi_pm:")

# "notsc": the TSC is never a clock source; the HPET is chosen.
quarn_boot_test(clock_notsc APPEND "${CLOCK_BOOT_APPEND} notsc"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --reject "skew is too large"
       --expect "tsc: Marking TSC unstable due to boot parameter notsc"
       --expect "clocksource: Switched to clocksource hpet" --reject "clocksource: tsc-early:")

# The administrator's choice wins over the rating.
quarn_boot_test(clock_override APPEND "${CLOCK_BOOT_APPEND} clocksource=acpi_pm"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --expect "clocksource: Switched to clocksource acpi_pm"
       --reject "clocksource: Switched to clocksource tsc")
quarn_boot_test(clock_override_old APPEND "${CLOCK_BOOT_APPEND} clock=pmtmr"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "clocksource: clock=pmtmr is deprecated - use clocksource=acpi_pm"
       --expect "clocksource: Switched to clocksource acpi_pm")

# With one CPU the refined calibration replaces "tsc-early" by "tsc" about a second after
# start-up (the suite waits for it with the tick running).
quarn_ktest(clock_refine SUITES clock_refine
  ARGS --expect "tsc: Refined TSC clocksource calibration" --expect-re "clocksource: Switched to clocksource tsc$"
       --reject "skew is too large")

# With -smp 4 the firmware's CPUs are possible CPUs, which decides against the TSC.
quarn_boot_test(clock_smp4 APPEND "${CLOCK_BOOT_APPEND}"
  ARGS --smp 4 --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --reject "skew is too large"
       --expect "tsc: Marking TSC unstable due to TSCs unsynchronized"
       --expect "clocksource: Switched to clocksource hpet")
quarn_boot_test(clock_noapictimer APPEND "${CLOCK_BOOT_APPEND} noapictimer"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --expect "Disabling APIC timer")
