# BPF: program core, classic filters, the x86-64 compiler and its images (in-kernel suites).
quarn_ktest(bpf SUITES bpf_core,bpf_classic,bpf_jit)
