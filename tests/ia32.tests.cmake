# 32-bit programs: the 32-bit ELF loader, int $0x80 calls, 32-bit signal frames with the FPU
# state (fxsave on qemu64, xsave on max), 32-bit tracing and exec between the two widths.
quarn_utest(ia32 SMP 2 APPEND "utest=ia32")
quarn_utest(ia32_max SMP 1 CPU max APPEND "utest=ia32")
