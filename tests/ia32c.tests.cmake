# 32-bit core files (two threads, every register-set note), uselib, UNAME26 and the TLS
# register set of 32-bit tracers; the register-name table and the register-set views in-kernel.
quarn_utest(ia32c SMP 2 APPEND "utest=ia32_core,uselib,uname26,coredump")
quarn_utest(ia32c_max SMP 1 CPU max APPEND "utest=ia32_core,coredump")

quarn_ktest(regset SUITES regset)
