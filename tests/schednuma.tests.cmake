# NUMA levels of the scheduling domains and domain partitions: distance levels from made-up
# node-distance tables (QEMU's NUMA tables are not read yet) with the "sched_debug" report of a
# bad table, the NUMA domains they give on four CPUs with their report, and replacing the
# partitions while threads keep running.
quarn_ktest(sched_numa SUITES sched_numa APPEND "sched_debug loglevel=8" TIMEOUT 120
  ARGS --expect "ERROR: Node-0 not representative" --expect "  10 20 20 30 " --expect "  20 10 25 20 ")
quarn_ktest(sched_numa_smp4 SUITES sched_numa,sched_numa_smp4 APPEND "sched_debug loglevel=8" TIMEOUT 240
  ARGS --smp 4,sockets=4,cores=1,threads=1
    --expect "CPU0 attaching sched-domain(s):" --expect " domain-0: span=0-1 level=DIE"
    --expect "  domain-1: span=0-3 level=NUMA"
    --expect "   groups: 0:{ span=0-1 cap=2048 }, 2:{ span=2-3 cap=2048 }"
    --expect "root domain span: 0-3 (max cpu_capacity = 1024)"
    --reject "ERROR: group" --reject "ERROR: domain" --reject "ERROR: empty" --reject "ERROR: repeated"
    --reject "ERROR: parent" --reject "BUG: arch topology borken")
# Two packages of two cores: a group of the package level is named after its first CPU, from
# every CPU's point of view.
quarn_boot_test(sched_domains_two_packages APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 sched_debug loglevel=8"
  ARGS --smp 4,sockets=2,cores=2,threads=1
    --expect "CPU1 attaching sched-domain(s):" --expect " domain-0: span=0-1 level=MC"
    --expect "  groups: 1:{ span=1 }, 0:{ span=0 }" --expect "  domain-1: span=0-3 level=DIE"
    --expect "   groups: 0:{ span=0-1 cap=2048 }, 2:{ span=2-3 cap=2048 }"
    --expect "root domain span: 0-3 (max cpu_capacity = 1024)"
    --reject "ERROR:" --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)")
