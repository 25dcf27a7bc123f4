# Program execution: the in-kernel checks of the exec core and the ELF loader.
quarn_ktest(exec SUITES exec_core,exec_elf)
# A kernel that leaks per exec: hundreds of fork, exec, exit and wait cycles give back their slab.
quarn_utest(exec_leak SMP 2 APPEND "utest=exec_leak")
quarn_ktest(kernel_read_file SUITES kernel_read_file TIMEOUT 120)
