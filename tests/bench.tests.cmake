# The benchmark suites and the user-space benchmark program, run once as a smoke test, each in
# its own boot as `make bench` runs them:
# the instruction counter's self-check passes and every figure is printed. Figures are never
# judged against limits here; `make bench` records them.
add_test(NAME bench.smoke
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection all --runs 1 --jobs 2 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.smoke.log
    --user-initrd ${CMAKE_BINARY_DIR}/user/bench.cpio
    --prompt-initrd ${CMAKE_BINARY_DIR}/user/rootfs-bench.cpio --expect-figure boot.to_prompt
    --expect-figure syscall.null --expect-figure proc.fork_exec_exit_wait
    --expect-figure vfs.open_close_depth4 --expect-figure vm.first_touch
    --expect-figure corelib.memcpy_64 --expect-figure corelib.memcpy_64k
    --expect-figure corelib.memset_64 --expect-figure corelib.memset_64k
    --expect-figure corelib.csum_partial_1500 --expect-figure corelib.crc32c_table_1500
    --expect-figure corelib.rbtree_insert_1k --expect-figure corelib.rbtree_lookup_1k
    --expect-figure corelib.xa_load_4k --expect-figure corelib.rhashtable_lookup_1k
    --expect-figure corelib.vsnprintf_logline)
set_tests_properties(bench.smoke PROPERTIES TIMEOUT 3000 LABELS kernel)
# Without instruction counting the time-stamp counter is not an instruction count: the runner
# must notice in its self-check and measure nothing.
quarn_boot_test(kbench_selfcheck_without_icount IMAGE vmquarn-test
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 kbench=corelib"
  ARGS --expect "kbench: self-check FAILED" --expect "kbench: done, 0 figures, 1 failed"
       --reject "kbench: corelib." --expect-exit)
# What the runner stands on: the kernel's count of interrupt-handler instructions and the
# selection parser it shares with the test runner.
quarn_ktest(kbench_support SUITES kbench_support)
