# Command-line parsing: the option parsers, typed parameters and boot options in the kernel,
# plus the boot line reaching the early, main, device-level and init-argument passes.
quarn_ktest(cmdline SUITES option_parsers,params_parse,boot_options
  APPEND "cmdline_test_early=boot cmdline_test_setup=boot cmdline_test_level=7 -- cmdline_after")

# start_kernel applies "init=" and the typed "initcall_debug" from the main pass: every initcall
# is timed (the test image always has the suite runner's), and the requested program (absent)
# ends start-up in its panic, once the RAM disk's /init (no program) has failed.
quarn_boot_test(cmdline_init_and_initcall_debug
  IMAGE vmquarn-test
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0 debug initcall_debug init=/bin/foo a b -- c"
  TIMEOUT 30
  ARGS --initrd ${CMAKE_BINARY_DIR}/initramfs-tests/init-stub.img
       --expect-panic "Requested init /bin/foo failed (error -2)."
       --expect "calling  "
       --expect " returned 0 after "
       --expect "Kernel panic - not syncing: Requested init /bin/foo failed (error -2).")

# A 33rd argument for the first program makes start-up panic once the console works.
quarn_boot_test(cmdline_too_many_init_args
  APPEND "earlyprintk=serial,ttyS0,115200 console=ttyS0,115200 panic=0 a1 a2 a3 a4 a5 a6 a7 a8 a9 a10 a11 a12 a13 a14 a15 a16 a17 a18 a19 a20 a21 a22 a23 a24 a25 a26 a27 a28 a29 a30 a31 a32 a33 a34"
  TIMEOUT 30
  ARGS --expect-panic "Too many boot init vars at `a33'"
       --reject "Unable to mount root fs")
# The crash-kernel option: its forms in-kernel; a boot that reserves an area, which
# /sys/kernel/kexec_crash_size reports and shrinks.
quarn_ktest(crashkernel SUITES crashkernel)
quarn_boot_test(user.crashkernel TIMEOUT 120
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 crashkernel=32M utest=crash_size"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --memory 512M
    --expect "kexec: Reserving the low 1M of memory for crashkernel"
    --expect-re "^Reserving 32MB of memory at [0-9]+MB for crashkernel \\(System RAM: [0-9]+MB\\)$"
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
