# Panic, warnings, notifier chains, rate limits, exception and bug tables.
quarn_ktest(panic SUITES notifier,ratelimit,panic,extable,bug
  ARGS --expect "------------[ cut here ]------------"
       --expect "WARNING: CPU: 0 PID: "
       --expect "Call Trace:"
       --expect "end trace ")

# A restart from another CPU moves its caller to the reboot CPU.
quarn_ktest(reboot_smp SUITES reboot_smp ARGS --smp 2)

# A BUG in process 1 cannot end that task: the system panics after the report.
quarn_boot_test(bug_fatal
  IMAGE vmquarn-test
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0 bug_test_fatal"
  TIMEOUT 60
  ARGS --expect-panic "Attempted to kill"
       --expect-report BUG "kernel BUG at tests/kernel/bug_test.cpp:"
       --expect "------------[ cut here ]------------"
       --expect "kernel BUG at tests/kernel/bug_test.cpp:"
       --expect "RIP: 0010:"
       --expect "Call Trace:"
       --expect "end trace "
       --expect "Kernel panic - not syncing: Attempted to kill"
       --expect "end Kernel panic - not syncing: Attempted to kill")
