# x32 programs: the loader's x32 branch, the x32 vDSO, x32 signal frames (fxsave on qemu64,
# xsave on max) and rt_sigreturn, the x32 entries of waitid, robust lists, ptrace and
# process_vm_readv/writev, and the ia32 entries of the latter.
quarn_utest(x32 SMP 2 APPEND "utest=x32")
quarn_utest(x32_max SMP 1 CPU max APPEND "utest=x32")
