# Machine checks: in-kernel cases and a machine check injected through QEMU's monitor.
quarn_ktest(mce SUITES mce_severity,mce_pool,mce_setup,mce_report,mce_amd
  ARGS --qemu-arg=-cpu --qemu-arg=max)

# Bank 1 reports an uncorrected, context-corrupting error: the handler must panic at once.
quarn_boot_test(mce_inject_fatal
  IMAGE vmquarn-test
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 ktest=mce_inject"
  TIMEOUT 60
  ARGS --qemu-arg=-cpu --qemu-arg=max
       --monitor-cmd-after "ktest: suite mce_inject" "mce 0 1 0xb200000000000001 0x5 0 0"
       --expect "mce: [Hardware Error]: CPU 0: Machine Check Exception: 5 Bank 1: b200000000000001"
       --expect "Kernel panic - not syncing: Fatal local machine check"
       --expect-panic "Fatal local machine check")
