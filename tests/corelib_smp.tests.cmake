# Core-library primitives under contention from four CPUs: lock-less lists, FIFOs and scalable
# bit maps in one boot; counters, references, lock-and-count words, run-once guards and error
# sequences in another.
quarn_ktest(corelib_smp_lists SUITES corelib_smp_lists TIMEOUT 180 ARGS --smp 4)
quarn_ktest(corelib_smp_counts SUITES corelib_smp_counts TIMEOUT 180 ARGS --smp 4)
