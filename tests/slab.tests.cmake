# /sys/kernel/slab: cache directories, merged-cache links, counts and the tuning files.
quarn_ktest(slab_sysfs SUITES slab_sysfs ARGS --smp 2)
