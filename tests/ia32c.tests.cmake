# 32-bit core files (two threads, every register-set note), uselib, UNAME26 and the TLS
# register set of 32-bit tracers; the register-name table and the register-set views in-kernel.
quarn_utest(ia32c SMP 2 APPEND "utest=ia32_core,uselib,uname26,coredump")
quarn_utest(ia32c_max SMP 1 CPU max APPEND "utest=ia32_core,coredump")

quarn_ktest(regset SUITES regset)

# The same cases and the traced and signalled system calls on the image with every debug check,
# whose system calls always return through the C exit path.
quarn_boot_test(user.ia32c_debug TIMEOUT 300 IMAGE vmquarn-debug
  APPEND "${QUARN_UTEST_BASE} utest=ia32_core,uselib,uname26,coredump,ptrace_core,ptrace_regs,signal"
  ARGS --initrd ${QUARN_UTEST_CPIO} --smp 2 --memory 512M
    --expect "Run /init as init process"
    --expect-re "^utest: [0-9]+ passed, 0 failed$"
    --reject "utest: FAIL" --reject "utest: no case matches"
    --expect-exit)
