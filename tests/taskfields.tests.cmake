# Per-task fields of the rt-mutex, tasks RCU and hung-task code, and the shared list helpers.
quarn_ktest(taskfields SUITES taskfields,taskfields_helpers TIMEOUT 120)
quarn_ktest(taskfields_smp4 SUITES taskfields TIMEOUT 120 ARGS --smp 4)
