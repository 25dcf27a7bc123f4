# Terminals, pseudo-terminals and the memory devices, from user space (the quarn_utest form; it
# is spelt out because this file is read before the one that defines it).
quarn_boot_test(user.tty TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 hpet_mmap=0 utest=tty,pty,mem,hpet"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    # The HPET's comparators may also use I/O APIC inputs 16-23 (the board default offers
    # only input 2, which the legacy devices own).
    --qemu-arg=-global --qemu-arg=hpet.hpet-intcap=0xff0004
    --expect "HPET mmap disabled"
    --expect-re "^hpet0: at MMIO 0xfed00000, IRQs 2, 8, "
    --expect-re "^hpet0: [0-9]+ comparators, 64-bit 100.000000 MHz counter$"
    --expect "Run /init as init process"
    --expect "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) memory-full-oom-kill(f) kill-all-tasks(i) thaw-filesystems(j) "
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# The serial port with a second UART: line settings reach the divisor and line-control registers,
# and 1 MiB written from user space arrives on the host whole and in order.
add_test(NAME boot.tty_serial
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/tty_serial_check.py
    ${QUARN_TEST_LOGS}/boot.tty_serial.ttyS1 ${QUARN_TEST_DRIVER}
    --image $<TARGET_FILE:vmquarn>
    --append "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=serial"
    --timeout 200 --log ${QUARN_TEST_LOGS}/boot.tty_serial.log
    --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --expect "serial8250: ttyS1 at I/O 0x2f8 (irq = 3, base_baud = 115200) is a 16550A"
    --expect "serial: 1048576 bytes written"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --expect-exit)
set_tests_properties(boot.tty_serial PROPERTIES TIMEOUT 2000 LABELS boot)

# The serial core's helpers and the speed encoding, in the kernel.
quarn_ktest(tty SUITES tty_serial)

# The serial device bus on a software UART with an ACPI-described client.
quarn_ktest(tty_serdev SUITES tty_serdev)

# A huge legacy pty count from the command line is cut to the 256 names the pairs can have
# instead of failing the registration and stopping the boot.
quarn_boot_test(tty_legacy_pty_count_bounded TIMEOUT 60
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 pty.legacy_count=100000"
  ARGS --expect "pty: legacy_count 100000 cut to 256"
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --reject "Couldn't register pty driver")

# The "earlycon" option: alone it starts nothing, a name matching no driver is ignored, the
# uart8250 entry prints from the I/O port until ttyS0 takes over, and a second early console is
# refused.
quarn_boot_test(tty_earlycon TIMEOUT 60
  APPEND "earlycon earlycon=bogus,io,0x3f8 earlycon=uart8250,io,0x3f8,115200n8 earlycon=uart,io,0x2f8 console=ttyS0,115200 panic=-1"
  ARGS --expect "earlycon: uart8250 at I/O port 0x3f8 (options '115200n8')"
       --expect "printk: bootconsole [uart8250] enabled"
       --expect "printk: console [ttyS0] enabled"
       --expect "printk: bootconsole [uart8250] disabled"
       --expect "serial8250: ttyS0 at I/O 0x3f8 (irq = 4, base_baud = 115200) is a 16550A"
       --reject "0x2f8 (options" --reject "Malformed early option"
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)")

# The hypervisor console framework on a memory back end, with slot 3 as a kernel console.
quarn_ktest(tty_hvc SUITES tty_hvc APPEND "console=hvc3 console=ttyS0,115200"
  ARGS --expect "printk: console [hvc3] enabled"
       --expect "sysrq: HELP : ")

# The serial break from QEMU's monitor: on the console it opens the SysRq window and the next
# key is a SysRq command; on ttyS1 with the SAK flag it kills the line's holders.
quarn_boot_test(tty_sysrq_break TIMEOUT 120
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=sysrq"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 256M
    --qemu-arg=-serial --qemu-arg=null
    --monitor-cmd-after "sysrq-break: send a break" "chardev-send-break serial0"
    --send-after "sysrq-break: now the key" "h"
    --send-after "sysrq: HELP" "x\\n"
    --monitor-cmd-after "sak: send a break" "chardev-send-break serial1"
    --expect "sysrq: HELP : "
    --expect-re "^utest: 2 passed, 0 failed$"
    --reject "utest: FAIL"
    --expect-exit)

# Terminal input auditing: collection, record cuts and what is never recorded.
quarn_ktest(tty_audit SUITES tty_audit)

# The 8250 PNP driver with made-up devices.
quarn_ktest(tty_8250_pnp SUITES tty_8250_pnp)
