# ACPI table layer: fabricated-table checks, and boots that read QEMU's real tables.
quarn_ktest(acpi_tables SUITES acpi_tables)

# QEMU -machine pc: root pointer revision 0 (RSDT only), FACP revision 1, APIC, HPET.
quarn_boot_test(acpi_boot_tables
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect-re "^ACPI: RSDP 0x[0-9A-F]{16} 000014 .v00 "
       --expect-re "^ACPI: RSDT 0x[0-9A-F]{16} [0-9A-F]{6} .v01 "
       --expect-re "^ACPI: FACP 0x[0-9A-F]{16} 000074 .v01 "
       --expect-re "^ACPI: DSDT 0x"
       --expect-re "^ACPI: FACS 0x"
       --expect-re "^ACPI: APIC 0x"
       --expect-re "^ACPI: HPET 0x"
       --expect-re "^ACPI: Reserving FACP table memory at .mem 0x"
       --expect "ACPI: PM-Timer IO Port: 0x608"
       --expect "Using ACPI (MADT) for SMP configuration information"
       --reject "Invalid BIOS MADT")

# A command-line root pointer that points at garbage is refused; the boot falls back and goes on.
quarn_boot_test(acpi_rsdp_garbage
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 acpi_rsdp=0xf0000"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "ACPI: acpi_rsdp=0xf0000 does not point at a valid RSDP, ignored"
       --expect-re "^ACPI: RSDP 0x"
       --expect "ACPI: PM-Timer IO Port:")

# Firmware without ACPI tables: no root pointer, ACPI is switched off, the boot goes on.
quarn_boot_test(acpi_firmware_off
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1"
  TIMEOUT 30
  ARGS --qemu-arg=-machine --qemu-arg=pc,acpi=off
       --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "ACPI: A valid RSDP was not found"
       --reject "ACPI: PM-Timer IO Port:")

# With table verification forced the early checksum line says so and QEMU's tables still pass.
quarn_ktest(acpi_tables_verified SUITES acpi_tables APPEND "acpi_force_table_verification"
  ARGS --expect "ACPI: Early table checksum verification enabled")

# "acpi=off" leaves the tables alone.
quarn_boot_test(acpi_option_off
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1 acpi=off"
  TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --reject "ACPI: RSDP"
       --reject "ACPI: PM-Timer IO Port:")

# The sleep-state reader on fabricated byte code, and soft-off found in QEMU's own tables.
quarn_ktest(acpi_sleep SUITES acpi_sleep)
