# Page-level advice, residency and pinning from user space: MADV_REMOVE, MADV_FREE with
# reclaim dropping lazily freed pages, MADV_COLD/PAGEOUT/WILLNEED, mincore, and protection
# keys in get_user_pages and smaps, on a processor without keys (qemu64) and one with them.
quarn_utest(madv SMP 2 APPEND "utest=madv,gup")
quarn_utest(gup_pkey SMP 2 CPU max APPEND "utest=gup pkey_expect=1")

# Device memory with a test-image driver: anonymous pages migrate to device-private memory and
# come back on a CPU touch; HMM mirrors report, fault and hear of invalidations.
quarn_ktest(mm_devmig SUITES mm_devmig TIMEOUT 120 ARGS --memory 256M)
quarn_ktest(hmm SUITES hmm TIMEOUT 120 ARGS --memory 256M)

# Reclaim drops lazily freed pages that were not written again (no swap needed).
quarn_ktest(madv_reclaim SUITES madv_reclaim TIMEOUT 120 ARGS --memory 256M)
quarn_ktest(gup_kernel SUITES gup_kernel TIMEOUT 120)
