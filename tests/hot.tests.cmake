# Memory hot-plug: boot pages, block size and resource walks on a plain machine; a DIMM added
# and removed twice on a machine with a memory slot.
quarn_ktest(hotplug_boot SUITES hotplug_boot TIMEOUT 120
  ARGS --expect "resource sanity check: requesting [mem 0x1000002000-0x1000005fff], which spans more than System RAM")
quarn_ktest(hotplug_remove SUITES hotplug_remove TIMEOUT 180
  ARGS --memory 512M,slots=2,maxmem=2G
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=dimm1,size=128M
    --qemu-arg=-device --qemu-arg=pc-dimm,id=dimm1,memdev=dimm1)
# Memory failure in-kernel: the state table's outcomes, the filter and the report queue.
quarn_ktest(hwpoison SUITES hwpoison TIMEOUT 120
  ARGS --expect-re "Memory failure: 0x[0-9a-f]+: recovery action for kernel slab page: Ignored"
    --expect-re "Memory failure: 0x[0-9a-f]+: already hardware poisoned"
    --expect-re "Memory failure: 0x[0-9a-f]+: Unknown page state"
    --expect-re "Memory failure: 0x[0-9a-f]+: recovery action for unknown page: Failed"
    --expect-re "Memory failure: 0x[0-9a-f]+: recovery action for free buddy page: Delayed"
    --expect "Memory failure: 0x10000000000: memory outside kernel control"
    --expect "Memory failure: buffer overflow when queuing memory failure at 0x10000000010"
    --expect "Memory failure: 0x1000000000f: memory outside kernel control"
    --reject "Memory failure: 0x10000000010: memory outside kernel control")
# Injection through debugfs from user space.
quarn_boot_test(user.hwpoison_inject TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=hwpoison_inject"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --expect "Run /init as init process"
    --expect-re "Memory failure: 0x[0-9a-f]+: recovery action for dirty LRU page: Recovered"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
# Compaction: capture of a freed block, order 9 on fragmented memory, skip-hint reset.
quarn_ktest(compaction SUITES compaction TIMEOUT 180 ARGS --memory 256M)
quarn_ktest(compaction_smp4 SUITES compaction TIMEOUT 180 ARGS --memory 256M --smp 4)
