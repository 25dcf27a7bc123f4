# CPU-time accounting, the load average, utilisation clamps, membarrier and the schedutil governor,
# on one CPU and on four.
quarn_ktest(sched_usage SUITES sched_cputime,sched_loadavg,sched_uclamp,sched_membarrier,sched_schedutil TIMEOUT 240)
quarn_ktest(sched_usage_smp4 SUITES sched_cputime,sched_loadavg,sched_uclamp,sched_membarrier,sched_schedutil
  TIMEOUT 240 ARGS --smp 4)
