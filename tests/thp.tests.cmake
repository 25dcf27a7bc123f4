# Huge pages moving between the two nodes of a NUMA boot (moved whole, never split), and the
# huge-page cases again on the image with every memory debug check.
quarn_boot_test(user.huge_numa TIMEOUT 240 IMAGE vmquarn-debug
  APPEND "${QUARN_UTEST_BASE} utest=vm_huge_numa,vm_huge_thp"
  ARGS --initrd ${QUARN_UTEST_CPIO}
    --smp 4,sockets=2,cores=2,threads=1 --memory 512M
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m0,size=256M
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m1,size=256M
    --qemu-arg=-numa --qemu-arg=node,nodeid=0,cpus=0-1,memdev=m0
    --qemu-arg=-numa --qemu-arg=node,nodeid=1,cpus=2-3,memdev=m1
    --expect "NODE_DATA(1) allocated"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# 1 GiB pages from boot memory ("hugepagesz=1G hugepages=2"), on a processor with 1 GiB pages.
quarn_boot_test(user.hugetlb_gigantic TIMEOUT 240
  APPEND "${QUARN_UTEST_BASE} hugepagesz=1G hugepages=2 utest=hugetlb_gigantic"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 6G
    --qemu-arg=-cpu --qemu-arg=qemu64,+pdpe1gb
    --expect "HugeTLB registered 1.00 GiB page size, pre-allocated 2 pages"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# NUMA hinting of huge entries in-kernel: one hinting entry per block, the zero page left
# alone, a partly covered block split, the entry given back by the fault on one node.
quarn_ktest(thp_numa SUITES thp_numa)
