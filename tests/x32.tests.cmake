# x32 programs: the loader's x32 branch, the x32 vDSO, x32 signal frames and rt_sigreturn,
# the x32 entries of waitid, robust lists, ptrace and process_vm_readv/writev.
quarn_utest(x32 SMP 2 APPEND "utest=x32")
