# The x86 scheduler level tables on one package of two cores with two threads each (an Intel
# vendor string, so that the siblings are reported): the "sched_debug" report of the thread
# level, and the level flags with and without ITMT packing.
set(X86TOPO_SMP "4,sockets=1,cores=2,threads=2")
set(X86TOPO_CPU --qemu-arg=-cpu --qemu-arg=qemu64,vendor=GenuineIntel)
quarn_boot_test(x86topo_smt_debug APPEND "console=ttyS0 earlyprintk=serial,ttyS0,115200 sched_debug loglevel=8"
  TIMEOUT 90
  ARGS --smp ${X86TOPO_SMP} ${X86TOPO_CPU}
    --expect "CPU0 attaching sched-domain(s):" --expect " domain-0: span=0-1 level=SMT"
    --expect "  groups: 0:{ span=0 }, 1:{ span=1 }" --expect "  domain-1: span=0-3 level=MC"
    --expect "   groups: 0:{ span=0-1 cap=2048 }, 2:{ span=2-3 cap=2048 }"
    --expect "CPU3 attaching sched-domain(s):" --expect " domain-0: span=2-3 level=SMT"
    --expect "root domain span: 0-3 (max cpu_capacity = 1024)"
    --reject "ERROR:" --reject "BUG:" --reject "WARNING:" --expect-panic "VFS: Unable to mount root fs on unknown-block(0,0)")
quarn_ktest(x86topo SUITES x86topo TIMEOUT 180 ARGS --smp ${X86TOPO_SMP} ${X86TOPO_CPU} --reject "WARNING:")
