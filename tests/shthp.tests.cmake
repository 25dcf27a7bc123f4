# Huge pages of tmpfs and shared memory, and khugepaged gathering a file's small pages, on the
# image with every memory debug check.
quarn_boot_test(user.shmem_huge TIMEOUT 240 IMAGE vmquarn-debug
  APPEND "${QUARN_UTEST_BASE} utest=shmem_huge,khugepaged_file,vm_huge_move"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 512M
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
