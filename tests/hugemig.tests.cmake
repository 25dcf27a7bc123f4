# Huge-pool pages moving between the nodes of the two-node boot (move_pages, mbind with a move
# flag, migrate_pages), poisoned huge pages, and a forked child losing a page to its parent's
# copy-on-write when the pool is empty: a pool of 16 pages spread over both nodes.
quarn_boot_test(user.hugetlb_migrate TIMEOUT 240
  APPEND "${QUARN_UTEST_BASE} hugepages=16 utest=hugetlb_migrate"
  ARGS --initrd ${QUARN_UTEST_CPIO}
    --smp 4,sockets=2,cores=2,threads=1 --memory 512M
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m0,size=256M
    --qemu-arg=-object --qemu-arg=memory-backend-ram,id=m1,size=256M
    --qemu-arg=-numa --qemu-arg=node,nodeid=0,cpus=0-1,memdev=m0
    --qemu-arg=-numa --qemu-arg=node,nodeid=1,cpus=2-3,memdev=m1
    --expect "NODE_DATA(1) allocated"
    --expect "Run /init as init process"
    --expect-re "PID [0-9]+ killed due to inadequate hugepage pool"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# Offlining a movable block that holds an in-use huge-pool page migrates the page out.
quarn_ktest(hugetlb_offline SUITES hugetlb_offline APPEND "movablecore=512M hugepages=4" TIMEOUT 120 ARGS --memory 1G)
