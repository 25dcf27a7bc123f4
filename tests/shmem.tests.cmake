# tmpfs, memfd, shared anonymous memory and writeback seen from user space.
quarn_utest(shmem SMP 2 APPEND "utest=tmpfs,memfd,shmem,wb")
# Writeback on the counting test file system: fsync, the flusher's expiry, sync.
quarn_ktest(wb SUITES wb TIMEOUT 120)
quarn_ktest(wb_smp4 SUITES wb TIMEOUT 120 ARGS --smp 4)
quarn_debug_ktest(wb SUITES wb TIMEOUT 180 ARGS --smp 2)
