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

# The console shell typed at: cttyhack gives it a controlling terminal, so ^Z stops the
# foreground job, fg resumes it, ^C ends it (status 130), and poweroff ends the machine. The job
# prints a tick every 0.3 s, so each key is typed only once the job runs in the foreground.
quarn_boot_test(system.interactive_job_control TIMEOUT 300
  APPEND "${QUARN_SYSTEM_BASE}"
  ARGS --initrd ${QUARN_SYSTEM_CPIO} --smp 2 --memory 512M
    --send-after "# " "sh -c 'while sleep 0.3 && echo tick$((1+1)) \\x3b do :\\x3b done'\\n"
    --send-after "tick2" "\\x1a"
    --send-after "Stopped" "fg\\n"
    --send-after "tick2" "\\x03"
    --send-after "# " "echo status $?\\n"
    --send-after "status 130" "poweroff\\n"
    --expect "Stopped"
    --expect "status 130"
    --expect "reboot: Power down"
    --expect-exit)
