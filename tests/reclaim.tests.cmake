# Memory pressure: the OOM killer on a small memory (128 MiB), alone and with four hogs on four
# CPUs. The cases exhaust memory, so only these entries run them. A victim's memory is taken back
# by the OOM reaper or by the victim's own exit, whichever comes first ("oom_reaper: reaped process"
# shows only for the former); the cases check that the memory came back.
# (user.tests.cmake sorts after this file: the image and base command line are named here too.)
set(RECLAIM_UTEST_CPIO ${CMAKE_BINARY_DIR}/user/initramfs.cpio)
set(RECLAIM_UTEST_BASE "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1")

foreach(smp 1 4)
  quarn_boot_test(user.reclaim_oom_smp${smp} TIMEOUT 300
    APPEND "${RECLAIM_UTEST_BASE} utest=oom_kill"
    ARGS --initrd ${RECLAIM_UTEST_CPIO} --smp ${smp} --memory 128M
      --expect "Run /init as init process"
      --expect "invoked oom-killer"
      --expect "Out of memory: Killed process"
      --expect-re "^utest: [0-9]+ passed, 0 failed$"
      --reject "utest: FAIL" --reject "utest: no case matches"
      --expect-exit)
endforeach()

# In-kernel: LRU lists, page-cache reclaim (with backfs, the file system with a backing store,
# and working-set refaults), shrinkers and object lists.
quarn_ktest(reclaim SUITES reclaim_lru,reclaim_shrink,reclaim_compact,reclaim_file,reclaim_vfs_lru TIMEOUT 120)
quarn_ktest(reclaim_smp4 SUITES reclaim_lru,reclaim_shrink,reclaim_compact,reclaim_file,reclaim_vfs_lru TIMEOUT 120 ARGS --smp 4)
quarn_debug_ktest(reclaim SUITES reclaim_lru,reclaim_shrink,reclaim_compact,reclaim_file,reclaim_vfs_lru TIMEOUT 180)

# vm.panic_on_oom=1 panics on a system-wide OOM; with nothing killable the system cannot go on.
quarn_boot_test(reclaim_panic_on_oom IMAGE vmquarn-test TIMEOUT 60
  APPEND "${RECLAIM_UTEST_BASE} ktest=reclaim_panic_on_oom"
  ARGS --expect "invoked oom-killer"
       --expect-panic "Out of memory: system-wide panic_on_oom is enabled")
quarn_boot_test(reclaim_oom_deadlock IMAGE vmquarn-test TIMEOUT 60
  APPEND "${RECLAIM_UTEST_BASE} ktest=reclaim_oom_deadlock"
  ARGS --expect "invoked oom-killer"
       --expect "Out of memory and no killable processes..."
       --expect-panic "System is deadlocked on memory")

# Memory failure injected by madvise (also part of the global user runs).
quarn_boot_test(user.reclaim_hwpoison TIMEOUT 180
  APPEND "${RECLAIM_UTEST_BASE} utest=hwpoison_madvise"
  ARGS --initrd ${RECLAIM_UTEST_CPIO} --smp 2 --memory 512M
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# The contiguous allocator: the test image declares a 16 MiB area at boot ("reclaim_cma").
quarn_ktest(reclaim_cma SUITES reclaim_cma APPEND "reclaim_cma" TIMEOUT 180 ARGS --memory 256M)

# Offline and online of memory blocks: the top 512 MiB of 1 GiB form the movable zone.
quarn_ktest(reclaim_hotplug SUITES reclaim_hotplug,reclaim_memory_notify APPEND "movablecore=512M" TIMEOUT 180 ARGS --memory 1G)

# A minute (of guest time) of fork storms, file churn and anonymous memory near the limit on
# four CPUs: no report, and the free memory comes back.
quarn_boot_test(user.reclaim_stress TIMEOUT 1800
  APPEND "${RECLAIM_UTEST_BASE} utest=reclaim_stress"
  ARGS --initrd ${RECLAIM_UTEST_CPIO} --smp 4 --memory 256M
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# The boot memory test: one pass (pattern 0) over free boot memory of a small machine; a
# malformed pass count is refused by the option parser and the boot goes on without a test.
quarn_boot_test(reclaim_memtest_one_pass TIMEOUT 120
  APPEND "${RECLAIM_UTEST_BASE} memtest=1"
  ARGS --memory 64M
    --expect "early_memtest: # of tests: 1"
    --expect-re " - 0x[0-9a-f]+ pattern 0000000000000000$"
    --reject "bad mem addr"
    --expect-panic "VFS: Unable to mount root fs")
quarn_boot_test(reclaim_memtest_malformed TIMEOUT 120
  APPEND "${RECLAIM_UTEST_BASE} memtest=3x"
  ARGS --memory 64M
    --reject "early_memtest"
    --expect-panic "VFS: Unable to mount root fs")

# Adding memory: a DIMM that QEMU plugs at start-up lies outside the firmware's memory map
# (only ACPI would announce it); the kernel brings it in by its address.
set(RECLAIM_DIMM_ARGS --memory 512M,slots=2,maxmem=2G
  --qemu-arg=-object --qemu-arg=memory-backend-ram,id=dimm1,size=128M
  --qemu-arg=-device --qemu-arg=pc-dimm,id=dimm1,memdev=dimm1)
quarn_ktest(reclaim_add_memory SUITES reclaim_add_memory TIMEOUT 180 ARGS ${RECLAIM_DIMM_ARGS})
# The same DIMM plugged from the monitor while the system runs: the case asks for it on the
# console and is told on its console when the monitor has carried the plug out.
quarn_boot_test(user.reclaim_hotadd TIMEOUT 180
  APPEND "${RECLAIM_UTEST_BASE} utest=reclaim_hotadd"
  ARGS --initrd ${RECLAIM_UTEST_CPIO} --smp 2 --memory 512M,slots=2,maxmem=2G
    --monitor-cmd-after "reclaim-hotadd: plug the DIMM" "object_add memory-backend-ram,id=dimm1,size=128M"
    --monitor-cmd-after "reclaim-hotadd: plug the DIMM" "device_add pc-dimm,id=dimm1,memdev=dimm1"
    --send-after "reclaim-hotadd: waiting for it" "in\\n"
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
quarn_boot_test(user.reclaim_probe TIMEOUT 180
  APPEND "${RECLAIM_UTEST_BASE} utest=reclaim_probe"
  ARGS --initrd ${RECLAIM_UTEST_CPIO} --smp 2 ${RECLAIM_DIMM_ARGS}
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
