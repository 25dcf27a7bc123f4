# Users of the work queues: smp_call_on_cpu and expedited RCU grace periods requested from
# work items; on one and four CPUs.
quarn_ktest(wqusers SUITES wqusers_smp,wqusers_rcu)
quarn_ktest(wqusers_smp4 SUITES wqusers_smp,wqusers_rcu TIMEOUT 120 ARGS --smp 4)
