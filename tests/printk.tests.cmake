# The kernel log, its consoles, safe buffers, early consoles and dumpers.
quarn_ktest(printk SUITES printk_ring,printk_front,printk_safe,printk_console,printk_dump,printk_earlycon)

# The early serial console replays what was logged before it existed, then prints the rest.
quarn_boot_test(printk_bootconsole_replay
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Quarn version "
       --expect "Command line: "
       --expect "printk: bootconsole [earlyser0] enabled"
       --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
       --reject "printk messages dropped"
       --reject "already used")

# "ttyS0" names the port directly; ",keep" keeps the early console as a normal one. The real
# console goes to the second port, so that the watched line carries the early console alone.
quarn_boot_test(printk_earlyprintk_keep
  APPEND "earlyprintk=ttyS0,115200,keep console=ttyS1,115200 log_buf_len=1M"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Quarn version "
       --expect "printk: console [earlyser0] enabled"
       --expect "printk: log_buf_len: 1048576 bytes"
       --expect "printk: early log buf free: "
       --reject "bootconsole")

# Without an early console, and with the console on another port, nothing reaches this one.
quarn_boot_test(printk_no_console_no_output
  APPEND "console=ttyS1,115200 panic=1"
  TIMEOUT 30
  ARGS --expect-exit --reject "Quarn" --reject "panic")
