# Process tracing, restartable sequences and priority-inheritance futexes from user space, on
# two CPUs. Deferred: quarn_utest comes from user.tests.cmake, which is read after this file.
cmake_language(DEFER CALL quarn_utest ptrace SMP 2
  APPEND "utest=ptrace_core,ptrace_events,ptrace_regs,ptrace_bad,rseq_basic,futex_shared,futex_pi,vsyscall_basic")
