# Secondary-CPU bring-up: the boot lines for several CPU counts and limits, and the cross-CPU
# calls, bound threads and remote flushes on four CPUs.
set(SMP_BOOT_APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200")
set(SMP_PANIC "VFS: Unable to mount root fs on unknown-block(0,0)")

quarn_boot_test(smp4 APPEND "${SMP_BOOT_APPEND}" TIMEOUT 90
  ARGS --smp 4 --expect-panic "${SMP_PANIC}" --reject "BUG:" --reject "WARNING:"
       --expect "smpboot: Allowing 4 CPUs, 0 hotplug CPUs"
       --expect "smp: Bringing up secondary CPUs ..."
       --expect "x86: Booting SMP configuration:"
       --expect ".... node  #0, CPUs:      #1"
       --expect "smp: Brought up 1 node, 4 CPUs"
       --expect-re "smpboot: Total of 4 processors activated \\([0-9]+\\.[0-9][0-9] BogoMIPS\\)")
quarn_boot_test(smp1 APPEND "${SMP_BOOT_APPEND}"
  ARGS --expect-panic "${SMP_PANIC}" --reject "Booting SMP configuration"
       --expect "smp: Bringing up secondary CPUs ..." --expect "smp: Brought up 1 node, 1 CPU")
quarn_boot_test(smp8 APPEND "${SMP_BOOT_APPEND}" TIMEOUT 120
  ARGS --smp 8 --expect-panic "${SMP_PANIC}" --reject "BUG:"
       --expect "smp: Brought up 1 node, 8 CPUs" --expect "smpboot: Total of 8 processors activated")
quarn_boot_test(smp_maxcpus2 APPEND "${SMP_BOOT_APPEND} maxcpus=2" TIMEOUT 90
  ARGS --smp 4 --expect-panic "${SMP_PANIC}" --reject "BUG:"
       --expect "smpboot: Allowing 4 CPUs, 0 hotplug CPUs" --expect "smp: Brought up 1 node, 2 CPUs")
quarn_boot_test(smp_nr_cpus2 APPEND "${SMP_BOOT_APPEND} nr_cpus=2" TIMEOUT 90
  ARGS --smp 4 --expect-panic "${SMP_PANIC}" --reject "BUG:"
       --expect "smpboot: Allowing 2 CPUs, 0 hotplug CPUs" --expect "smp: Brought up 1 node, 2 CPUs")
quarn_boot_test(smp_nosmp APPEND "${SMP_BOOT_APPEND} nosmp" TIMEOUT 90
  ARGS --smp 4 --expect-panic "${SMP_PANIC}" --reject "BUG:" --reject "Booting SMP configuration"
       --expect "smpboot: 4 Processors exceeds max_cpus limit of 0"
       --expect "smpboot: Allowing 1 CPUs, 0 hotplug CPUs"
       --expect "smpboot: SMP disabled" --expect "smp: Brought up 1 node, 1 CPU")

quarn_ktest(smp SUITES smp TIMEOUT 180 ARGS --smp 4)

# Every CPU's log clock works from its first message: no stamp from the bring-up on is 0 or lies
# before the bring-up began (tests/smp_stamp_check.py).
add_test(NAME boot.smp4_log_stamps
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/smp_stamp_check.py ${QUARN_TEST_DRIVER} --
    --image $<TARGET_FILE:vmquarn> --append "${SMP_BOOT_APPEND}" --timeout 90 --smp 4
    --log ${QUARN_TEST_LOGS}/boot.smp4_log_stamps.log --expect-panic "${SMP_PANIC}"
    --expect "x86: Booting SMP configuration:" --expect "smp: Brought up 1 node, 4 CPUs")
set_tests_properties(boot.smp4_log_stamps PROPERTIES TIMEOUT 900 LABELS boot)
