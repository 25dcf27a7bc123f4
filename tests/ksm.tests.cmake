# Same-page merging under memory hot-remove: the block holding a KSM page goes offline through
# its sysfs state file, which needs a movable zone.
quarn_boot_test(user.ksm_offline TIMEOUT 180
  APPEND "${QUARN_UTEST_BASE} movablecore=512M utest=ksm_offline.moves_ksm_page"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 1G
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
