# Legacy BIOS areas: option ROMs, the EBDA rule, the low-memory corruption check and the Simple
# Boot Flag. The suite's boot checks one page (8k, aligned, from 4 KiB on) without periodic
# scans; its scribble test provokes the corruption report and its one-time warning.
quarn_ktest(bios_areas SUITES bios_areas
  APPEND "memory_corruption_check_size=8k memory_corruption_check_period=0"
  ARGS --expect "check: Scanning 1 areas for low memory corruption"
       --expect "check: Corrupted low memory at "
       --expect "check: Corrupted low memory at "
       --expect "Memory corruption detected in low memory"
       --expect "WARNING: CPU: 0 PID: "
       --expect "Simple Boot Flag value 0x3 read from CMOS RAM was invalid"
       --reject "Scanning for low memory corruption every")

set(BIOS_BOOT_APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=-1")

# An ACPI BOOT table naming CMOS byte 0x70 (still 0 on a fresh machine, an invalid value):
# the flag is rewritten as 0x80. The corruption check is on by default, 64 KiB every minute.
add_test(NAME boot.bios_areas_default
  COMMAND sh -c "mkdir -p ${CMAKE_BINARY_DIR}/test-data && printf '\\160\\0\\0\\0' > ${CMAKE_BINARY_DIR}/test-data/sbf_boot.dat && exec \"$0\" \"$@\""
    ${Python3_EXECUTABLE} ${QUARN_TEST_DRIVER} --image $<TARGET_FILE:vmquarn>
    --append "${BIOS_BOOT_APPEND}" --timeout 60 --log ${QUARN_TEST_LOGS}/boot.bios_areas_default.log
    --qemu-arg=-acpitable --qemu-arg=sig=BOOT,rev=1,data=${CMAKE_BINARY_DIR}/test-data/sbf_boot.dat
    --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
    --expect "check: Scanning 1 areas for low memory corruption"
    --expect "ACPI: BOOT 0x"
    --expect "Simple Boot Flag value 0x0 read from CMOS RAM was invalid"
    --expect "Simple Boot Flag at 0x70 set to 0x80"
    --expect "check: Scanning for low memory corruption every 60 seconds")
set_tests_properties(boot.bios_areas_default PROPERTIES TIMEOUT 600 LABELS boot)

# Switched off, or with nothing to check: no areas and no periodic scan; no BOOT table, no flag.
foreach(opt "memory_corruption_check=0" "memory_corruption_check_size=0")
  string(REGEX REPLACE "[=]" "_" name ${opt})
  quarn_boot_test(bios_${name}
    APPEND "${BIOS_BOOT_APPEND} ${opt}"
    ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
         --reject "check: Scanning"
         --reject "Simple Boot Flag")
endforeach()

# Options without a value are refused with their messages; the check keeps its defaults.
quarn_boot_test(bios_check_options_without_value
  APPEND "${BIOS_BOOT_APPEND} memory_corruption_check memory_corruption_check_period memory_corruption_check_size"
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "check: memory_corruption_check config string not provided"
       --expect "check: memory_corruption_check_period config string not provided"
       --expect "check: memory_corruption_check_size config string not provided"
       --expect "check: Scanning 1 areas for low memory corruption"
       --expect "check: Scanning for low memory corruption every 60 seconds")
