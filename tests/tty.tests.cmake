# Terminals, pseudo-terminals and the memory devices, from user space (the quarn_utest form; it
# is spelt out because this file is read before the one that defines it).
quarn_boot_test(user.tty TIMEOUT 180
  APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200 panic=-1 utest=tty,pty,mem"
  ARGS --initrd ${CMAKE_BINARY_DIR}/user/initramfs.cpio --smp 2 --memory 512M
    --qemu-arg=-cpu --qemu-arg=qemu64
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
