# x86 thread state from user space (the LDT, TLS descriptors, I/O port permissions, hardware
# breakpoints and block stepping for tracers) and condition variables on PI futexes, on two
# CPUs. Deferred: quarn_utest comes from user.tests.cmake, which is read after this file.
cmake_language(DEFER CALL quarn_utest ldt SMP 2
  APPEND "utest=ldt_basic,ldt_tls,ldt_ioperm,hwbp_basic,futex_requeue_pi")

# Descriptor encoding and the TLS register set, in-kernel.
quarn_ktest(ldt SUITES ldt_desc)
