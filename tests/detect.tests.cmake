# Priority-inheriting mutexes, the freezer, and the lockup and hung-task detectors.
quarn_ktest(rtmutex SUITES rtmutex,rtmutex_pi,pvqspinlock)
quarn_ktest(rtmutex_smp4 SUITES rtmutex,rtmutex_pi,pvqspinlock TIMEOUT 300 ARGS --smp 4)
quarn_ktest(rtmutex_deadlock SUITES rtmutex_deadlock ARGS --expect "rtmutex deadlock detected")
quarn_ktest(freezer SUITES freezer)
quarn_ktest(softlockup SUITES softlockup APPEND "watchdog_thresh=1"
  ARGS --expect-re "watchdog: BUG: soft lockup - CPU#0 stuck for [0-9]+s! .spin-hog:[0-9]+.")
quarn_ktest(watchdog_opts SUITES watchdog_opts
  APPEND "nmi_watchdog=panic softlockup_all_cpu_backtrace=5 nosoftlockup softlockup_panic=0x0")
quarn_ktest(hung_task SUITES hung_task ARGS --expect "\"echo 0 > /proc/sys/kernel/hung_task_timeout_secs\" disables this message.")
quarn_boot_test(nmi_watchdog_probe APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)" --expect "NMI watchdog: Perf NMI watchdog permanently disabled")
