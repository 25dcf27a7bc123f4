# Real-time and deadline tasks across four CPUs: deadline push and placement, the real-time pull
# when a CPU's priority drops (by push chain and directly), and root domains of their own.
quarn_ktest(sched_rtdl_smp4 SUITES sched_rtdl_dl,sched_rtdl_rt,sched_rtdl_rd TIMEOUT 180 ARGS --smp 4)
