# User address spaces: faults, fork copy-on-write, mapping calls and their hostile ranges.
quarn_ktest(vm SUITES vm TIMEOUT 120)
quarn_ktest(vm_smp4 SUITES vm TIMEOUT 120 ARGS --smp 4)
quarn_debug_ktest(vm SUITES vm TIMEOUT 180)
