# Machine checks: in-kernel cases and a machine check injected through QEMU's monitor.
quarn_ktest(mce SUITES mce_severity,mce_pool,mce_setup,mce_report,mce_amd,mce_inject
  ARGS --qemu-arg=-cpu --qemu-arg=max)

# Intel corrected-error interrupt, local machine checks, inventory number and thermal set-up,
# on register values the cases make up (software emulation has none of them).
quarn_ktest(mce_intel SUITES mce_intel,mce_thermal
  ARGS --qemu-arg=-cpu --qemu-arg=max)

# The per-CPU polling timer across CPU hot-plug.
quarn_ktest(mce_timer SUITES mce_timer TIMEOUT 120
  ARGS --smp 4 --qemu-arg=-cpu --qemu-arg=max)

# Bank 1 reports an uncorrected, context-corrupting error: the handler must panic at once.
quarn_boot_test(mce_inject_fatal
  IMAGE vmquarn-test
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 mce_test_wait_injection"
  TIMEOUT 60
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --monitor-cmd-after "mce-test: waiting for an injected machine check" "mce 0 1 0xb200000000000001 0x5 0 0"
       --expect "mce: [Hardware Error]: CPU 0: Machine Check Exception: 5 Bank 1: b200000000000001"
       --expect "Kernel panic - not syncing: Fatal local machine check"
       --reject "mce-test: no machine check arrived"
       --expect-panic "Fatal local machine check")
