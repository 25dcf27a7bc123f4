# User space: boot the test initramfs, whose /init (tests/user/init.cpp) runs every case in
# tests/user/cases/ and closes with "utest: N passed, M failed"; a failed case, a missing closing
# line, a panic, a kernel warning or a time-out fails the run.
set(QUARN_UTEST_CPIO ${CMAKE_BINARY_DIR}/user/initramfs.cpio)
set(QUARN_UTEST_BASE "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1")

# quarn_utest(NAME [SMP n] [CPU model] [APPEND extra])
function(quarn_utest name)
  cmake_parse_arguments(U "" "SMP;CPU;APPEND" "" ${ARGN})
  if(NOT U_SMP)
    set(U_SMP 1)
  endif()
  if(NOT U_CPU)
    set(U_CPU qemu64)
  endif()
  quarn_boot_test(user.${name} TIMEOUT 180
    APPEND "${QUARN_UTEST_BASE} ${U_APPEND}"
    ARGS --initrd ${QUARN_UTEST_CPIO} --smp ${U_SMP} --memory 512M
      --qemu-arg=-cpu --qemu-arg=${U_CPU}
      --expect "Run /init as init process"
      --expect-re "^utest: [0-9]+ passed, 0 failed$"
      --reject "utest: FAIL" --reject "utest: no case matches"
      --expect-exit)
endfunction()

quarn_utest(smp1_qemu64 SMP 1 CPU qemu64)
quarn_utest(smp4_qemu64 SMP 4 CPU qemu64)
quarn_utest(smp1_max SMP 1 CPU max)
quarn_utest(smp4_max SMP 4 CPU max)

# Process 1 ending on purpose: exit(3) reaches the kernel's refusal to lose init.
quarn_boot_test(user.init_exit_panics TIMEOUT 120
  APPEND "${QUARN_UTEST_BASE} utest_exit=3"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 1 --memory 512M
    --expect "Run /init as init process"
    --expect-panic "Attempted to kill init! exitcode=0x00000300")

# A real program run through the script loader: /init is "#!/bin/busybox echo", so busybox's
# echo prints the script's name and the arguments given after "--" on the command line.
quarn_boot_test(user.busybox_script_init TIMEOUT 120
  APPEND "${QUARN_UTEST_BASE} -- quarn-says-hello"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/script-initramfs.cpio --smp 1 --memory 512M
    --expect "Run /init as init process"
    --expect "/init quarn-says-hello"
    --expect-panic "Attempted to kill init! exitcode=0x00000000")

# Powering off through the firmware's soft-off state: QEMU ends only because the machine
# switched itself off (a halt would leave it running until the time-out).
quarn_boot_test(user.poweroff_acpi_s5 TIMEOUT 120
  APPEND "${QUARN_UTEST_BASE} utest=vdso utest_end=poweroff"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 256M
    --expect "ACPI: (supports S0 S3 S4 S5)"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --expect "ACPI: Preparing to enter system sleep state S5"
    --expect "reboot: Power down"
    --expect-exit)
