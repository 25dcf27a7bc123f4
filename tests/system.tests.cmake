# The default system (build/rootfs.cpio: busybox init, our init table, bash-static) driven by
# scenarios: "scenario=NAME" on the command line runs rootfs/etc/scenarios/NAME.sh instead of the
# console shell, which prints "scenario: ok|FAIL CHECK" per check and its end line, then powers
# the machine off through busybox's poweroff (init, then reboot(2)). QEMU must exit by itself.
set(QUARN_SYSTEM_CPIO ${CMAKE_BINARY_DIR}/rootfs.cpio)
set(QUARN_SYSTEM_BASE "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1")

# quarn_scenario(NAME SCENARIO [SMP n] [MEMORY m] [CPU model])
function(quarn_scenario name scenario)
  cmake_parse_arguments(S "" "SMP;MEMORY;CPU" "" ${ARGN})
  if(NOT S_SMP)
    set(S_SMP 1)
  endif()
  if(NOT S_MEMORY)
    set(S_MEMORY 512M)
  endif()
  if(NOT S_CPU)
    set(S_CPU max)
  endif()
  quarn_boot_test(system.${name} TIMEOUT 300
    APPEND "${QUARN_SYSTEM_BASE} scenario=${scenario}"
    ARGS --initrd ${QUARN_SYSTEM_CPIO} --smp ${S_SMP} --memory ${S_MEMORY}
      --qemu-arg=-cpu --qemu-arg=${S_CPU}
      --expect "scenario: start ${scenario}"
      --expect "scenario: end ${scenario} status 0"
      --expect "reboot: Power down"
      --reject "scenario: FAIL"
      --expect-exit)
endfunction()

quarn_scenario(busybox_smp1 busybox SMP 1)
quarn_scenario(busybox_smp4 busybox SMP 4)
quarn_scenario(busybox_128m busybox SMP 2 MEMORY 128M)
quarn_scenario(busybox_qemu64 busybox SMP 2 CPU qemu64)
quarn_scenario(bash bash SMP 2)

# The stress run: 60 s of guest time on 4 CPUs with an OOM victim; no oops, warning, lockup or
# stall (the judge refuses every kernel report), nothing else dies, memory comes back.
quarn_scenario(stress stress SMP 4 MEMORY 256M)
