# Two NUMA nodes from QEMU's firmware tables (SRAT, and a SLIT from -numa dist): 256 MiB and two
# CPUs each. The boot must read both nodes with their memory and CPUs; the placement, migration,
# userfaultfd and same-page-merging suites run there, and the whole user suite passes on it.
set(QUARN_NUMA_QEMU
  --smp 4,sockets=2,cores=2,threads=1 --memory 512M
  --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m0,size=256M
  --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m1,size=256M
  --qemu-arg=-numa --qemu-arg=node,nodeid=0,cpus=0-1,memdev=m0
  --qemu-arg=-numa --qemu-arg=node,nodeid=1,cpus=2-3,memdev=m1
  --qemu-arg=-numa --qemu-arg=dist,src=0,dst=1,val=21)

quarn_boot_test(user.numa_two_nodes TIMEOUT 240
  APPEND "${QUARN_UTEST_BASE} utest=vm_numa,uffd,ksm"
  ARGS --initrd ${QUARN_UTEST_CPIO} ${QUARN_NUMA_QEMU}
    --expect "SRAT: PXM 0 -> APIC 0x00 -> Node 0"
    --expect "SRAT: PXM 1 -> APIC 0x02 -> Node 1"
    --expect "ACPI: SRAT: Node 0 PXM 0 [mem 0x00100000-0x0fffffff]"
    --expect "ACPI: SRAT: Node 1 PXM 1 [mem 0x10000000-0x1fffffff]"
    --expect "NODE_DATA(1) allocated"
    --expect "mempolicy: Enabling automatic NUMA balancing. Configure with numa_balancing= or the kernel.numa_balancing sysctl"
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "No NUMA configuration found"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# Every user case on the two-node machine.
quarn_boot_test(user.numa_all_cases TIMEOUT 600
  APPEND "${QUARN_UTEST_BASE}"
  ARGS --initrd ${QUARN_UTEST_CPIO} ${QUARN_NUMA_QEMU}
    --expect "NODE_DATA(1) allocated"
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL"
    --expect-exit)

# The same suites on one node: what a single node allows.
quarn_utest(numa_one_node SMP 2 APPEND "utest=vm_numa,uffd,ksm")

# MMU notifiers: dispatch, release at teardown, shared notifiers.
quarn_ktest(mmu_notifier SUITES mmu_notifier ARGS --smp 2)

# NUMA balancing arithmetic: scan windows and periods, placement, migration advice.
quarn_ktest(numa_balancing SUITES numa_balancing)
