# Boot scenarios of the production image (no initramfs, no root device): the start-up log and
# the panic road.
quarn_boot_test(panic_reboot
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=1"
  TIMEOUT 30
  ARGS --expect-exit --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Quarn version "
       --expect "Command line: "
       --expect "BIOS-provided physical RAM map:"
       --expect "BIOS-e820: "
       --expect-re "^BIOS-e820: .mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}. "
       --expect "printk: bootconsole [earlyser0] enabled"
       --expect "Kernel command line: "
       --expect "No filesystem could mount root, tried: "
       --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Kernel Offset: disabled"
       --expect "Rebooting in 1 seconds.."
       --reject "---[ end Kernel panic")

quarn_boot_test(panic_halt
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Quarn version "
       --expect "Kernel command line: "
       --expect "Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Kernel Offset: disabled"
       --expect "---[ end Kernel panic - not syncing: VFS: Unable to mount root fs on unknown-block(0,0)")
