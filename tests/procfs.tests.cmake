# proc, sysctl and the kernel log from user space (tests/user/cases/procfs_test.cpp). Written
# out in full: this file is read before the one that defines quarn_utest.
quarn_boot_test(user.procfs TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=proc_self,proc_pid,proc_seq,proc_misc,proc_pseudofs,proc_walk,sysctl,kmsg"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)

# The sequential-file helpers, sysctl registration and handlers, proc entries and debugfs.
quarn_ktest(procfs SUITES procfs_seq,procfs_sysctl,procfs_entries)

# The system-wide files of the scheduler, timers, memory and CPU, and the newer per-process
# files (tests/user/cases/procsys_test.cpp).
quarn_boot_test(user.procsys TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=proc_sysfiles,proc_pressure,proc_pidfiles,proc_hostile"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches" --reject "psi: "
    --expect-exit)

# The boot-time profiler: "profile=2" counts ticks per 4 bytes of kernel text.
quarn_boot_test(user.procfs_profile TIMEOUT 120
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 profile=2 utest=proc_profile.histogram_file"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "kernel profiling enabled (shift: 2)"
    --expect "Run /init as init process"
    --expect-re "^utest: 1 passed, 0 failed$"
    --reject "utest: FAIL"
    --expect-exit)

# ITMT core priorities, with the platform's declaration played by the test (QEMU never makes
# it): two cores of two threads each.
quarn_ktest(itmt SUITES itmt TIMEOUT 120 ARGS --smp 4,sockets=1,cores=2,threads=2
  --qemu-arg=-cpu --qemu-arg=qemu64,vendor=GenuineIntel --reject "WARNING:")

# The persistent store with the test image's in-memory back end.
quarn_ktest(pstore SUITES pstore TIMEOUT 120 ARGS --reject "WARNING:")
