# Real-time and deadline classes: policy changes, FIFO order and preemption of fair work,
# throttling at the default 950 ms per second, deadline admission and budgets, priority boosts.
quarn_ktest(sched_rt SUITES sched_rt TIMEOUT 180 ARGS --expect "sched: RT throttling activated")
# The same on four CPUs (each case keeps its threads on one CPU), with the CPU priority map and
# the deadline heap, which need several possible CPUs.
quarn_ktest(sched_rt_smp4 SUITES sched_rt,sched_rt_smp,sched_cpupri TIMEOUT 180
  ARGS --smp 4 --expect "sched: RT throttling activated")
