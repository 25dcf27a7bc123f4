# Page tables shared between processes mapping one hugetlbfs file over an aligned 1 GiB: the
# pool holds the pages touched (the mappings reserve nothing).
quarn_boot_test(user.hugetlb_share TIMEOUT 180
  APPEND "${QUARN_UTEST_BASE} hugepages=80 utest=hugetlb_share,hugetlb_gup"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 1G
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
