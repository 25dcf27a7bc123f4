# /sys/kernel/slab: cache directories, merged-cache links, counts and the tuning files.
quarn_ktest(slab_sysfs SUITES slab_sysfs ARGS --smp 2)

# The RTC's class-device files, and the resource-control file system: nothing is detected under emulation, so mounting fails; the
# test image's "resctrl_fake" describes L3 allocation with CDP, bandwidth allocation and L3
# monitoring, and the user cases drive mount, groups, schemata, tasks, CPUs and counters.
quarn_boot_test(user.resctrl_absent IMAGE vmquarn-test TIMEOUT 120
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=resctrl_absent,rtc_sysfs"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
quarn_boot_test(user.resctrl IMAGE vmquarn-test TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 resctrl_fake utest=resctrl_mount,resctrl_groups,resctrl_schemata,resctrl_mon"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --expect "resctrl: fake detection registered (0)" --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# The same fake seen from inside: what schemata, tasks and mount options write to the registers.
quarn_ktest(resctrl_fs SUITES resctrl_fs APPEND "resctrl_fake" ARGS --smp 2)
