# SMT control on one socket of two cores with two threads each (an Intel vendor string, so that
# the siblings are reported), and the boot options that switch the siblings off.
set(SMT_SMP "4,sockets=1,cores=2,threads=2")
set(SMT_CPU --qemu-arg=-cpu --qemu-arg=qemu64,vendor=GenuineIntel)
set(SMT_BOOT_APPEND "console=ttyS0,115200 earlyprintk=serial,ttyS0,115200")
set(SMT_PANIC "VFS: Unable to mount root fs on unknown-block(0,0)")

quarn_ktest(smt SUITES smt TIMEOUT 180 ARGS --smp ${SMT_SMP} ${SMT_CPU} --reject "WARNING:"
  --reject "NOHZ: local_softirq_pending")
quarn_ktest(smt_forced SUITES smt_forced APPEND "nosmt=force" TIMEOUT 120
  ARGS --smp ${SMT_SMP} ${SMT_CPU} --expect "SMT: Force disabled")

quarn_boot_test(smt_nosmt APPEND "${SMT_BOOT_APPEND} nosmt" TIMEOUT 90
  ARGS --smp ${SMT_SMP} ${SMT_CPU} --expect-panic "${SMT_PANIC}" --reject "BUG:" --reject "WARNING:"
       --expect "SMT: disabled" --expect "smp: Brought up 1 node, 2 CPUs")
quarn_boot_test(smt_nosmt_force APPEND "${SMT_BOOT_APPEND} nosmt=force" TIMEOUT 90
  ARGS --smp ${SMT_SMP} ${SMT_CPU} --expect-panic "${SMT_PANIC}" --reject "BUG:" --reject "WARNING:"
       --expect "SMT: Force disabled" --expect "smp: Brought up 1 node, 2 CPUs")
quarn_boot_test(smt_plain APPEND "${SMT_BOOT_APPEND}" TIMEOUT 90
  ARGS --smp ${SMT_SMP} ${SMT_CPU} --expect-panic "${SMT_PANIC}" --reject "BUG:" --reject "SMT:"
       --expect "smp: Brought up 1 node, 4 CPUs")
# Without sibling threads "nosmt" has nothing to switch off: every CPU comes up.
quarn_boot_test(smt_nosmt_no_siblings APPEND "${SMT_BOOT_APPEND} nosmt" TIMEOUT 90
  ARGS --smp 4 --expect-panic "${SMT_PANIC}" --reject "BUG:"
       --expect "SMT: disabled" --expect "smp: Brought up 1 node, 4 CPUs")
