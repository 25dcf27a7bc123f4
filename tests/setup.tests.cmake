# setup_arch, the firmware memory map, resource trees and the PVH start-information conversion.
quarn_ktest(setup SUITES setup,e820,resource,pvh)

# The printed firmware map (its addresses are QEMU's, so only the form is checked) with the default memory and with more of it.
quarn_boot_test(e820_map_1g
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --memory 1G --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "Command line: "
       --expect "BIOS-provided physical RAM map:"
       --expect-re "^BIOS-e820: .mem 0x[0-9a-f]{16}-0x[0-9a-f]{16}. usable"
       --reject "Invalid user supplied memory map")

# mem= trims the map to 96 MiB and the map is printed again as user-defined.
quarn_boot_test(e820_mem_option
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 mem=96M"
  TIMEOUT 30
  ARGS --memory 1G --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "BIOS-provided physical RAM map:"
       --expect "user-defined physical RAM map:"
       --expect "user: [mem 0x0000000000100000-0x0000000005ffffff] usable")
