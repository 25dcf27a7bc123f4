# The scheduler across CPUs: stopper threads and stop-machine, affinity and migration, balancing
# of busy threads, shares on one CPU of several, domains and load tracking, on one CPU and on four.
quarn_ktest(sched_smp SUITES sched_smp TIMEOUT 180)
quarn_ktest(sched_smp4 SUITES sched_smp,sched_fair,sched_wait TIMEOUT 240 ARGS --smp 4)
quarn_ktest(sched_smp_hotplug SUITES sched_smp_hotplug TIMEOUT 180 ARGS --smp 4 --reject "NOHZ: local_softirq_pending")
# The domain report of "sched_debug" on a four-core package, with and without an isolated CPU.
quarn_boot_test(sched_domains_debug APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 sched_debug loglevel=8"
  ARGS --smp 4,sockets=1,cores=4,threads=1
    --expect "CPU0 attaching sched-domain(s):" --expect " domain-0: span=0-3 level=MC"
    --expect "  groups: 0:{ span=0 }, 1:{ span=1 }, 2:{ span=2 }, 3:{ span=3 }"
    --expect "root domain span: 0-3 (max cpu_capacity = 1024)"
    --reject "NOHZ: local_softirq_pending" --reject "ERROR:"
    --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)")
quarn_boot_test(sched_domains_isolcpus
  APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 sched_debug loglevel=8 isolcpus=2"
  ARGS --smp 4,sockets=1,cores=4,threads=1
    --expect "CPU2 attaching NULL sched-domain." --expect "root domain span: 0-1,3 (max cpu_capacity = 1024)"
    --reject "NOHZ: local_softirq_pending"
    --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)")
