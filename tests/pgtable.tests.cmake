# Kernel page tables, attribute changes, early ioremap and the W+X check, with the default
# memory, with a PCI hole (4 GiB), and with 1 GiB pages (a processor that has them) or without.
quarn_ktest(pgtable SUITES pgtable,pageattr,ioremap,wx
  ARGS --expect "NX (Execute Disable) protection: active"
       --expect "CPA  protect    Text NX: 0x")
quarn_ktest(pgtable_4g SUITES pgtable,pageattr,ioremap,wx
  ARGS --memory 4G)
quarn_ktest(pgtable_gbpages SUITES pgtable,pageattr,ioremap,wx
  ARGS --memory 4G --qemu-arg=-cpu --qemu-arg=max
       --expect "Using GB pages for direct mapping")
quarn_ktest(pgtable_nogbpages SUITES pgtable,pageattr
  APPEND "nogbpages"
  ARGS --memory 4G --qemu-arg=-cpu --qemu-arg=max
       --reject "Using GB pages for direct mapping")

# The production image makes itself read-only and finds no writable, executable mapping. A RAM
# disk whose /init is no program takes start-up past the point where boot memory is freed.
quarn_boot_test(rodata_1g
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --initrd ${CMAKE_BINARY_DIR}/initramfs-tests/init-stub.img
       --memory 1G --expect-panic "No working init found."
       --expect "NX (Execute Disable) protection: active"
       --expect "Write protecting the kernel read-only data: "
       --expect "x86/mm: Checked W+X mappings: passed, no W+X pages found."
       --reject "Found insecure W+X mapping")
quarn_boot_test(rodata_4g
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --initrd ${CMAKE_BINARY_DIR}/initramfs-tests/init-stub.img
       --memory 4G --expect-panic "No working init found."
       --expect "Write protecting the kernel read-only data: "
       --expect "x86/mm: Checked W+X mappings: passed, no W+X pages found.")
quarn_boot_test(rodata_4g_gbpages
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --initrd ${CMAKE_BINARY_DIR}/initramfs-tests/init-stub.img
       --memory 4G --qemu-arg=-cpu --qemu-arg=max --expect-panic "No working init found."
       --expect "Using GB pages for direct mapping"
       --expect "x86/mm: Checked W+X mappings: passed, no W+X pages found.")
# With NX switched off every writable page is executable: counted, not warned about.
quarn_boot_test(noexec_off
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 noexec=off"
  TIMEOUT 30
  ARGS --initrd ${CMAKE_BINARY_DIR}/initramfs-tests/init-stub.img
       --expect-panic "No working init found."
       --expect "NX (Execute Disable) protection: disabled by kernel command line option"
       --expect-re "x86/mm: Checked W.X mappings: FAILED, [0-9]+ W.X pages found."
       --reject "Found insecure W+X mapping")
