# Read-copy update: callback lists, tree RCU grace periods and callbacks, sleepable RCU and
# tasks RCU, on one CPU and on four; the stall report of a thread holding up a grace period.
quarn_ktest(rcu SUITES rcu_segcblist,rcu_tree,rcu_srcu,rcu_tasks TIMEOUT 180)
quarn_ktest(rcu_smp4 SUITES rcu_tree,rcu_srcu,rcu_tasks TIMEOUT 240 ARGS --smp 4)
# A CPU going offline with callbacks queued, and coming back.
quarn_ktest(rcu_hotplug SUITES rcu_hotplug TIMEOUT 120 ARGS --smp 4 --reject "NOHZ: local_softirq_pending")
# Core processing in the per-CPU "rcuc/%u" threads instead of the soft interrupt.
quarn_ktest(rcu_rcuc SUITES rcu_tree,rcu_tasks TIMEOUT 180 APPEND "rcutree.use_softirq=0" ARGS --smp 2)
# CPU 0 holds up a grace period; whether it noticed the period first decides the detail text,
# and whether its own tick or the other CPU's comes first after the time-out decides who reports.
quarn_ktest(rcu_stall SUITES rcu_stall TIMEOUT 120 APPEND "rcupdate.rcu_cpu_stall_timeout=3"
  ARGS --smp 2 --expect-re "rcu: INFO: rcu_sched (self-detected stall on CPU|detected stalls on CPUs/tasks:)"
       --expect-re "rcu: \\t0-....: \\(([0-9]+ ticks this GP|[0-9]+ GPs behind)\\) idle=")
# The boot announcements and the grace-period thread of the plain image.
quarn_boot_test(rcu_boot_lines APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 panic=-1" TIMEOUT 30
  ARGS --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "rcu: Hierarchical RCU implementation."
       --expect "rcu: RCU calculated value of scheduler-enlistment delay is 25 jiffies."
       --expect "rcu: Hierarchical SRCU implementation."
       --reject "WARNING")
# Non-default settings are announced (the scan delays clamped to 1..250); the tree can be dumped.
quarn_boot_test(rcu_boot_oddness APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 panic=-1 rcutree.blimit=20 rcutree.dump_tree=1 rcutree.use_softirq=0 rcutree.jiffies_till_first_fqs=1000 rcutree.jiffies_till_next_fqs=0 rcupdate.rcu_cpu_stall_timeout=10 srcutree.exp_holdoff=100"
  TIMEOUT 30 ARGS --smp 4 --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)"
       --expect "rcu: Hierarchical RCU implementation."
       --expect "rcu: \tRCU restricting CPUs from NR_CPUS=8192 to nr_cpu_ids=4."
       --expect "rcu: \tBoot-time adjustment of callback invocation limit to 20."
       --expect "rcu: \tBoot-time adjustment of first FQS scan delay to 250 jiffies."
       --expect "rcu: \tBoot-time adjustment of subsequent FQS scan delay to 1 jiffies."
       --expect "rcu: \tRCU_SOFTIRQ processing moved to rcuc kthreads."
       --expect "\tRCU CPU stall warnings timeout set to 10 (rcu_cpu_stall_timeout)."
       --expect "rcu: RCU calculated value of scheduler-enlistment delay is 252 jiffies."
       --expect "rcu: rcu_node tree layout dump"
       --expect "rcu:  0:3 ^0  "
       --expect "rcu: \tNon-default auto-expedite holdoff of 100 ns."
       --reject "WARNING")
# Instructions per read-side section (printed, never judged; `make bench` records them).
add_test(NAME bench.rcu
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/bench.py --image $<TARGET_FILE:vmquarn-test>
    --selection rcu --runs 1 --timeout 300 --log ${QUARN_TEST_LOGS}/bench.rcu.log
    --expect-figure rcu.read_lock_unlock --expect-figure rcu.srcu_read_lock_unlock)
set_tests_properties(bench.rcu PROPERTIES TIMEOUT 1200 LABELS kernel)
