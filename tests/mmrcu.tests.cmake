# Address-space TLB flushing on four CPUs: without PCIDs (every switch flushes slot 0) and with
# them (six identifier slots per CPU, reloads without flushing).
quarn_ktest(tlb_mm SUITES tlb_mm ARGS --smp 4)
quarn_ktest(tlb_mm_pcid SUITES tlb_mm ARGS --smp 4 --qemu-arg=-cpu --qemu-arg=max)

# Per-CPU chunk creation under pcpu_alloc_mutex: atomic requests never sleep or create chunks,
# sleeping requests from four CPUs get distinct areas.
quarn_ktest(percpu_mutex SUITES percpu_mutex ARGS --smp 4)
