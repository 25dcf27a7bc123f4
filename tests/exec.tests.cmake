# Program execution: the in-kernel checks of the exec core and the ELF loader.
quarn_ktest(exec SUITES exec_core,exec_elf)
