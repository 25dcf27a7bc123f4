# io_uring and legacy aio cases on two CPUs. The user-space helpers of user.tests.cmake are
# defined after this file is read, so the boot is spelled out here with the same settings.
quarn_boot_test(user.uring TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=uring_setup,uring_rw,uring_link,uring_reg,uring_poll,uring_timeout,uring_sqpoll,uring_thread,uring_bad,aio_ctx,aio_rw,aio_poll"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
